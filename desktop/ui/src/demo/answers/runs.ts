// The demo's answers about plans and runs: the planner, which plans one
// canned change whatever the goal and keeps a plan under revision as the
// user edited it; the runs it keeps as they stand, the orchestration that
// plays one, and each project's past work.
import { eventRecord } from "../../lib/coreClient";
import type { Plan } from "../../lib/protocol";
import { DEMO_GOAL, DEMO_PROJECT_PATH, demoPlan } from "../data";
import { pastRuns } from "../history";
import { STEP_MS } from "../run";
import { commitId, text, type DemoWorld, type Payload } from "../world";
import { pause, type DemoHandlers, type DemoIo } from "./handler";

// What the demo's planner says of itself beside the control that plans.
export const PLANNER_WORD =
  "The demo plans one change, whatever the goal: its five patient-portal tasks. A message on a plan keeps the plan as you edited it.";

// The planner's steps as the core reports them, a step of the run's pace apart.
export const PLANNER_STEPS: Array<[string, string]> = [
  ["read", "Reading package.json"],
  ["glob", "Finding src/**/*.ts"],
  ["read", "Reading src/routes.ts"],
];

const isPlan = (value: unknown): value is Plan =>
  typeof value === "object" && value !== null && Array.isArray((value as Plan).tasks) && (value as Plan).tasks.length > 0;

async function generatePlan(world: DemoWorld, payload: Payload, { emit, signal }: DemoIo): Promise<Plan> {
  world.requireServer();
  const root = text(payload.root) ?? DEMO_PROJECT_PATH;
  const chat = text(payload.chat);
  const goal = text(payload.goal) ?? DEMO_GOAL;
  const previous = isPlan(payload.previous) ? payload.previous : null;
  emit(eventRecord("plan.started", { root, chat, goal, revision: previous !== null }));
  emit(eventRecord("plan.progress", { root, chat, message: "Preparing the selected planner model…" }));
  for (const [index, [tool, message]] of PLANNER_STEPS.entries()) {
    await pause(STEP_MS, "plan.generate", signal);
    world.requireServer();
    emit(eventRecord("plan.progress", { root, chat, message, kind: "tool", tool, step: index + 1, total_tokens: null }));
  }
  await pause(STEP_MS, "plan.generate", signal);
  world.requireServer();
  const plan: Plan = previous ? structuredClone(previous) : { ...demoPlan(), goal };
  emit(eventRecord("plan.completed", { root, chat, plan }));
  return plan;
}

// A run nothing plays is not executing: holding or releasing its admissions changes nothing.
const setPaused = (paused: boolean) => (world: DemoWorld, payload: Payload) => {
  world.runNamed(payload);
  return { changed: world.playing(payload)?.setPaused(paused) ?? false };
};

function abortRun(world: DemoWorld, payload: Payload) {
  world.runNamed(payload);
  return { changed: world.playing(payload)?.abort() ?? false, unloaded: [], models_kept_loaded: true };
}

function applyRun(world: DemoWorld, payload: Payload) {
  const run = world.runNamed(payload);
  const applied = { ...run, applied_branch: String(run.source_branch ?? "main"), applied_commit: commitId(), applied_at: new Date().toISOString() };
  world.runs.set(run.run_id, applied);
  return { applied: true, branch: applied.applied_branch, commit: applied.applied_commit };
}

// The past work of the project asked about: only the runs made in it.
function listRuns(world: DemoWorld, payload: Payload) {
  const roots = new Set([text(payload.root), ...(Array.isArray(payload.projects) ? payload.projects.map(text) : [])].filter((root) => root !== null));
  return pastRuns([...world.runs.values()].filter((run) => roots.size === 0 || roots.has(run.repository)));
}

export const RUN_ANSWERS: DemoHandlers = {
  "plan.generate": generatePlan,
  // Nothing is written; the Save control says so (see `NOT_CARRIED_OUT`).
  "plan.save": () => ({ path: `${DEMO_PROJECT_PATH}/.korvane/runs/plan-demo/plan.json` }),
  "run.create": (world, payload) => world.createRun(payload),
  "run.status": (world, payload) => structuredClone(world.runNamed(payload)),
  "run.start": (world, payload, { emit, install }) => world.play(emit, install, world.runNamed(payload), "start"),
  "run.resume": (world, payload, { emit, install }) =>
    world.play(emit, install, world.runNamed(payload), payload.retry_failed === true ? "retry" : "resume"),
  "run.pause_admissions": setPaused(true),
  "run.resume_admissions": setPaused(false),
  "run.abort": abortRun,
  "run.apply": applyRun,
  "runs.list": listRuns,
  // Asked, a task's logs are the canned ones; the inspector reads each
  // task's own as the client's local answer (see `LOCAL_ANSWERS`).
  "task.artifacts": () => ({
    output: "Reading the task's files\nApplying the change\nFocused tests passed.",
    stderr: "",
    validation: "1 passed in 0.42s",
  }),
};
