// The demo's runs before the page opened, played by the same orchestration
// as the runs that play on the page and at the same pace: the run in
// progress, with what it reported up to the page's start, and an earlier
// finished one. Also what a run's tasks leave to read (their logs and
// changes) and the history's list of runs.
import type { CoreEvent } from "../lib/coreClient";
import { ROLES, SCHEDULERS, TIERS, type ModelInstance, type Plan, type RunRecord, type RunState, type TaskRuntime, type TaskSpec } from "../lib/protocol";
import {
  APPLIED_COMMIT,
  DAY,
  DEMO_PROJECT_PATH,
  DEMO_RUN_ID,
  PAGE_START,
  PREVIOUS_RUN_ID,
  STRONG_INSTANCE,
  demoFleet,
  demoPlan,
  planTask,
} from "./data";
import { workerSlots } from "./router";
import { RunEngine, STEP_MS, freshRun, waitingTask } from "./run";

const MINUTE = 60_000;

// A new run of `plan` on `instances`, as run creation makes it: its
// parallel limit the slots of the instances that code.
export function runOf(runId: string, plan: Plan, instances: ModelInstance[], fields: Partial<RunState> = {}): RunState {
  const planner = instances.find((instance) => (instance.roles ?? []).includes(ROLES.planner))?.instance_id ?? null;
  const reviewer = instances.find((instance) => (instance.roles ?? []).includes(ROLES.reviewer))?.instance_id ?? planner;
  const created = new Date(PAGE_START).toISOString();
  const tasks = Object.fromEntries(plan.tasks.map((spec: TaskSpec) => [spec.id, waitingTask({ spec, status: "pending" })]));
  return freshRun({
    run_id: runId,
    goal: plan.goal,
    repository: DEMO_PROJECT_PATH,
    integration_branch: `korvane/integration/${runId}`,
    source_branch: "main",
    source_commit: "1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e",
    scheduler: SCHEDULERS.adaptive,
    target_concurrency: 1,
    starting_concurrency: null,
    user_ceiling: 8,
    parallel_limit: Math.max(1, workerSlots(instances)),
    created_at: created,
    updated_at: created,
    tasks,
    fleet_enabled: true,
    planner_model: planner,
    reviewer_model: reviewer,
    fleet_topology: { downloaded: [], instances: structuredClone(instances), discovered_at: created, source_notes: ["native REST"] },
    applied_branch: null,
    applied_commit: null,
    applied_at: null,
    pushed_remote: null,
    pushed_branch: null,
    pushed_at: null,
    ...fields,
  });
}

type Timed = [Date, CoreEvent];

// Plays `turns` turns of `run` from its creation, `stepMs` apart, the last
// one a step before `endsAt`; `decisions` are the controller's changes the
// run recorded, after the turn of their index.
function played(run: RunState, turns: number, stepMs: number, endsAt: number, safeMaximum: number, decisions: Record<number, [number, string]> = {}) {
  const events: Timed[] = [];
  let at = new Date(0);
  const engine = new RunEngine(run, { safeMaximum, emit: (event) => events.push([at, event]) });
  const startAt = endsAt - turns * stepMs;
  engine.state = { ...engine.state, created_at: new Date(startAt).toISOString() };
  for (let turn = 0; turn < turns; turn += 1) {
    at = new Date(Math.round(startAt + turn * stepMs));
    if (turn === 0) engine.started();
    engine.turn(at);
    const decision = decisions[turn];
    if (decision) engine.decide({ previous: engine.state.target_concurrency, target: decision[0], reason: decision[1] }, at);
  }
  return { engine, events };
}

// The run in progress as the page opens: the schema merged, the login API
// and the booking endpoints halfway through their first attempts, the two
// tasks that wait on them pending, and the controller back at 3 after the
// server queued requests.
export const OPENING_TURNS = 9;
const OPENING_DECISIONS: Record<number, [number, string]> = {
  1: [3, "Headroom sustained"],
  4: [4, "Ready backlog + healthy inference"],
  8: [3, "LM Studio queue pressure"],
};

export function openingRun(): { engine: RunEngine; events: Timed[] } {
  const instances = demoFleet().loaded_instances ?? [];
  const run = runOf(DEMO_RUN_ID, demoPlan(), instances, { target_concurrency: 2, starting_concurrency: 2 });
  const safe = Math.min(6, Number(run.user_ceiling), run.parallel_limit);
  return played(run, OPENING_TURNS, STEP_MS, PAGE_START, safe, OPENING_DECISIONS);
}

export const demoRun = (): RunState => openingRun().engine.snapshot();

// The earlier run: a fixed scheduler of two on the strong model, four tasks,
// all merged in 872 seconds and applied, three days before the page opened.
const PREVIOUS_TURNS = 18;

