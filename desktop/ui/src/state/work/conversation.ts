// The conversation's operations: a planning turn, saving a plan, and creating
// and starting its run. Each one works on the work item it began with, so an
// answer that arrives after the user moved on still lands where it belongs.
import { LIMITS } from "../../lib/coreClient";
import { SCHEDULERS, runComplete, type Plan, type ProjectInfo, type RunState } from "../../lib/protocol";
import { combinationStart } from "../combinations/combinations";
import { perPage, type PageHost } from "../shared/host";
import { refreshPastRuns } from "./projects";
import type { AppState } from "../shared/types";
import type { WorkArchive, WorkItem } from "./slice";
import type { SchedulerMode } from "../settings/slice";
import { UNTITLED, projectName } from "./workItems";
import {
  adoptRun,
  beginPlanning,
  currentWorkItem,
  endPlanning,
  releaseRun,
  runningElsewhere,
  runsHereIn,
  updateWork,
} from "./workState";

export const SCHEDULER_MODES: Array<{ value: SchedulerMode; title: string; detail: string }> = [
  { value: SCHEDULERS.adaptive, title: "Adaptive", detail: "Korvane chooses worker count and model." },
  { value: "serial", title: "Serial", detail: "Exactly one worker at a time." },
  { value: SCHEDULERS.fixed, title: "Fixed", detail: "Hold a specific concurrency." },
  { value: SCHEDULERS.naive, title: "Naive", detail: "Admit ready work up to the ceiling." },
];

export const NO_COMBINATION_FOR_PLAN = "Please select a model environment before generating a plan.";
export const NO_COMBINATION_FOR_RUN = "Please select a model environment before starting a run.";
export const NO_PLAN = "No plan is available to run. Describe your goal or generate a plan first.";

const DEFAULT_PLANNER_TIMEOUT_SECONDS = 1800;

// The core loads the planner's models and then makes up to three attempts,
// each bounded by the project's planner time-out; the page waits for all of
// that rather than cutting the core off.
export function planningLimit(project: ProjectInfo): number {
  const perAttempt = project.planner_timeout_seconds > 0 ? project.planner_timeout_seconds : DEFAULT_PLANNER_TIMEOUT_SECONDS;
  return (3 * (perAttempt + 60) + 900) * 1000;
}

export function clampAgents(value: string | number): number {
  const number = typeof value === "number" ? value : Number.parseInt(value, 10);
  if (!Number.isFinite(number)) return 1;
  return Math.min(64, Math.max(1, Math.round(number)));
}

// "Start with": empty is none; otherwise within 1 and the agent limit.
export function clampStart(value: string, limit: number): number | null {
  if (value.trim() === "") return null;
  const number = Number.parseInt(value, 10);
  if (!Number.isFinite(number)) return null;
  return heldStart(Math.max(1, number), limit);
}

// A start count held to the agent limit where it is used. "Maximum agents"
// follows every keystroke, so a limit typed digit by digit ("1", then "12")
// passes through values the start must not be cut down to.
export function heldStart(start: number | null, limit: number): number | null {
  return start === null ? null : Math.min(limit, start);
}

// "Maximum agents" as it is typed: the limit follows each keystroke, and the
// start count waits until the field is left (`settleAgentLimit`).
export function typeAgentLimit(app: PageHost, text: string): void {
  app.set({ settings: { agentLimit: clampAgents(text) } });
}

// The limit as finally typed: a start above it comes down to it. Returns the
// start count.
export function settleAgentLimit(app: PageHost): number | null {
  const { settings: { agentLimit, startCount } } = app.state;
  const held = heldStart(startCount, agentLimit);
  if (held !== startCount) app.set({ settings: { startCount: held } });
  return held;
}

// What an adaptive run is created with: the start the user set, else the one
// the chosen combination was measured at, held to the agent limit; none
// where neither is known (the core then starts at 1).
export function adaptiveStart(start: number | null, limit: number, measured: number | null): number | null {
  return heldStart(start ?? measured, limit);
}

export function measuredStart(state: Pick<AppState, "environment" | "combinations">): number | null {
  return combinationStart(state.environment.fleet?.combinations?.find((combination) => combination.id === state.combinations.combinationId));
}

// The planning card keeps its own clock, so the elapsed seconds the core's
// heartbeat carries would show a second, different time beside it.
export function planningText(progress: string | null): string {
  const text = (progress ?? "").replace(/\s*·\s*\d+s elapsed\s*$/, "").trim();
  return text || "Planning the work…";
}

