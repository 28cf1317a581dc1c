// What the run board, the inspector and the run rail show, derived from the
// run state the core sends whole. Pure functions; the views only lay them out.
import {
  ACTIVE_STATUSES,
  ROLES,
  SCHEDULERS,
  STATUS_GROUPS,
  TERMINAL_STATUSES,
  inGroup,
  runTasks,
  type FleetStatus,
  type ModelInstance,
  type RunRecord,
  type Role,
  type RunState,
  type TaskRuntime,
} from "../../lib/protocol";
import type { ActivityLine } from "./slice";
import type { Tone } from "../shared/tone";

export const UNFINISHED_STATUSES: readonly string[] = STATUS_GROUPS.unfinished;
export const STAGES = ["pending", "ready", "running", "validating", "reviewing", "merged"] as const;
export const STAGE_LABELS: Record<string, string> = { merged: "merge" };

export type BadgeTone = Tone | "accent" | "neutral";

export const isActive = (task: TaskRuntime) => ACTIVE_STATUSES.includes(String(task.status));
export const isTerminal = (task: TaskRuntime) => TERMINAL_STATUSES.includes(String(task.status));
export const spacedStatus = (status: string) => status.replace(/_/g, " ");

export function statusTone(status: string): BadgeTone {
  if (status === "merged" || status === "COMPLETED") return "success";
  if (status === "failed" || status === "FAILED") return "error";
  if (ACTIVE_STATUSES.includes(status) || status === "RUNNING") return "accent";
  if (status === "blocked" || status === "RESUMABLE") return "warning";
  return "neutral";
}

export function allMerged(run: RunState | null | undefined): boolean {
  const tasks = runTasks(run);
  return tasks.length > 0 && tasks.every((task) => task.status === "merged");
}

export interface RunFacts {
  complete: boolean;
  allMerged: boolean;
  stopped: boolean;
  total: number;
  merged: number;
  active: number;
  ready: number;
  unfinished: number;
  // The user stopped the run: some task ended with the core's abort text.
  aborted: boolean;
}

export const ABORTED = "run aborted by user";
const abortedTask = (task: TaskRuntime) => String(task.failure ?? "").includes(ABORTED);

// The core replaces a run state whole, never in place, so what is read from
// one is kept beside it: the board, the rail, the plan and the composer all
// ask on the same render, and every render until the next state asks again.
function keptBeside<T>(read: (run: RunState) => T): (run: RunState) => T {
  const kept = new WeakMap<RunState, T>();
  return (run) => {
    let value = kept.get(run);
    if (value === undefined) kept.set(run, (value = read(run)));
    return value;
  };
}

type TaskCounts = Omit<RunFacts, "stopped"> & { resumable: boolean };

const NO_TASKS: TaskCounts = {
  complete: false,
  allMerged: false,
  resumable: false,
  total: 0,
  merged: 0,
  active: 0,
  ready: 0,
  unfinished: 0,
  aborted: false,
};

// Every count in one pass over the tasks.
const taskCounts = keptBeside((run): TaskCounts => {
  const counts = { ...NO_TASKS };
  let terminal = 0;
  for (const task of runTasks(run)) {
    const status = String(task.status);
    counts.total += 1;
    if (status === "merged") counts.merged += 1;
    else if (status === "ready") counts.ready += 1;
    if (isActive(task)) counts.active += 1;
    if (isTerminal(task)) terminal += 1;
    if (UNFINISHED_STATUSES.includes(status)) counts.unfinished += 1;
    if (status === "failed" && abortedTask(task)) counts.aborted = true;
    if (!inGroup("kept_by_resume", status)) counts.resumable = true;
  }
  counts.complete = counts.total > 0 && terminal === counts.total;
  counts.allMerged = counts.total > 0 && counts.merged === counts.total;
  return counts;
});

export function runFacts(run: RunState | null | undefined, runningHere: boolean): RunFacts {
  const { resumable, ...counts } = run ? taskCounts(run) : NO_TASKS;
  return { ...counts, stopped: !counts.complete && resumable && !runningHere };
}

