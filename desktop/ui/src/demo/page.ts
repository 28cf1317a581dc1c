// The page as demo mode opens it: the demo project open with its checks,
// fleet, past work and chosen combination, and one work item showing the plan
// and its run in progress. No boot runs; the core's stand-in answers from the
// same canned world afterwards.
import { BACKEND_ADDRESSES } from "../lib/protocol";
import type { Update } from "../state/types";
import { createWorkItem } from "../state/workItems";
import { mapRun, storeWork } from "../state/workState";
import { BALANCED_ID, DEMO_CREATED_AT, DEMO_FOLDER, DEMO_PROJECT_PATH, STRONG_MODEL, demoChecks, demoFleet, demoPlan, demoProject, demoReport, demoRun, pastRuns } from "./data";

export const DEMO_FOLDERS = { project: DEMO_PROJECT_PATH, parent: DEMO_FOLDER };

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
  const opened = {
    ...state,
    connected: true,
    booting: false,
    environmentLoading: false,
    projects: [project],
    activeProject: project,
    recentProjects: [{ path: project.path, opened_at: DEMO_CREATED_AT }],
    checks: demoChecks("lmstudio"),
    fleet,
    report: demoReport(fleet),
    inference: { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: STRONG_MODEL },
    pastRuns: pastRuns(),
    combinationId: BALANCED_ID,
    introduced: state.introduced.includes(project.path) ? state.introduced : [...state.introduced, project.path],
    currentWorkId: item.id,
  };
  return mapRun(run.run_id, item.id)(storeWork(item)(opened));
};