export function runActive(item: WorkItem | null): boolean {
  return item?.activeRun != null && !runComplete(item.activeRun);
}

export function alreadyRunningText(other: WorkItem, tail: string): string {
  return `“${other.title}” is already running in ${projectName(other.project)}. ${tail}`;
}

function archiveOf(item: WorkItem, run: RunState, id: string): WorkArchive {
  return { id, messages: item.messages.length > 0 ? item.messages : [run.goal], plan: item.plan, run };
}

export interface PlanOptions {
  // "Start over" and "New plan" plan from scratch.
  fromScratch?: boolean;
}

// Work item → the cancel handle of its planning turn ("Stop").
const planCancels = perPage(() => new Map<string, AbortController>());

export async function sendPlanning(app: PageHost, options: PlanOptions = {}): Promise<void> {
  const project = app.state.activeProject;
  let item = currentWorkItem(app.state);
  if (!project || !item) return;
  if (!app.state.combinations.combinationId) {
    app.set({ banner: NO_COMBINATION_FOR_PLAN });
    return;
  }
  const planOnScreen = item.plan;
  if (item.activeRun) {
    if (!runComplete(item.activeRun)) return;
    const archive = archiveOf(item, item.activeRun, `arch-${item.activeRun.run_id}-${Date.now()}`);
    app.set(
      updateWork(item.id, (current) => ({
        archives: [...current.archives, archive],
        activeRun: null,
        plan: null,
        messages: [],
      })),
    );
    item = app.state.work.workItems[item.id] ?? item;
  }
  const id = item.id;
  // The project that plans is the one active now; by the time the plan
  // arrives another may be, with its own preferences and composer options.
  const { settings: { autoStartPlans, schedulerMode, agentLimit, startCount }, combinations: { combinationId } } = app.state;
  const controller = new AbortController();
  planCancels(app).set(id, controller);
  app.set(beginPlanning(id, project.path));

  const previous = options.fromScratch ? null : planOnScreen;
  const goalText = item.goal.trim();
  app.set(
    updateWork(id, (current) => ({
      messages: goalText ? [...current.messages, goalText] : current.messages,
      submittedGoal: goalText || null,
      title: goalText && current.title === UNTITLED ? goalText : current.title,
      busy: true,
      planProgress: previous ? "Revising the plan…" : "Preparing the planner model…",
      planStartedAt: Date.now(),
    })),
  );
  app.set({ banner: null });

  const payload: Record<string, unknown> = {
    root: project.path,
    chat: id,
    goal: goalText || planOnScreen?.goal || item.goal,
  };
  if (previous) payload.previous = previous;
  try {
    const plan = await app.client.command<Plan>("plan.generate", payload, planningLimit(project), controller.signal);
    app.set(updateWork(id, { plan, goal: "" }));
    if (app.state.work.currentWorkId === id) app.set({ page: "plan" });
    if (autoStartPlans) {
      void startRun(app, { plan, project, workId: id, mode: schedulerMode, agents: agentLimit, start: startCount, combinationId });
    }
  } catch (error) {
    app.showError(error);
  } finally {
    // A newer turn of the same item keeps its own handle.
    if (planCancels(app).get(id) === controller) planCancels(app).delete(id);
    app.set(endPlanning(id, project.path));
    app.set(updateWork(id, { busy: false, planProgress: null, planActivity: [], planStartedAt: null }));
  }
}

export function stopPlanning(app: PageHost, workId: string): void {
  planCancels(app).get(workId)?.abort();
}

export async function savePlan(app: PageHost): Promise<void> {
  const project = app.state.activeProject;
  const plan = currentWorkItem(app.state)?.plan;
  if (!project || !plan) return;
  try {
    await app.client.command("plan.save", { root: project.path, plan });
  } catch (error) {
    app.showError(error);
  }
}

export interface RunStart {
  plan?: Plan | null;
  project?: ProjectInfo | null;
  workId?: string | null;
  mode?: SchedulerMode;
  agents?: number;
  start?: number | null;
  // The chosen combination of the project the run belongs to.
  combinationId?: string | null;
}