// ------------------------------------------------------------ waves

// A task's depth is one more than the deepest task of this run it waits for;
// dependencies outside the run are ignored and a cycle counts as depth 0 for
// the task met again, so a damaged plan still draws. The waves and each
// task's place come from one walk over the tasks, by place rather than by
// id: the board asks for both on every render of a new state.
interface BoardLayout {
  waves: TaskRuntime[][];
  order: Map<string, number>;
}

const UNKNOWN = -1;
const VISITING = -2;

const layoutOf = keptBeside((run): BoardLayout => {
  const tasks = run.tasks ?? {};
  const ids = Object.keys(tasks);
  const order = new Map<string, number>();
  for (let place = 0; place < ids.length; place += 1) order.set(ids[place], place);
  const depth = new Array<number>(ids.length).fill(UNKNOWN);
  const depthAt = (place: number): number => {
    const known = depth[place];
    if (known >= 0) return known;
    if (known === VISITING) return 0;
    depth[place] = VISITING;
    let value = 0;
    for (const dependency of tasks[ids[place]]?.spec?.depends_on ?? []) {
      const at = order.get(dependency);
      if (at !== undefined) value = Math.max(value, depthAt(at) + 1);
    }
    depth[place] = value;
    return value;
  };
  const waves: TaskRuntime[][] = [];
  for (let place = 0; place < ids.length; place += 1) (waves[depthAt(place)] ??= []).push(tasks[ids[place]]);
  return { waves: waves.filter((wave) => wave !== undefined), order };
});

const NO_WAVES: TaskRuntime[][] = [];

export function dependencyWaves(run: RunState | null | undefined): TaskRuntime[][] {
  return run ? layoutOf(run).waves : NO_WAVES;
}

// Each task's place in the run as the core lists them, by id.
export const taskOrder = (run: RunState): Map<string, number> => layoutOf(run).order;

// A wave's head counts what is still to do in it: a task that ended (merged,
// failed or blocked) no longer waits for a slot, so it is not eligible for
// parallel work; a wave with nothing left counts its tasks.
export function waveHead(wave: TaskRuntime[], index: number): { title: string; detail: string } {
  const count = (n: number) => (n === 1 ? "1 task" : `${n} tasks`);
  const eligible = wave.filter((task) => !isTerminal(task)).length;
  let title = count(wave.length);
  if (eligible === wave.length) title += " eligible for parallel work";
  else if (eligible > 0) title = `${eligible} of ${title} eligible for parallel work`;
  let detail = index === 0 ? "no dependencies" : `waits for wave ${index}`;
  if (eligible > 1) detail += " · starts follow current target";
  const running = wave.filter(isActive).length;
  if (running > 0) detail += ` · ${running} running now`;
  const blocked = wave.filter((task) => task.status === "blocked").length;
  if (blocked > 0) detail += ` · ${blocked} blocked`;
  // Ended is not complete while some of it did not merge.
  if (eligible === 0) {
    const unmerged = wave.filter((task) => task.status !== "merged").length;
    detail += unmerged === 0 ? " · complete" : ` · ended, ${unmerged} not merged`;
  }
  return { title, detail };
}

// ------------------------------------------------------------ a task's row

export type StageMark = "done" | "active" | "todo" | "failed";

// The stage a finished-but-unmerged task stopped at, read from what the core
// recorded of its last attempt: a merge that needs a person stops at merge, a
// rejected review at review, a failed test run at validation, a task that never
// started at pending; anything else went wrong while the worker ran.
export function failedStage(task: TaskRuntime): (typeof STAGES)[number] {
  if (task.status === "needs_manual_resolution") return "merged";
  const kind = String(task.failure_type ?? "");
  if (kind === "review_rejection") return "reviewing";
  if (kind === "validation_failure" || task.validation_passed === false) return "validating";
  if (kind === "dependency_problem") return "pending";
  // An attempt was admitted (an abort ends one without a failure kind).
  const admitted = Number(task.attempts) > 0;
  if (kind !== "" || admitted || task.attempt_started_at || (task.attempt_history ?? []).length > 0) return "running";
  return "pending";
}

