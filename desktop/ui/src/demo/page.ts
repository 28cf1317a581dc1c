// The page as demo mode opens it: the demo project open with its checks,
// fleet, past work and chosen combination, and one work item showing the plan
// and its run in progress, which the page goes on running once nothing
// stands in front of it. No boot runs; what the run reported before the page
// opened reaches the page as the core's events, and the core's stand-in
// answers from the same canned world afterwards.
import { LIMITS } from "../lib/coreClient";
import { BACKEND_ADDRESSES, type RunState } from "../lib/protocol";
import { followRun } from "../state/work/conversation";
import { applyCoreEvent } from "../state/shared/events";
import type { PageHost } from "../state/shared/host";
import type { AppState, Update } from "../state/shared/types";
import { createWorkItem } from "../state/work/workItems";
import { adoptRun, currentWorkItem, storeWork } from "../state/work/workState";
import { BALANCED_ID, STRONG_MODEL, demoChecks, demoFleet, demoPlan, demoProject, demoReport, openedAt } from "./data";
import { openingRun, pastRuns, previousRun } from "./history";
import { mergeState } from "../state/shared/store";

export const demoPageState: Update = (state) => {
  const project = demoProject();
  const plan = demoPlan();
  const { engine, events } = openingRun();
  const run = engine.snapshot();
  const fleet = demoFleet();
  const item = {
    ...createWorkItem(project),
    title: plan.goal,
    submittedGoal: plan.goal,
    messages: [plan.goal],
    plan,
    activeRun: run,
  };
  const opened: AppState = mergeState(state, {
    // The title bar's pill: the one mark of demo mode on the page.
    demo: true,
    connected: true,
    booting: false,
    environment: {
      environmentLoading: false,
      checks: demoChecks({ backend: "lmstudio", serverRunning: true, model: STRONG_MODEL, fleet }),
      fleet,
      inference: { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: STRONG_MODEL },
    },
    projects: [project],
    activeProject: project,
    recentProjects: [{ path: project.path, opened_at: openedAt() }],
    calibration: { report: demoReport(fleet) },
    work: {
      pastRuns: pastRuns([run, previousRun()]),
      currentWorkId: item.id,
    },
    combinations: { combinationId: BALANCED_ID },
    introduced: state.introduced.includes(project.path) ? state.introduced : [...state.introduced, project.path],
    // In demo mode only the address's flag shows the first-launch guide.
    dialogs: { overlays: { ...state.dialogs.overlays, firstLaunchGuide: false } },
  });
  // The page runs it from here, as if it had resumed it, and shows what it
  // reported so far.
  let next = adoptRun(item.id, run)(storeWork(item)(opened));
  for (const [time, event] of events) next = applyCoreEvent(next, event, time).state;
  return next;
};

export interface DemoHost extends PageHost {
  readonly store: { subscribe(listener: () => void): () => void };
}

// Opens the demo's world and goes on with its run in progress: the page
// follows it as it follows a run it resumed, to its end. `firstLaunch` is
// the address's flag asking for the first-launch guide; the run goes on
// once the guide is closed, so that it is not over behind it.
export function openDemo(app: DemoHost, { firstLaunch = false } = {}): void {
  app.set(demoPageState);
  if (firstLaunch) app.set((state) => ({ dialogs: { overlays: { ...state.dialogs.overlays, firstLaunchGuide: true } } }));
  const item = currentWorkItem(app.state);
  const run = item?.activeRun;
  if (!item || !run) return;
  const resume = () => {
    const request = app.client.command<RunState>("run.resume", { root: item.project.path, run_id: run.run_id, retry_failed: false }, LIMITS.runResume);
    followRun(app, item.id, item.project, run.run_id, request);
  };
  if (!app.state.dialogs.overlays.firstLaunchGuide) {
    resume();
    return;
  }
  const stop = app.store.subscribe(() => {
    if (app.state.dialogs.overlays.firstLaunchGuide) return;
    stop();
    resume();
  });
}
