// The demo's scripted run: a run's tasks played as the core's run events, one
// step per tick of the page's clock, so a viewer sees tasks move through the
// board, one fail and retry, and the controller raise its target. A run
// started plays from its beginning; a run resumed goes on from where it
// stands, as the core resumes one. Pausing holds the next admission, and an
// abort ends the run as the core's abort does.
import { eventRecord, type CoreEvent } from "../lib/coreClient";
import type { RunState, TaskRuntime, TaskStatus } from "../lib/protocol";
import { FAST_PLACEMENT, STRONG_PLACEMENT, admitted, attemptEnded, merged, runtimeOf, type Placement } from "./data";

export const STEP_MS = 420;
export const TARGET_REASON = "Queue depth fell and headroom is available.";
export const RAISED_TARGET = 3;
export const ABORTED = "run aborted by user";

// The agent's steps per task, each "<tool> <detail>"; a task of an edited
// plan reads and writes the files its plan names.
const TOOL_STEPS: Record<string, string[]> = {
  foundation: ["read package.json", "write src/schema.ts", "bash npm test"],
  "auth-api": ["read src/schema.ts", "write src/auth.ts", "bash npm test"],
  appointments: ["read src/schema.ts", "write src/appointments.ts", "bash npm test"],
  "login-ui": ["read src/auth.ts", "write web/Login.tsx", "bash npm test"],
  docs: ["read src/appointments.ts", "write README.md"],
};
const RETRIED_TASK = "auth-api";

function toolSteps(task: TaskRuntime): string[] {
  const known = TOOL_STEPS[task.spec.id];
  if (known) return known;
  const file = task.spec.files_hint?.[0] ?? "README.md";
  return [`read ${file}`, `write ${file}`, "bash npm test"];
}

const WAITING = ["pending", "ready"];
const IN_FLIGHT = ["running", "retrying", "validating", "reviewing"];
const UNFINISHED = ["failed", "needs_manual_resolution", "blocked"];

// The run as a start finds it: every task waiting, the first one ready, the
// controller at 1.
export function scriptStart(run: RunState): RunState {
  const tasks: Record<string, TaskRuntime> = {};
  for (const [index, [id, task]] of Object.entries(run.tasks).entries()) {
    tasks[id] = { ...runtimeOf(task.spec, index === 0 ? "ready" : "pending"), status: index === 0 ? "ready" : "pending" };
  }
  return { ...run, tasks, target_concurrency: 1, applied_branch: null, applied_commit: null, applied_at: null };
}

// A retry's reopening: unfinished tasks wait again with a fresh budget.
function reopened(run: RunState): RunState {
  const tasks: Record<string, TaskRuntime> = {};
  for (const [id, task] of Object.entries(run.tasks)) {
    tasks[id] = UNFINISHED.includes(String(task.status))
      ? { ...task, status: "pending", failure: null, failure_type: null, failure_reason: null, retry_count: 0 }
      : task;
  }
  return { ...run, tasks };
}

type Step = { admits: boolean; run: () => void };

export interface ScriptedRun {
  readonly runId: string;
  // Resolves with the final state once the last step ran, or with the state
  // as it stood when the run was stopped or aborted.
  finished: Promise<RunState>;
  // The run as it stands.
  state(): RunState;
  // Stops the script where it is; the run stays as it stands.
  stop(): void;
  // Holds or releases the admission of further tasks; false once the script
  // no longer plays.
  setPaused(paused: boolean): boolean;
  // Ends the run: tasks not yet ended fail; false once the script no longer plays.
  abort(): boolean;
}

export interface PlayOptions {
  // Resume: go on from the run's state; retry: reopen its unfinished tasks first.
  mode: "start" | "resume" | "retry";
  now?: () => Date;
  // Every state the run passes through.
  onState?: (state: RunState) => void;
  // While this holds nothing moves: the workers wait on a server that is down.
  stalled?: () => boolean;
}