// One mark per stage, or null for a blocked task (which shows a note instead).
// A failed task marks the stage it stopped at; the stages it passed are done.
export function stageStrip(task: TaskRuntime): StageMark[] | null {
  const status = String(task.status);
  if (status === "blocked") return null;
  if (status === "merged") return STAGES.map(() => "done");
  if (inGroup("failed", status)) {
    const stopped = STAGES.indexOf(failedStage(task));
    return STAGES.map((_, i) => (i < stopped ? "done" : i === stopped ? "failed" : "todo"));
  }
  const position = (STAGES as readonly string[]).indexOf(status);
  return STAGES.map((_, i) => (position < 0 ? "todo" : i < position ? "done" : i === position ? "active" : "todo"));
}

// Seconds spent on a task: from its start to its end, or to `now` while it
// has not ended (its validation and review included, so the clock neither
// blanks nor steps back between stages). A task the core never stamped
// falls back to its attempts' wall time plus the running attempt's.
export function elapsedSeconds(task: TaskRuntime, now: number): number | null {
  const started = Date.parse(String(task.started_at ?? ""));
  if (Number.isFinite(started)) {
    const ended = Date.parse(String(task.ended_at ?? ""));
    if (Number.isFinite(ended)) return Math.max(0, (ended - started) / 1000);
    if (!isTerminal(task)) return Math.max(0, (now - started) / 1000);
  }
  const wall = typeof task.wall_seconds === "number" ? task.wall_seconds : null;
  if (task.status === "running" || task.status === "retrying") {
    const started = task.attempt_started_at ? Date.parse(task.attempt_started_at) : Number.NaN;
    if (Number.isFinite(started)) return (wall ?? 0) + Math.max(0, (now - started) / 1000);
  }
  return wall;
}

// Whether a task's clock runs: it started and has not ended.
export const clockRuns = (task: TaskRuntime) =>
  !isTerminal(task) && (Boolean(task.started_at) || task.status === "running" || task.status === "retrying");

// The time a run's clocks read: now while it runs; the core's last word on
// it once it stopped or finished, so a task left unended does not go on.
export function runClock(run: RunState, facts: Pick<RunFacts, "complete" | "stopped">, now: number): number {
  if (!facts.complete && !facts.stopped) return now;
  const updated = Date.parse(String(run.updated_at ?? ""));
  return Number.isFinite(updated) ? Math.min(now, updated) : now;
}

// Each task's newest step in the feed: the core's run state names a task's
// activity only at its next status report, a step behind the feed.
export function latestSteps(lines: ActivityLine[]): Map<string, string> {
  const latest = new Map<string, string>();
  for (const line of lines) if (line.kind === "step" && line.taskId) latest.set(line.taskId, line.title);
  return latest;
}

export function durationText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "—";
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export function validationVerdict(task: TaskRuntime): boolean | null {
  if (typeof task.validation_passed === "boolean") return task.validation_passed;
  if (typeof task.validation_exit_code !== "number") return null;
  return task.validation_exit_code === 0;
}

// A task sent back for another attempt keeps the verdicts of the one before
// until this attempt reaches them: while it is worked on or validated, they
// are not its own.
const BEFORE_ITS_VERDICTS = new Set(["pending", "ready", "running", "retrying", "validating"]);
const beforeVerdicts = (task: TaskRuntime) => BEFORE_ITS_VERDICTS.has(String(task.status));