export function previousRun(): RunState {
  const specs: TaskSpec[] = [
    planTask("patients", "Add the patient list", "List patients with paging.", [], "low", "low", TIERS.fast, ["src/patients.ts"]),
    planTask("search", "Search patients by name", "Add a name search to the list.", ["patients"], "low", "medium", TIERS.fast, ["src/search.ts"]),
    planTask("profile", "Show the patient profile", "Add the profile page.", ["patients"], "medium", "medium", TIERS.strong, ["web/Profile.tsx"]),
    planTask("audit", "Log profile access", "Record who opened which profile.", ["profile"], "medium", "low", "auto", ["src/audit.ts"]),
  ];
  const strong = (demoFleet().loaded_instances ?? []).filter((instance) => instance.instance_id === STRONG_INSTANCE);
  const ended = PAGE_START - 3 * DAY * MINUTE;
  const plan = { goal: "Add a searchable patient list with profiles", tasks: specs };
  const run = runOf(PREVIOUS_RUN_ID, plan, strong, { scheduler: SCHEDULERS.fixed, target_concurrency: 2 });
  // One turn more than the road is long, so the last merge lands on the last turn.
  const stepMs = (872 * 1000) / PREVIOUS_TURNS;
  const { engine } = played(run, PREVIOUS_TURNS + 1, stepMs, ended + stepMs, 2);
  const final = engine.snapshot();
  return { ...final, applied_branch: "main", applied_commit: APPLIED_COMMIT, applied_at: new Date(ended + 30_000).toISOString() };
}


// ------------------------------------------------------------ the history's list

// The history's verdict on a run, by the core's rule.
export function historyStatus(run: RunState): string {
  const statuses = Object.values(run.tasks).map((entry) => String(entry.status));
  if (statuses.length > 0 && statuses.every((status) => status === "merged")) return "COMPLETED";
  if (statuses.some((status) => ["running", "validating", "reviewing", "retrying"].includes(status))) return "RUNNING";
  if (statuses.some((status) => status === "failed" || status === "needs_manual_resolution")) return "FAILED";
  const terminal = ["merged", "failed", "needs_manual_resolution", "blocked"];
  return statuses.length > 0 && statuses.every((status) => terminal.includes(status)) ? "PARTIAL" : "RESUMABLE";
}

// How long a run took: from its first task's start to its last task's end,
// none while nothing has ended.
function runDuration(run: RunState): number | null {
  const tasks = Object.values(run.tasks);
  const starts = tasks.map((entry) => Date.parse(String(entry.started_at ?? ""))).filter(Number.isFinite);
  const ends = tasks.map((entry) => Date.parse(String(entry.ended_at ?? ""))).filter(Number.isFinite);
  if (starts.length === 0 || ends.length === 0) return null;
  return Math.max(0, (Math.max(...ends) - Math.min(...starts)) / 1000);
}

export function runRecord(run: RunState): RunRecord {
  const status = historyStatus(run);
  return {
    run_id: run.run_id,
    repository: run.repository,
    goal: run.goal,
    scheduler: run.scheduler,
    status,
    created_at: run.created_at,
    duration_seconds: status === "RUNNING" ? null : runDuration(run),
    merged: Object.values(run.tasks).filter((entry) => entry.status === "merged").length,
    tasks: Object.keys(run.tasks).length,
    resumable: status !== "COMPLETED",
    run_dir: `${run.repository}/.korvane/runs/${run.run_id}`,
  };
}

// The history as the core lists it: newest first.
export function pastRuns(runs: RunState[] = [demoRun(), previousRun()]): RunRecord[] {
  return runs.map(runRecord).sort((a, b) => String(b.created_at ?? "").localeCompare(String(a.created_at ?? "")));
}

// ------------------------------------------------------------ what a task leaves to read

export interface TaskLogs {
  output: string;
  stderr: string;
  validation: string;
  changes: { added: number; removed: number; files: string[] };
}

// The lines a change adds and removes in one file: the same for the same
// file of the same task, different from task to task.
function lines(task: string, file: string): [number, number] {
  let hash = 7;
  for (const character of `${task}:${file}`) hash = (hash * 31 + character.charCodeAt(0)) % 9973;
  return [12 + (hash % 90), hash % 17];
}

// What a task's attempts left to read: nothing before its first attempt
// has been validated, then the worker's three lines, the validator's
// verdict and the files the task changed.
export function taskLogs(task: TaskRuntime): TaskLogs | null {
  if (typeof task.validation_passed !== "boolean") return null;
  const files = task.spec.files_hint?.length ? task.spec.files_hint : ["README.md"];
  const counts = files.map((file) => lines(task.spec.id, file));
  return {
    output: ["Worker started in its own worktree", `Implemented: ${task.spec.title}`, "Focused tests passed."].join("\n"),
    stderr: "",
    validation: task.validation_detail ?? "",
    changes: {
      added: counts.reduce((sum, [added]) => sum + added, 0),
      removed: counts.reduce((sum, [, removed]) => sum + removed, 0),
      files,
    },
  };
}