// Plays the script through `emit`; the first step runs at once, the others
// one tick apart.
export function playScriptedRun(emit: (event: CoreEvent) => void, run: RunState, options: PlayOptions): ScriptedRun {
  const now = options.now ?? (() => new Date());
  let state = options.mode === "start" ? scriptStart(run) : options.mode === "retry" ? reopened(run) : structuredClone(run);
  const runId = state.run_id;
  const stamp = () => now().toISOString();

  const snapshot = (): RunState => structuredClone(state);
  const changed = () => options.onState?.(snapshot());
  const updated = () => {
    state = { ...state, updated_at: stamp() };
    changed();
    const running = Object.values(state.tasks).filter((task) => task.status === "running").length;
    emit(eventRecord("run.updated", { run_id: runId, state: snapshot(), running }));
  };
  const setTask = (id: string, change: Partial<TaskRuntime>) => {
    state = { ...state, tasks: { ...state.tasks, [id]: { ...state.tasks[id], ...change } } };
  };
  const setStatus = (id: string, status: TaskStatus, placement?: Placement) => {
    const before = state.tasks[id];
    const time = stamp();
    let next: TaskRuntime = { ...before, status, branch: status === "pending" ? null : `korvane/task/${id}` };
    if (status === "running" && placement) next = { ...admitted(before, placement, time), status };
    if (status === "retrying") {
      next = {
        ...next,
        wall_seconds: attemptEnded(before, time),
        attempt_started_at: null,
        retry_count: Number(before.retry_count ?? 0) + 1,
        attempt_history: [...(before.attempt_history ?? []), { attempt: Number(before.attempts ?? 1), outcome: "validation_failure" }],
      };
    }
    if (status === "merged") next = merged(next, time);
    setTask(id, next);
    emit(eventRecord("task.status_changed", { run_id: runId, task_id: id, previous: before.status, status, task: structuredClone(state.tasks[id]) }));
    updated();
  };
  const activity = (id: string, kind: string, title: string, detail: string) => {
    setTask(id, { activity: `${title} ${detail}` });
    changed();
    emit(eventRecord("task.activity", { run_id: runId, task_id: id, kind, title, detail }));
  };
  const step = (run: () => void, admits = false): Step => ({ admits, run });

  const steps: Step[] = [];
  if (options.mode === "start") steps.push(step(() => emit(eventRecord("run.started", { run_id: runId, state: snapshot() }))));
  for (const [index, [id, task]] of Object.entries(state.tasks).entries()) {
    const status = String(task.status);
    if (!WAITING.includes(status) && !IN_FLIGHT.includes(status)) continue;
    const placement = index % 2 === 0 ? FAST_PLACEMENT : STRONG_PLACEMENT;
    let tools = toolSteps(task);
    if (WAITING.includes(status)) {
      steps.push(
        step(() => {
          if (state.tasks[id].status === "pending") setStatus(id, "ready");
          setStatus(id, "running", placement);
        }, true),
      );
    } else {
      // A task in flight goes on after the step it was at.
      const at = tools.indexOf(String(task.activity ?? ""));
      tools = at >= 0 ? tools.slice(at + 1) : tools;
    }
    for (const line of tools) {
      const [title, ...rest] = line.split(" ");
      steps.push(step(() => activity(id, "tool", title, rest.join(" "))));
    }
    if (id === RETRIED_TASK && Number(task.retry_count ?? 0) === 0) {
      const again = { instance: String(task.assigned_instance ?? placement.instance), model: String(task.assigned_model ?? placement.model), tier: placement.tier };
      steps.push(step(() => activity(id, "error", "test failed", "1 failing assertion")));
      steps.push(step(() => setStatus(id, "retrying")));
      steps.push(step(() => setStatus(id, "running", task.assigned_instance ? again : placement)));
      steps.push(step(() => activity(id, "tool", "write", "corrected the assertion")));
    }
    for (const next of ["validating", "reviewing", "merged"] as const) steps.push(step(() => setStatus(id, next)));
    if (index === 1) {
      steps.push(
        step(() => {
          const previous = state.target_concurrency;
          const target = Math.min(Math.max(previous + 1, RAISED_TARGET), Number(state.parallel_limit) || RAISED_TARGET);
          state = { ...state, target_concurrency: target };
          emit(eventRecord("controller.target_changed", { run_id: runId, previous, target, reason: TARGET_REASON }));
          updated();
        }),
      );
    }
  }

  let settle: (state: RunState) => void = () => {};
  const finished = new Promise<RunState>((resolve) => {
    settle = resolve;
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let playing = true;
  let paused = false;
  let next = 0;

  const end = (event: "run.completed" | "run.failed") => {
    playing = false;
    clearTimeout(timer);
    timer = undefined;
    emit(eventRecord(event, { run_id: runId, state: snapshot() }));
    settle(snapshot());
  };
  // The run ends with its last step, not a tick later: a board that reads
  // the run ended may start the next run at once, and an end of this one
  // arriving after that would end the new one on the page.
  const finish = () => end(Object.values(state.tasks).every((task) => task.status === "merged") ? "run.completed" : "run.failed");
  const play = () => {
    timer = undefined;
    // A held admission waits; the tasks in flight have already moved on.
    if (!options.stalled?.() && !(paused && steps[next].admits)) {
      steps[next].run();
      next += 1;
    }
    if (next < steps.length) timer = setTimeout(play, STEP_MS);
    else finish();
  };
  if (steps.length > 0) play();
  else finish();

  return {
    runId,
    finished,
    state: snapshot,
    stop() {
      if (!playing) return;
      playing = false;
      clearTimeout(timer);
      timer = undefined;
      settle(snapshot());
    },
    setPaused(value) {
      if (!playing) return false;
      paused = value;
      return true;
    },
    abort() {
      if (!playing) return false;
      const time = stamp();
      for (const [id, task] of Object.entries(state.tasks)) {
        if (!WAITING.includes(String(task.status)) && !IN_FLIGHT.includes(String(task.status))) continue;
        setTask(id, { status: "failed", failure: ABORTED, failure_reason: ABORTED, activity: null, attempt_started_at: null, ended_at: time });
      }
      state = { ...state, updated_at: time };
      changed();
      end("run.failed");
      return true;
    },
  };
}
