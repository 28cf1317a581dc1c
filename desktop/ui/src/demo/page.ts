// The page as demo mode opens it: the demo project open with its checks,
// fleet, past work and chosen combination, and one work item showing the plan
// and its run in progress, which the page goes on running from its first
// moment. No boot runs; what the run reported before the page opened reaches
// the page as the core's events, and the core's stand-in answers from the
// same canned world afterwards.
import { eventRecord, LIMITS, type CoreEvent } from "../lib/coreClient";
import { BACKEND_ADDRESSES, type RunState } from "../lib/protocol";
import { followRun } from "../state/conversation";
import { applyCoreEvent } from "../state/events";
import type { PageHost } from "../state/host";
import type { AppState, Update } from "../state/types";
import { createWorkItem } from "../state/workItems";
import { adoptRun, currentWorkItem, storeWork } from "../state/workState";
import {
  BALANCED_ID,
  STRONG_MODEL,
  demoChecks,
  demoFleet,
  demoPlan,
  demoProject,
  demoReport,
  demoRun,
  minutesFromStart,
  openedAt,
  pastRuns,
} from "./data";

// What the run reported before the page opened, minutes before its start:
// the first task's whole road, the first steps of the two running ones, and
// the controller's decisions, the last of which set the target it holds.
function runHistory(run: RunState): Array<[number, CoreEvent]> {
  const runId = run.run_id;
  const task = (id: string) => run.tasks[id];
  const status = (minutes: number, id: string, previous: string, next: string): [number, CoreEvent] => [
    minutes,
    eventRecord("task.status_changed", { run_id: runId, task_id: id, previous, status: next, task: task(id) }),
  ];
  const step = (minutes: number, id: string, title: string, detail: string): [number, CoreEvent] => [
    minutes,
    eventRecord("task.activity", { run_id: runId, task_id: id, kind: "tool", title, detail }),
  ];
  const target = (minutes: number, previous: number, next: number, reason: string): [number, CoreEvent] => [
    minutes,
    eventRecord("controller.target_changed", {
      run_id: runId,
      previous,
      target: next,
      reason,
      decision: { timestamp: minutesFromStart(minutes).toISOString(), old_target: previous, new_target: next, reason, signals: {} },
    }),
  ];
  return [
    [-6, eventRecord("run.started", { run_id: runId, state: run })],
    status(-5.5, "foundation", "ready", "running"),
    step(-5.2, "foundation", "read", "package.json"),
    target(-5, 2, 3, "Headroom sustained"),
    step(-4.4, "foundation", "write", "src/schema.ts"),
    target(-3.5, 3, 4, "Ready backlog + healthy inference"),
    step(-3.1, "foundation", "bash", "npm test"),
    status(-2.6, "foundation", "running", "validating"),
    status(-2.3, "foundation", "validating", "reviewing"),
    status(-2, "foundation", "reviewing", "merged"),
    status(-2, "auth-api", "ready", "running"),
    status(-2, "appointments", "ready", "running"),
    step(-1.6, "auth-api", "read", "src/schema.ts"),
    step(-1.4, "appointments", "read", "src/schema.ts"),
    target(-1, 4, 3, "LM Studio queue pressure"),
    step(-0.9, "appointments", "write", "src/appointments.ts"),
    step(-0.6, "auth-api", "write", "src/auth.ts"),
    step(-0.2, "appointments", "bash", "npm test"),
  ];
}

export const demoPageState: Update = (state) => {
  const project = demoProject();
  const plan = demoPlan();
  const run = demoRun();
  const fleet = demoFleet();
  const item = {
    ...createWorkItem(project),
    title: plan.goal,
    submittedGoal: plan.goal,
    messages: [plan.goal],
    plan,
    activeRun: run,
  };
  const opened: AppState = {
    ...state,
    // The title bar's pill: the one mark of demo mode on the page.
    demo: true,
    connected: true,
    booting: false,
    environmentLoading: false,
    projects: [project],
    activeProject: project,
    recentProjects: [{ path: project.path, opened_at: openedAt() }],
    checks: demoChecks("lmstudio"),
    fleet,
    report: demoReport(fleet),
    inference: { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: STRONG_MODEL },
    pastRuns: pastRuns(),
    combinationId: BALANCED_ID,
    introduced: state.introduced.includes(project.path) ? state.introduced : [...state.introduced, project.path],
    currentWorkId: item.id,
    // In demo mode only the address's flag shows the first-launch guide.
    overlays: { ...state.overlays, firstLaunchGuide: false },
  };
  // The page runs it from here, as if it had resumed it, and shows what it
  // reported so far.
  let next = adoptRun(item.id, run)(storeWork(item)(opened));
  for (const [minutes, event] of runHistory(run)) next = applyCoreEvent(next, event, minutesFromStart(minutes)).state;
  return next;
};

// Opens the demo's world and goes on with its run in progress: the page
// follows it as it follows a run it resumed, to its end. `firstLaunch` is
// the address's flag asking for the first-launch guide.
export function openDemo(app: PageHost, { firstLaunch = false } = {}): void {
  app.set(demoPageState);
  if (firstLaunch) app.set((state) => ({ overlays: { ...state.overlays, firstLaunchGuide: true } }));
  const item = currentWorkItem(app.state);
  const run = item?.activeRun;
  if (!item || !run) return;
  const request = app.client.command<RunState>(
    "run.resume",
    { root: item.project.path, run_id: run.run_id, retry_failed: false },
    LIMITS.runResume,
  );
  followRun(app, item.id, item.project, run.run_id, request);
}
