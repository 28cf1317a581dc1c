// The page side of bench_ui: a run board in the real conversation view, the
// time to draw it, and the time to apply a live update. The case comes from
// `window.benchCase`: how many tasks, and whether the page is drawn first
// (the user opens the work item holding the run) or the board is drawn
// together with the page from nothing (fonts, styles and code all cold).
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { CoreClient } from "../../desktop/ui/src/lib/coreClient";
import type { RunState, TaskRuntime } from "../../desktop/ui/src/lib/protocol";
import { App } from "../../desktop/ui/src/state/app";
import { createWorkItem } from "../../desktop/ui/src/state/workItems";
import { adoptRun } from "../../desktop/ui/src/state/workState";
import { AppProvider } from "../../desktop/ui/src/ui/context";
import { ConversationView } from "../../desktop/ui/src/ui/work/ConversationView";

const STATUSES = ["merged", "merged", "running", "validating", "reviewing", "ready", "pending", "pending"];

function makeRun(count: number): RunState {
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
    run_id: "run-bench",
    goal: "Add appointment reminders",
    repository: "/bench/project",
    integration_branch: "korvane-run-bench-integration",
    scheduler: "adaptive",
    target_concurrency: 12,
    parallel_limit: 16,
    tasks,
  };
}

const median = (values: number[]) => (values.length ? [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] : 0);

interface BenchCase {
  tasks: number;
  drawnPage: boolean;
  events: number;
}

async function measure({ tasks, drawnPage, events }: BenchCase) {
  const client = new CoreClient({
    shell: { invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) },
    demo: false,
  });
  const app = new App({ client, native: { pickFolder: async () => null, confirm: async () => false, notify: async () => {}, reveal: async () => {}, startDragging: async () => {} } });
  app.mount();
  const project = { path: "/bench/project", name: "project", is_git: true, git_branch: "main", git_status: "Clean", project_type: "General", has_config: true, planner_timeout_seconds: 1800 };
  let run = makeRun(tasks);
  const item = { ...createWorkItem(project), plan: { goal: run.goal, tasks: Object.values(run.tasks).map((task) => task.spec) }, activeRun: run };
  const blank = createWorkItem(project);
  app.storeWorkItem(item);
  app.storeWorkItem(blank);
  app.set({ activeProject: project, projects: [project], currentWorkId: drawnPage ? blank.id : item.id, combinationId: "bench" });
  app.set(adoptRun(item.id, run));

  const container = document.getElementById("root")!;
  const root = createRoot(container);
  const view = (
    <AppProvider app={app}>
      <ConversationView />
    </AppProvider>
  );
  let start = performance.now();
  if (drawnPage) {
    flushSync(() => root.render(view));
    void container.getBoundingClientRect().height;
    await new Promise<void>((resolve) =>
      setTimeout(() => {
        start = performance.now();
        flushSync(() => app.set({ currentWorkId: item.id, page: "run" }));
        void container.getBoundingClientRect().height;
        resolve();
      }, 0),
    );
  } else {
    flushSync(() => root.render(view));
  }
  void container.getBoundingClientRect().height;
  const firstRender = performance.now() - start;
  const rows = container.querySelectorAll(".task-row").length;

  // One task moves on: the core reports the status change and the new state.
  const statusEvents: number[] = [];
  const stateEvents: number[] = [];
  const ids = Object.keys(run.tasks);
  for (let n = 0; n < events; n += 1) {
    const id = ids[(n * 7) % ids.length];
    const previous = String(run.tasks[id].status);
    const status = previous === "merged" ? "running" : "merged";
    const changed = { ...run.tasks[id], status };
    // The core sends the whole state, parsed anew: every task is a new object.
    run = JSON.parse(JSON.stringify({ ...run, tasks: { ...run.tasks, [id]: changed } }));
    let t = performance.now();
    flushSync(() =>
      app.dispatch({ protocol: 1, type: "event", event: "task.status_changed", data: { run_id: run.run_id, task_id: id, previous, status, task: changed } }),
    );
    void container.getBoundingClientRect().height;
    statusEvents.push(performance.now() - t);
    t = performance.now();
    flushSync(() => app.dispatch({ protocol: 1, type: "event", event: "run.updated", data: { state: run, telemetry: null, running: 1 } }));
    void container.getBoundingClientRect().height;
    stateEvents.push(performance.now() - t);
  }
  root.unmount();
  const worst = (values: number[]) => (values.length ? Math.max(...values) : 0);
  return { rows, firstRender, statusMedian: median(statusEvents), statusMax: worst(statusEvents), stateMedian: median(stateEvents), stateMax: worst(stateEvents) };
}

const page = window as unknown as { benchCase: BenchCase; benchResult: Promise<unknown> };
page.benchResult = measure(page.benchCase);
