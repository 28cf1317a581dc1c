// A large run board in the real conversation view, for the board's browser
// test and its benchmark: a run of `count` tasks in waves of thirty, opened in
// a work item of the real page state, with a shell that answers nothing.
import { CoreClient } from "../../desktop/ui/src/lib/coreClient";
import type { NativeServices } from "../../desktop/ui/src/lib/native";
import type { RunState, TaskRuntime } from "../../desktop/ui/src/lib/protocol";
import { App } from "../../desktop/ui/src/state/app";
import { createWorkItem } from "../../desktop/ui/src/state/work/workItems";
import { adoptRun } from "../../desktop/ui/src/state/work/workState";
import type { WorkItem } from "../../desktop/ui/src/state/work/slice";

const STATUSES = ["merged", "merged", "running", "validating", "reviewing", "ready", "pending", "pending"];

export function makeRun(count: number): RunState {
  const tasks: Record<string, TaskRuntime> = {};
  for (let i = 0; i < count; i += 1) {
    const id = `task-${i + 1}`;
    // Ten waves of thirty, each task waiting for one of the wave before.
    const wave = Math.floor(i / 30);
    const dependsOn = wave === 0 ? [] : [`task-${(wave - 1) * 30 + (i % 30) + 1}`];
    const status = STATUSES[(wave * 3 + i) % STATUSES.length];
    tasks[id] = {
      spec: {
        id,
        title: `Implement part ${i + 1} of the reminder flow`,
        description: "d",
        depends_on: dependsOn,
        acceptance_criteria: ["covered by a test"],
        files_hint: [],
        risk: "medium",
        complexity: "medium",
        preferred_tier: "auto",
      },
      status,
      activity: status === "running" ? "Editing src/reminders.ts" : null,
      assigned_instance: status === "pending" ? null : `coder-${(i % 4) + 1}`,
      attempt_started_at: status === "running" ? new Date().toISOString() : null,
      wall_seconds: status === "merged" ? 42 : null,
    };
  }
  return {
    run_id: "run-large",
    goal: "Add appointment reminders",
    repository: "/large/project",
    integration_branch: "korvane-run-large-integration",
    scheduler: "adaptive",
    target_concurrency: 12,
    parallel_limit: 16,
    tasks,
  };
}

export interface LargeBoard {
  app: App;
  run: RunState;
  // The work item holding the run, and a blank one to open first.
  item: WorkItem;
  blank: WorkItem;
}

// The desktop shell's window, as the board is seen in it, whose services
// answer nothing: typed as the page's services, so that a service the page
// comes to use is not missing here (a missing one threw while the title bar
// was drawn, and the board was never drawn at all).
const shellWithoutServices: NativeServices = {
  pickFolder: async () => null,
  confirm: async () => false,
  notify: async () => {},
  reveal: async () => {},
  startDragging: async () => {},
  exitApp: async () => false,
  inShell: () => true,
  checksUpdates: () => true,
  updaterConfigured: async () => false,
  loadUpdater: () => Promise.reject(new Error("This window has no updater.")),
};

// The page state with the run's work item stored; `opened` shows it at once,
// otherwise the blank item is shown and the run's is opened later.
export function largeBoard(tasks: number, opened: boolean): LargeBoard {
  const client = new CoreClient({
    shell: { invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) },
    demo: false,
  });
  const app = new App({ client, native: shellWithoutServices });
  app.mount();
  const project = { path: "/large/project", name: "project", is_git: true, git_branch: "main", git_status: "Clean", project_type: "General", has_config: true, planner_timeout_seconds: 1800 };
  const run = makeRun(tasks);
  const item = { ...createWorkItem(project), plan: { goal: run.goal, tasks: Object.values(run.tasks).map((task) => task.spec) }, activeRun: run };
  const blank = createWorkItem(project);
  app.storeWorkItem(item);
  app.storeWorkItem(blank);
  app.set({
    activeProject: project,
    projects: [project],
    work: { currentWorkId: opened ? item.id : blank.id },
    combinations: { combinationId: "large-board" },
  });
  app.set(adoptRun(item.id, run));

  return { app, run, item, blank };
}
