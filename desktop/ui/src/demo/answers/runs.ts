// The demo's answers about plans and runs: the canned plan, the runs it
// keeps as they stand, the scripted run that plays one, and the past work.
import { DEMO_PROJECT_PATH, demoPlan, pastRuns } from "../data";
import { type DemoWorld, type Payload } from "../world";
import type { DemoHandlers } from "./handler";

// A commit id as git prints one: forty hexadecimal digits, new for each apply.
function commitId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(20)), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// A run no script plays is not executing: holding or releasing its admissions changes nothing.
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
  const applied = { ...run, applied_branch: "main", applied_commit: commitId(), applied_at: new Date().toISOString() };
  world.runs.set(run.run_id, applied);
  return { applied: true, branch: applied.applied_branch, commit: applied.applied_commit };
}

export const RUN_ANSWERS: DemoHandlers = {
  "plan.generate": () => demoPlan(),
  "plan.save": () => ({ path: `${DEMO_PROJECT_PATH}/.korvane/plans/patient-portal.json` }),
  "run.create": (world, payload) => world.createRun(payload),
  "run.status": (world, payload) => structuredClone(world.runNamed(payload)),
  "run.start": (world, payload, { emit, install }) => world.play(emit, install, world.runNamed(payload), "start"),
  "run.resume": (world, payload, { emit, install }) =>
    world.play(emit, install, world.runNamed(payload), payload.retry_failed === true ? "retry" : "resume"),
  "run.pause_admissions": setPaused(true),
  "run.resume_admissions": setPaused(false),
  "run.abort": abortRun,
  "run.apply": applyRun,
  "runs.list": (world) => pastRuns([...world.runs.values()]),
  // Asked, a task's logs are the canned ones; the inspector reads each
  // task's own as the client's local answer (see `LOCAL_ANSWERS`).
  "task.artifacts": () => ({
    output: "Reading the task's files\nApplying the change\nFocused tests passed.",
    stderr: "",
    validation: "1 passed in 0.42s",
  }),
};