// The inspector's Validation tab: its heading and the line beneath it.
export function validationSummary(task: TaskRuntime): { title: string; detail: string } {
  const verdict = validationVerdict(task);
  if (verdict === null) return { title: "Validation pending", detail: "The project validator has not finished." };
  if (beforeVerdicts(task)) {
    return {
      title: "Validation pending",
      detail: `The project validator has not finished this attempt. The previous attempt's validation ${verdict ? "passed" : "failed"}.`,
    };
  }
  const title = verdict ? "Validation passed" : "Validation failed";
  const command = (task.validation_command ?? []).join(" ");
  if (command) {
    const reason = task.validation_detail || (typeof task.validation_exit_code === "number" ? `exit ${task.validation_exit_code}` : "");
    return { title, detail: verdict || !reason ? `Ran ${command}.` : `Ran ${command} — ${reason}.` };
  }
  return { title, detail: task.validation_detail || "No automated test suite was detected in this project." };
}

// What a task's merged change touched, as the core counted it; null while
// it has not merged. An empty change says so rather than pass for work done.
export function changeText(task: TaskRuntime): string | null {
  const files = task.files_changed;
  if (typeof files !== "number") return null;
  if (files === 0) return "No files changed";
  return files === 1 ? "1 file changed" : `${files} files changed`;
}

// A task's status as its badge reads, a merge of an empty change included.
export function statusLabel(task: TaskRuntime): string {
  const status = spacedStatus(String(task.status));
  return task.status === "merged" && task.files_changed === 0 ? `${status} · no changes` : status;
}

// Where a task's change can be read: its worktree while it exists, its
// branch (the Git history) once the worktree was removed.
export function changePlace(task: TaskRuntime): { worktree: string; branch: string; note: string } {
  const branch = task.branch || "Not created";
  if (task.worktree) return { worktree: task.worktree, branch, note: "Detailed file changes are in the task worktree and on its branch." };
  if (task.branch) {
    return {
      worktree: task.status === "merged" ? "Removed after merge" : "Removed",
      branch,
      note: `Detailed file changes remain in the Git history of ${task.branch}.`,
    };
  }
  return { worktree: "Not created", branch, note: "This task has made no change yet." };
}

export function reviewText(task: TaskRuntime): string {
  if (beforeVerdicts(task)) return "Pending";
  if (task.review_approved !== true && task.review_approved !== false && isTerminal(task)) return "Not reviewed";
  if (task.review_approved === true) return "Approved";
  if (task.review_approved === false) return "Rejected";
  return "Pending";
}

// The Overview's model, reviewer and routing facts: a task that ended
// without reaching a step says so, rather than that the step is to come.
export function overviewFacts(task: TaskRuntime): { model: string; reviewer: string; routing: string } {
  const ended = isTerminal(task);
  return {
    model: task.assigned_model || (ended ? "Not routed" : "Pending routing"),
    reviewer: (!beforeVerdicts(task) && task.reviewer_instance) || (ended ? "Not reviewed" : "Pending validation"),
    routing: task.routing_reason || (ended ? "This task ended before it was routed." : "Routing happens when this task is admitted."),
  };
}

// The attempts the core recorded, each once it ended, and the one a worker
// is on while it has not ended.
export function attemptLines(task: TaskRuntime): string[] {
  const history = task.attempt_history ?? [];
  const lines = history.map((entry, index) => `Attempt ${entry.attempt ?? index + 1} · ${entry.outcome || "recorded"}`);
  const current = Number(task.attempts) || 0;
  const recorded = Math.max(history.length, ...history.map((entry) => Number(entry.attempt) || 0));
  if (isActive(task) && current > recorded) lines.push(`Attempt ${current} · in progress`);
  return lines;
}

export function place(index: number): string {
  return String(index + 1).padStart(2, "0");
}

// ------------------------------------------------------------ the board's head

export function boardTitle(facts: RunFacts): string {
  if (facts.complete && facts.aborted) return "Run aborted";
  if (facts.complete) return facts.allMerged ? "All work merged" : "Run finished with tasks needing attention";
  return facts.stopped ? "Stopped" : "Running";
}

export function boardCounts(facts: RunFacts): string {
  let text = `${facts.merged}/${facts.total} merged`;
  if (facts.active > 0) text += ` · ${facts.active} active`;
  if (facts.ready > 0) text += ` · ${facts.ready} ready`;
  if (facts.stopped) text += " · not running";
  return text;
}