export async function startRun(app: PageHost, given: RunStart = {}): Promise<void> {
  const project = given.project ?? app.state.activeProject;
  const item = given.workId ? app.state.work.workItems[given.workId] : currentWorkItem(app.state);
  const plan = given.plan ?? item?.plan ?? null;
  if (!project || !item) return;
  if (!plan) {
    app.set({ banner: NO_PLAN });
    return;
  }
  if (!(given.combinationId === undefined ? app.state.combinations.combinationId : given.combinationId)) {
    app.set({ banner: NO_COMBINATION_FOR_RUN });
    return;
  }
  if (runsHereIn(app.state, item)) return;
  const other = runningElsewhere(app.state, item);
  if (other) {
    app.set({
      banner: alreadyRunningText(
        other,
        "Two runs share that folder's branches and worktrees, so wait for it to finish, or start this work in another project.",
      ),
    });
    return;
  }
  const id = item.id;
  if (item.activeRun && runComplete(item.activeRun)) {
    const archive = archiveOf(item, item.activeRun, `arch-${item.activeRun.run_id}`);
    app.set(updateWork(id, (current) => ({ archives: [...current.archives, archive], activeRun: null })));
  }
  app.set(updateWork(id, { busy: true, plan }));
  app.set({ banner: null });

  const mode = given.mode ?? app.state.settings.schedulerMode;
  const agents = given.agents ?? app.state.settings.agentLimit;
  const start = adaptiveStart(given.start === undefined ? app.state.settings.startCount : given.start, agents, measuredStart(app.state));
  const payload: Record<string, unknown> = { root: project.path, plan, mode, max_agents: agents };
  const concurrency = mode === SCHEDULERS.fixed ? agents : mode === SCHEDULERS.adaptive ? start : null;
  if (concurrency !== null) payload.concurrency = concurrency;

  let state: RunState;
  try {
    state = await app.client.command<RunState>("run.create", payload, LIMITS.runCreate);
  } catch (error) {
    app.showError(error);
    app.set(updateWork(id, { busy: false }));
    return;
  }
  const runId = state.run_id;
  app.set(adoptRun(id, state, { startingAgents: concurrency }));
  void refreshPastRuns(app, project);
  followRun(app, id, project, runId, app.client.command<RunState>("run.start", { root: project.path, run_id: runId }, LIMITS.runStart));
}

// A started or resumed run's request stays open until the run ends; its
// answer is the final state. Either way the run no longer runs from here.
export function followRun(app: PageHost, workId: string, project: ProjectInfo, runId: string, request: Promise<RunState>): void {
  request
    .then(
      (final) => {
        if (final && typeof final === "object" && app.state.work.workItems[workId]?.activeRun?.run_id === runId) {
          app.set(updateWork(workId, { activeRun: final }));
        }
      },
      (error: unknown) => app.showError(error),
    )
    .finally(() => {
      app.set(releaseRun(runId));
      void refreshPastRuns(app, project);
    });
}

// ------------------------------------------------------------ the composer

export interface ComposerFacts {
  hasContent: boolean;
  planning: boolean;
  active: boolean;
  complete: boolean;
  // The run is not complete and nothing executes it (the board's "Stopped").
  stopped?: boolean;
}

// A run that stopped before it finished keeps its plan until it is resumed
// or finished, but it is not active: the composer says which it is.
const STOPPED_PLACEHOLDER = "This run stopped before it finished. Resume it above, or start new work to plan something else.";

export function composerPlaceholder(facts: ComposerFacts, hasPlan: boolean): string {
  if (facts.active && facts.stopped) return STOPPED_PLACEHOLDER;
  if (facts.active) return "Planning is unavailable while this run is active.";
  if (facts.complete) return "Describe the next change to build…";
  if (hasPlan) return "What should change about this plan?";
  if (facts.hasContent) return "Describe another change…";
  return "Add appointment reminders and cover the new flow with tests…";
}

export function lockedText(facts: ComposerFacts): string {
  return facts.stopped ? "New planning waits until this run is resumed" : "New planning is locked while this run is active";
}

export function sendLabel(facts: ComposerFacts, hasPlan: boolean): string {
  if (facts.complete) return "Plan next change";
  if (hasPlan) return "Send";
  return "Generate plan";
}

export function modeChip(mode: SchedulerMode, agents: number): string {
  const title = SCHEDULER_MODES.find((entry) => entry.value === mode)?.title ?? "Adaptive";
  return mode === SCHEDULERS.adaptive ? title : `${title} · ${agents}`;
}

// `start`: what the run will be created with (`adaptiveStart`).
export function adaptiveNote(start: number | null, limit: number): string {
  return start !== null
    ? `Adaptive runs begin at ${start} and still rise or fall with measured local pressure, never above ${limit}.`
    : "Adaptive runs begin where calibration measured, and at 1 until this machine has been measured. Set a start to override that.";
}
