// The demo's scripted run: the canned plan played as the core's run events,
// one step per tick of the page's clock, so a viewer sees tasks move through
// the board, one fail and retry, and the controller raise its target.
import { eventRecord, type CoreEvent } from "../lib/coreClient";
import type { RunState, TaskRuntime, TaskStatus } from "../lib/protocol";
import { demoRun, FAST_INSTANCE, FAST_MODEL, STRONG_INSTANCE, STRONG_MODEL } from "./data";

export const STEP_MS = 420;
export const TARGET_REASON = "Queue depth fell and headroom is available.";
export const RAISED_TARGET = 3;

// The agent's steps per task, each "<tool> <detail>".
const TOOL_STEPS: Record<string, string[]> = {
  foundation: ["read package.json", "write src/schema.ts", "bash npm test"],
  "auth-api": ["read src/schema.ts", "write src/auth.ts", "bash npm test"],
  appointments: ["read src/schema.ts", "write src/appointments.ts", "bash npm test"],
  "login-ui": ["read src/auth.ts", "write web/Login.tsx", "bash npm test"],
  docs: ["read src/appointments.ts", "write README.md"],
};
const RETRIED_TASK = "auth-api";

// The run as the script starts it: every task waiting, the first one ready,
// the controller at 1.
export function scriptStart(): RunState {
  const run = demoRun();
  const ids = Object.keys(run.tasks);
  const tasks: Record<string, TaskRuntime> = {};
  for (const [index, id] of ids.entries()) {
    const status: TaskStatus = index === 0 ? "ready" : "pending";
    tasks[id] = {
      ...run.tasks[id],
      status,
      branch: status === "pending" ? null : `korvane/task/${id}`,
      attempts: 0,
      started_at: null,
      attempt_started_at: null,
      ended_at: null,
      activity: null,
      summary: null,
      validation_passed: null,
      assigned_instance: null,
      assigned_model: null,
      assigned_tier: null,
      wall_seconds: null,
    };
  }
  return { ...run, tasks, target_concurrency: 1 };
}

type Step = () => void;

export interface ScriptedRun {
  // Resolves with the final state once the last step ran, or with the state
  // as it stood when the run was stopped.
  finished: Promise<RunState>;
  stop(): void;
}

// Plays the script through `emit`; the first step runs at once, the others
// one tick apart.
export function playScriptedRun(emit: (event: CoreEvent) => void, now: () => Date = () => new Date()): ScriptedRun {
  let state = scriptStart();
  const runId = state.run_id;
  const stamp = () => now().toISOString();

  const snapshot = (): RunState => structuredClone(state);
  const updated = () => {
    state = { ...state, updated_at: stamp() };
    const running = Object.values(state.tasks).filter((task) => task.status === "running").length;
    emit(eventRecord("run.updated", { run_id: runId, state: snapshot(), running }));
  };
  const setTask = (id: string, change: Partial<TaskRuntime>) => {
    state = { ...state, tasks: { ...state.tasks, [id]: { ...state.tasks[id], ...change } } };
  };
  const setStatus = (id: string, status: TaskStatus, placement?: { instance: string; model: string; tier: "fast" | "strong" }) => {
    const before = state.tasks[id];
    const time = stamp();
    const change: Partial<TaskRuntime> = { status, branch: status === "pending" ? null : `korvane/task/${id}` };
    if (placement) Object.assign(change, { assigned_instance: placement.instance, assigned_model: placement.model, assigned_tier: placement.tier });
    if (status === "running") {
      Object.assign(change, { attempts: Number(before.attempts ?? 0) + 1, attempt_started_at: time, started_at: before.started_at ?? time });
    }
    if (status === "merged") {
      const began = Date.parse(String(before.started_at ?? time));
      Object.assign(change, {
        ended_at: time,
        summary: "Implemented and validated.",
        activity: null,
        attempt_started_at: null,
        validation_passed: true,
        wall_seconds: Math.max(0, (Date.parse(time) - began) / 1000),
      });
    }
    setTask(id, change);
    emit(eventRecord("task.status_changed", { run_id: runId, task_id: id, previous: before.status, status, task: structuredClone(state.tasks[id]) }));
    updated();
  };
  const activity = (id: string, kind: string, title: string, detail: string) => {
    setTask(id, { activity: `${title} ${detail}` });
    emit(eventRecord("task.activity", { run_id: runId, task_id: id, kind, title, detail }));
  };

  const steps: Step[] = [() => emit(eventRecord("run.started", { run_id: runId, state: snapshot() }))];
  for (const [index, id] of Object.keys(state.tasks).entries()) {
    const placement =
      index % 2 === 0
        ? { instance: FAST_INSTANCE, model: FAST_MODEL, tier: "fast" as const }
        : { instance: STRONG_INSTANCE, model: STRONG_MODEL, tier: "strong" as const };
    steps.push(() => {
      if (state.tasks[id].status === "pending") setStatus(id, "ready");
      setStatus(id, "running", placement);
    });
    for (const line of TOOL_STEPS[id] ?? []) {
      const [title, ...rest] = line.split(" ");
      steps.push(() => activity(id, "tool", title, rest.join(" ")));
    }
    if (id === RETRIED_TASK) {
      steps.push(() => activity(id, "error", "test failed", "1 failing assertion"));
      steps.push(() => setStatus(id, "retrying"));
      steps.push(() => setStatus(id, "running", placement));
      steps.push(() => activity(id, "tool", "write", "corrected the assertion"));
    }
    for (const status of ["validating", "reviewing", "merged"] as const) steps.push(() => setStatus(id, status));
    if (index === 1) {
      steps.push(() => {
        const previous = state.target_concurrency;
        state = { ...state, target_concurrency: RAISED_TARGET };
        emit(eventRecord("controller.target_changed", { run_id: runId, previous, target: RAISED_TARGET, reason: TARGET_REASON }));
        updated();
      });
    }
  }
  // The run ends with its last merge, not a step later: a board that reads
  // "All work merged" may start the next run at once, and a completion of
  // this one arriving after that would end the new one on the page.
  const lastMerge = steps.pop()!;
  steps.push(() => {
    lastMerge();
    emit(eventRecord("run.completed", { run_id: runId, state: snapshot() }));
  });

  let settle: (state: RunState) => void = () => {};
  const finished = new Promise<RunState>((resolve) => {
    settle = resolve;
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let next = 0;
  const play = () => {
    timer = undefined;
    steps[next]();
    next += 1;
    if (next < steps.length) timer = setTimeout(play, STEP_MS);
    else settle(snapshot());
  };
  play();
  return {
    finished,
    stop() {
      if (timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      settle(snapshot());
    },
  };
}