export type BoardAction =
  | { kind: "resume" }
  | { kind: "retry"; label: string; pending: boolean }
  | { kind: "pause"; label: "Pause" | "Resume" }
  | { kind: "abort" }
  | { kind: "applied"; label: string }
  | { kind: "apply" };

// `runningHere`: this page has asked the core to resume or retry the run. Until
// the core reopens its tasks the run still reads complete, so the retry button
// shows that it was taken rather than offering itself again.
export function boardActions(run: RunState, facts: RunFacts, paused: boolean, runningHere = false): BoardAction[] {
  const actions: BoardAction[] = [];
  if (facts.stopped) actions.push({ kind: "resume" });
  if (facts.complete && facts.unfinished > 0) {
    const noun = facts.unfinished === 1 ? "task" : "tasks";
    actions.push(
      runningHere
        ? { kind: "retry", label: `Retrying ${facts.unfinished} unfinished ${noun}…`, pending: true }
        : { kind: "retry", label: `Retry ${facts.unfinished} unfinished ${noun}`, pending: false },
    );
  }
  if (!facts.complete && !facts.stopped) {
    actions.push({ kind: "pause", label: paused ? "Resume" : "Pause" }, { kind: "abort" });
  }
  if (run.applied_commit) actions.push({ kind: "applied", label: appliedBadge(run) });
  else if (facts.allMerged) actions.push({ kind: "apply" });
  return actions;
}

export function appliedBadge(run: RunState): string {
  const commit = String(run.applied_commit ?? "").slice(0, 8);
  if (run.pushed_remote) {
    const branch = run.pushed_branch || run.applied_branch || "branch";
    return `Pushed to ${run.pushed_remote}/${branch} · ${commit}`;
  }
  return `Applied to ${run.applied_branch || "workspace"} · ${commit}`;
}

// ------------------------------------------------------------ the rail

// The rail's state word agrees with the board's head: a run that ended with
// unmerged tasks did not simply finish, and a run nothing executes is stopped.
export function railState(facts: RunFacts, paused: boolean): string {
  if (facts.complete && facts.aborted) return "Aborted";
  if (facts.complete) return facts.allMerged ? "Finished" : "Finished with problems";
  if (facts.stopped) return "Stopped";
  return paused ? "Admissions paused" : "Running";
}

// The plan turn's status line; a finished run that left tasks unmerged says so.
export function planStatusLine(active: boolean, facts: RunFacts | null): string {
  // A run no core drives has no workers on it.
  if (active && facts?.stopped) return "This plan's run stopped before it finished. Resume it on the board to go on, or start new work to change it.";
  if (active) return "Workers are executing this plan; start a new conversation to change it.";
  if (facts?.complete) {
    return facts.allMerged
      ? "This plan has completed. Describe your next change below to plan further."
      : `This plan's run finished with ${facts.unfinished} of ${facts.total} ${facts.total === 1 ? "task" : "tasks"} needing attention. Retry them on the board, or describe your next change below.`;
  }
  return "Review and edit here, or send a message below to change it.";
}

// The plan turn's lock mark and its toggle's hiding label: "completed" only
// for a plan whose every task merged.
export function planLock(active: boolean, facts: RunFacts | null): { mark: string; hide: string } {
  if (active && facts?.stopped) return { mark: "Locked until the run is resumed", hide: "Hide plan steps" };
  if (active) return { mark: "Locked while the run is active", hide: "Hide plan steps" };
  return facts?.allMerged
    ? { mark: "Completed plan (locked)", hide: "Hide completed plan" }
    : { mark: "Finished plan (locked)", hide: "Hide finished plan" };
}

// The summary turn of an earlier run of the conversation.
export function archiveHeading(run: RunState): string {
  const facts = runFacts(run, false);
  if (facts.allMerged) return "Work complete";
  return facts.aborted ? "Work aborted" : "Work finished";
}

// Retries a task had: the attempts after its first, which is what the
// core's summary counts (a user's retry starts the policy's count again).
export function retriesOf(task: TaskRuntime): number {
  return Math.max(Number(task.retry_count) || 0, (Number(task.attempts) || 0) - 1);
}

// A saved run's scheduler and the target it ended on (a target, not a ceiling).
export function schedulerText(run: RunState): string {
  return `${run.scheduler} · target ${run.target_concurrency}`;
}

export interface Gauge {
  backendMax: number;
  target: number;
  running: number;
  ready: number;
  targetWidth: number;
  runningWidth: number;
  measuringHeadroom: boolean;
}

export function capacityGauge(run: RunState, running: number, ready: number): Gauge {
  const backendMax = Number(run.parallel_limit) || 0;
  const target = Number(run.target_concurrency) || 0;
  return {
    backendMax,
    target,
    running,
    ready,
    targetWidth: backendMax > 0 ? Math.min(100, (target / backendMax) * 100) : 0,
    runningWidth: Math.min(100, (running / Math.max(1, target)) * 100),
    measuringHeadroom: run.scheduler === SCHEDULERS.adaptive && ready > 0 && running >= target && target < backendMax,
  };
}

export interface ModelLane {
  instanceId: string;
  model: string;
  tier: string;
  running: number;
  target: number;
  roles: string[];
  fill: number;
  state: string;
  queued: number | null;
}

const ROLE_LABELS: Record<Role, string> = { planner: "Planning", worker: "Coding", reviewer: "Review" };

export const lastKeyPart = (key: string | null | undefined) => String(key ?? "").split("/").pop() ?? "";

// A single-model run records no topology and names its model as each task's
// instance; while nothing is listed (its server does not answer, or the
// listing failed) its lanes are the models its tasks were given, so the rail
// still shows where the work waits.
const assignedInstances = keptBeside((run): ModelInstance[] => {
  const instances = new Map<string, ModelInstance>();
  for (const task of runTasks(run)) {
    const id = task.assigned_instance || task.assigned_model;
    if (!id || instances.has(id)) continue;
    const key = task.assigned_model || id;
    const roles: string[] = [ROLES.worker];
    if (run.planner_model === key) roles.push(ROLES.planner);
    if ((run.reviewer_model || run.planner_model) === key) roles.push(ROLES.reviewer);
    instances.set(id, {
      instance_id: id,
      model_key: key,
      capability_tier: typeof task.assigned_tier === "string" ? task.assigned_tier : undefined,
      roles,
      parallel_limit: run.parallel_limit,
    });
  }
  return [...instances.values()];
});

// The lanes count only the tasks being worked on, a few of many.
const activeTasksOf = keptBeside((run): TaskRuntime[] => runTasks(run).filter(isActive));

// What the lanes cannot read from the run and the fleet: `serverDown`, the
// backend's server does not answer, so no lane is writing code or ready for
// work whatever the last fleet listing said; `stopped`, nothing executes the
// run, so its tasks recorded running are not being written.
export interface LaneConditions {
  serverDown?: boolean;
  stopped?: boolean;
}

export function modelLanes(run: RunState, fleet: FleetStatus | null, conditions: LaneConditions = {}): ModelLane[] {
  const { serverDown = false, stopped = false } = conditions;
  const loaded = fleet?.loaded_instances ?? [];
  const topology = run.fleet_topology?.instances ?? [];
  let instances: ModelInstance[] = loaded.length > 0 ? loaded : topology;
  if (instances.length === 0) instances = assignedInstances(run);
  const activeTasks = activeTasksOf(run);
  const ids = new Set(instances.map((instance) => instance.instance_id));
  // A single-model run records the model it uses as the task's instance; such
  // a task runs on the loaded instance of that model.
  const runsOn = (task: TaskRuntime, instance: ModelInstance) =>
    task.assigned_instance === instance.instance_id ||
    (!ids.has(String(task.assigned_instance ?? "")) &&
      [task.assigned_instance, task.assigned_model].some((name) => name && name === instance.model_key));
  return instances.map((instance) => {
    const roles = instance.roles ?? [];
    const running = activeTasks.filter((task) => runsOn(task, instance)).length;
    const target = Number(instance.admission_target) || Number(instance.parallel_limit) || 1;
    let state = "Planning only";
    if (serverDown) state = "Server not answering";
    else if (running > 0) state = stopped ? "Run stopped" : "Writing code";
    else if (roles.includes(ROLES.worker)) state = "Ready to code";
    else if (roles.includes(ROLES.reviewer)) state = "Ready to review";
    return {
      instanceId: instance.instance_id,
      model: lastKeyPart(instance.model_key),
      tier: String(instance.capability_tier ?? ""),
      running,
      target,
      roles: Object.values(ROLES).filter((role) => roles.includes(role)).map((role) => ROLE_LABELS[role]),
      fill: Math.min(100, (running / target) * 100),
      state,
      queued: typeof instance.queued_requests === "number" ? instance.queued_requests : null,
    };
  });
}

export function plannerModel(run: RunState): string {
  return run.planner_model || "Default model";
}

export function reviewerModel(run: RunState): string {
  return run.reviewer_model || run.planner_model || "Default model";
}

// ------------------------------------------------------------ the server

// What the board says while the backend's server does not answer and the run
// still goes on: its tasks may read "running", but none of them can make
// progress until the server is back.
export function boardServerNotice(outage: { backend: string; detail: string } | null, facts: RunFacts): string | null {
  if (!outage || facts.complete || facts.stopped) return null;
  return `${outage.backend} is not answering: ${outage.detail.replace(/\.$/, "")}. Workers and reviews wait on it; start ${outage.backend}'s local server (Environment → Setup) and the run goes on.`;
}

// A banner left by a failed connection to the server, once the server
// answers again: replaced by what to do next with the work on screen.
export function bannerAfterServerReturn(
  banner: string | null,
  backend: string,
  work: { facts: RunFacts | null; hasPlan: boolean },
): string | null {
  if (!banner || !/could not connect to|connection refused|not reachable/i.test(banner)) return banner;
  const { facts, hasPlan } = work;
  let next = "Send your goal again to plan it.";
  if (facts?.stopped) next = "Use Resume run to pick the run up again.";
  else if (facts?.complete && facts.unfinished > 0) next = "Use Retry on the board to run the unfinished tasks again.";
  else if (facts && !facts.complete) next = "The run goes on.";
  else if (hasPlan) next = "Start the run again when you are ready.";
  return `${backend} is answering again. ${next}`;
}

// ------------------------------------------------------------ past work

export function fullyCompleted(record: RunRecord): boolean {
  const tasks = Number(record.tasks) || 0;
  return String(record.status ?? "").toLowerCase() === "completed" || (tasks > 0 && Number(record.merged) === tasks);
}

export interface PastWorkSummary {
  badge: string;
  line: string;
}

// A run still going has not succeeded or failed yet: the badge counts the
// runs that ended and says how many still run.
export function pastWorkSummary(records: RunRecord[]): PastWorkSummary {
  const completed = records.filter(fullyCompleted).length;
  const running = records.filter((record) => String(record.status ?? "").toUpperCase() === "RUNNING").length;
  const ended = records.length - running;
  const merged = records.reduce((sum, record) => sum + (Number(record.merged) || 0), 0);
  const tasks = records.reduce((sum, record) => sum + (Number(record.tasks) || 0), 0);
  const runs = records.length === 1 ? "1 run" : `${records.length} runs`;
  let badge = completed === ended ? "All merged" : `${completed}/${ended} successful`;
  if (running > 0) badge = ended === 0 ? `${running} running` : `${badge} · ${running} running`;
  return { badge, line: `${runs} · ${merged}/${tasks} tasks merged · ${completed} fully completed` };
}

export function oldestFirst(records: RunRecord[]): RunRecord[] {
  return [...records].sort((a, b) => String(a.created_at ?? "").localeCompare(String(b.created_at ?? "")));
}
