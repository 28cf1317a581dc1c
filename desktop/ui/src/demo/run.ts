// The demo's runs, played as the core's orchestrator plays one: each turn
// the tasks in flight take their next step (an agent's tool, validation,
// review, the merge), the tasks whose dependencies have merged become ready,
// and ready tasks are admitted as far as the scheduler's target and the
// router's free instances allow, so independent tasks work side by side.
// One turn every `STEP_MS`, slow enough for a person to follow a run of a
// minute or two; a test moves the page's clock instead of waiting.
import { eventRecord, type CoreEvent } from "../lib/coreClient";
import { ACTIVE_STATUSES, SCHEDULERS, STATUS_GROUPS, type ModelInstance, type RunState, type TaskRuntime, type TaskStatus } from "../lib/protocol";
import { UNFINISHED_STATUSES } from "../state/work/runFacts";
import { assignmentCounts, route, type Placement } from "./router";
import { AdaptiveController, type Decision } from "./scheduler";

export const STEP_MS = 4_000;
export const ABORTED = "run aborted by user";
export const SUMMARY = "Implemented and validated.";
export const REVIEW_REASON = "Meets the acceptance criteria; the focused tests cover the change.";
// The task whose first attempt fails validation and is retried.
export const RETRIED_TASK = "auth-api";
export const FAILED_VALIDATION = "1 failed, 7 passed in 0.58s";
const VALIDATION_COMMAND = ["npm", "test"];

type Activity = { kind: string; title: string; detail: string };
type RoadStep = { status: TaskStatus } | { activity: Activity };

// The agent's steps per task, each "<tool> <detail>"; a task of an edited
// plan reads and writes the files its plan names.
const TOOL_STEPS: Record<string, string[]> = {
  foundation: ["read package.json", "write src/schema.ts", "bash npm test"],
  "auth-api": ["read src/schema.ts", "write src/auth.ts", "write test/auth.test.ts", "bash npm test"],
  appointments: ["read src/schema.ts", "write src/appointments.ts", "bash npm test"],
  "login-ui": ["read src/auth.ts", "write web/Login.tsx", "bash npm test"],
  docs: ["read src/appointments.ts", "write README.md"],
};

const tool = (line: string): RoadStep => {
  const [title, ...rest] = line.split(" ");
  return { activity: { kind: "tool", title, detail: rest.join(" ") } };
};

function toolSteps(task: TaskRuntime): string[] {
  const known = TOOL_STEPS[task.spec.id];
  if (known) return known;
  const file = task.spec.files_hint?.[0] ?? "README.md";
  return [`read ${file}`, `write ${file}`, "bash npm test"];
}

// A task's road from its admission to its merge. The retried task's first
// attempt ends in a failed validation and the pipeline's retry in the same slot.
function roadOf(task: TaskRuntime): RoadStep[] {
  const steps = toolSteps(task).map(tool);
  if (task.spec.id === RETRIED_TASK && (task.attempt_history ?? []).length === 0) {
    steps.push(
      { activity: { kind: "error", title: "test failed", detail: "1 failing assertion" } },
      { status: "validating" },
      { status: "retrying" },
      { status: "running" },
      { activity: { kind: "tool", title: "write", detail: "corrected the assertion" } },
      tool("bash npm test"),
    );
  }
  return [...steps, { status: "validating" }, { status: "reviewing" }, { status: "merged" }];
}

// How many tests the project's suite runs once the task's change is in.
const SUITE: Record<string, number> = { foundation: 3, "auth-api": 8, appointments: 11, "login-ui": 14, docs: 11 };
export const passedValidation = (task: TaskRuntime) => {
  const tests = SUITE[task.spec.id] ?? 1;
  return `${tests} passed in ${(0.3 + tests * 0.03).toFixed(2)}s`;
};

const IN_FLIGHT = ACTIVE_STATUSES;
const WAITING: readonly string[] = STATUS_GROUPS.waiting;
const seconds = (from: unknown, to: Date) => {
  const start = Date.parse(String(from ?? ""));
  return Number.isFinite(start) ? Math.max(0, (to.getTime() - start) / 1000) : null;
};

// The run as run creation leaves it: no task admitted yet, those without
// dependencies ready.
export function freshRun(run: RunState): RunState {
  const tasks: Record<string, TaskRuntime> = {};
  for (const [id, task] of Object.entries(run.tasks)) {
    tasks[id] = { ...waitingTask(task), status: (task.spec.depends_on ?? []).length === 0 ? "ready" : "pending" };
  }
  return { ...run, tasks, applied_branch: null, applied_commit: null, applied_at: null, pushed_remote: null, pushed_branch: null, pushed_at: null };
}

export function waitingTask(task: TaskRuntime): TaskRuntime {
  return {
    spec: task.spec,
    status: "pending",
    branch: null,
    worktree: null,
    attempts: 0,
    started_at: null,
    attempt_started_at: null,
    ended_at: null,
    validation_exit_code: null,
    validation_passed: null,
    validation_detail: null,
    validation_command: [],
    activity: null,
    summary: null,
    failure: null,
    failure_type: null,
    failure_reason: null,
    retry_count: 0,
    assigned_tier: null,
    assigned_model: null,
    assigned_instance: null,
    routing_reason: null,
    reviewer_instance: null,
    review_approved: null,
    reviewer_reason: null,
    attempt_history: [],
    wall_seconds: null,
  };
}

export interface EngineOptions {
  safeMaximum: number;
  emit: (event: CoreEvent) => void;
}

// One run's orchestration, turn by turn, on the times it is given.
export class RunEngine {
  state: RunState;
  paused = false;
  private readonly controller: AdaptiveController | null;
  // Each task in flight: its road and how far along it is.
  private readonly roads = new Map<string, { steps: RoadStep[]; at: number }>();
  // Where its events go: the page's handlers while it plays there.
  emit: (event: CoreEvent) => void;

  constructor(state: RunState, options: EngineOptions) {
    this.state = structuredClone(state);
    this.emit = options.emit;
    this.controller = state.scheduler === SCHEDULERS.adaptive ? new AdaptiveController(options.safeMaximum) : null;
  }

  get runId(): string {
    return this.state.run_id;
  }

  // Every task has ended and nothing is in flight.
  get over(): boolean {
    const tasks = Object.values(this.state.tasks);
    return tasks.every((task) => !WAITING.includes(String(task.status)) && !IN_FLIGHT.includes(String(task.status)));
  }

  get allMerged(): boolean {
    const tasks = Object.values(this.state.tasks);
    return tasks.length > 0 && tasks.every((task) => task.status === "merged");
  }

  snapshot(): RunState {
    return structuredClone(this.state);
  }

  started(): void {
    this.emit(eventRecord("run.started", { run_id: this.runId, state: this.snapshot() }));
  }

  // A retry's reopening: the unfinished tasks wait again with a fresh budget.
  reopen(): void {
    for (const [id, task] of Object.entries(this.state.tasks)) {
      if (!UNFINISHED_STATUSES.includes(String(task.status))) continue;
      this.setTask(id, { status: "pending", failure: null, failure_type: null, failure_reason: null, retry_count: 0, ended_at: null });
      this.roads.delete(id);
    }
  }

  // One turn of the loop at `now`.
  turn(now: Date): void {
    for (const id of [...this.roads.keys()]) this.advance(id, now);
    this.refreshReadiness(now);
    this.admit(now);
    this.observe(now);
  }

  // Overrides the target as a decision the controller made earlier.
  decide(decision: Decision, now: Date): void {
    this.state = { ...this.state, target_concurrency: decision.target };
    const record = { timestamp: now.toISOString(), old_target: decision.previous, new_target: decision.target, reason: decision.reason, signals: {} };
    this.emit(eventRecord("controller.target_changed", { run_id: this.runId, ...decision, decision: record }));
    this.updated(now);
  }

  // The core's abort: what waits fails, what runs is cancelled and fails,
  // what had ended keeps its status.
  abort(now: Date): void {
    const time = now.toISOString();
    for (const [id, task] of Object.entries(this.state.tasks)) {
      const status = String(task.status);
      if (!WAITING.includes(status) && !IN_FLIGHT.includes(status)) continue;
      this.setTask(id, {
        status: "failed",
        failure: ABORTED,
        failure_reason: ABORTED,
        wall_seconds: IN_FLIGHT.includes(status) ? seconds(task.started_at, now) : task.wall_seconds,
        attempt_started_at: null,
        ended_at: time,
      });
      this.roads.delete(id);
    }
    this.state = { ...this.state, updated_at: time };
  }

  // The instances the run was made with, as the router sees them.
  private instances(): ModelInstance[] {
    return this.state.fleet_topology?.instances ?? [];
  }

  private setTask(id: string, change: Partial<TaskRuntime>): void {
    this.state = { ...this.state, tasks: { ...this.state.tasks, [id]: { ...this.state.tasks[id], ...change } } };
  }

  private updated(now: Date): void {
    this.state = { ...this.state, updated_at: now.toISOString() };
    const running = Object.values(this.state.tasks).filter((task) => IN_FLIGHT.includes(String(task.status))).length;
    this.emit(eventRecord("run.updated", { run_id: this.runId, state: this.snapshot(), running }));
  }

  private setStatus(id: string, status: TaskStatus, now: Date, change: Partial<TaskRuntime> = {}): void {
    const previous = this.state.tasks[id].status;
    this.setTask(id, { ...change, status });
    this.emit(eventRecord("task.status_changed", { run_id: this.runId, task_id: id, previous, status, task: structuredClone(this.state.tasks[id]) }));
    this.updated(now);
  }

  private worktree(id: string, attempt: number): string {
    return `${this.state.repository}/.korvane/worktrees/${this.runId}/${id}-a${attempt}`;
  }

  private advance(id: string, now: Date): void {
    const road = this.roads.get(id)!;
    const step = road.steps[road.at];
    road.at += 1;
    if ("activity" in step) {
      const { kind, title, detail } = step.activity;
      this.setTask(id, { activity: `${title} ${detail}` });
      this.emit(eventRecord("task.activity", { run_id: this.runId, task_id: id, kind, title, detail }));
      this.updated(now);
      return;
    }
    const task = this.state.tasks[id];
    const time = now.toISOString();
    const spent = { wall_seconds: seconds(task.started_at, now) };
    const attempt = Number(task.attempts ?? 1);
    switch (step.status) {
      case "validating":
        return this.setStatus(id, "validating", now, spent);
      case "retrying": {
        const failure = `Validation failure: ${FAILED_VALIDATION}. retry 1/1 allowed for validation_failure; total retry 1/3.`;
        return this.setStatus(id, "retrying", now, {
          ...spent,
          attempts: attempt + 1,
          attempt_started_at: null,
          worktree: null,
          validation_passed: false,
          validation_exit_code: 1,
          validation_command: VALIDATION_COMMAND,
          validation_detail: FAILED_VALIDATION,
          failure_type: "validation_failure",
          failure_reason: FAILED_VALIDATION,
          failure,
          retry_count: Number(task.retry_count ?? 0) + 1,
          attempt_history: [...(task.attempt_history ?? []), { attempt, outcome: FAILED_VALIDATION }],
        });
      }
      case "running":
        return this.setStatus(id, "running", now, { ...spent, attempt_started_at: time, worktree: this.worktree(id, attempt) });
      case "reviewing": {
        const detail = passedValidation(task);
        return this.setStatus(id, "reviewing", now, {
          ...spent,
          validation_passed: true,
          validation_exit_code: 0,
          validation_command: VALIDATION_COMMAND,
          validation_detail: detail,
          attempt_history: [...(task.attempt_history ?? []), { attempt, outcome: detail }],
        });
      }
      default:
        this.roads.delete(id);
        return this.setStatus(id, "merged", now, {
          ...spent,
          ended_at: time,
          attempt_started_at: null,
          worktree: null,
          activity: null,
          summary: SUMMARY,
          failure: null,
          failure_type: null,
          failure_reason: null,
          reviewer_instance: this.state.reviewer_model ?? null,
          review_approved: true,
          reviewer_reason: REVIEW_REASON,
        });
    }
  }

  // The core's readiness rule: a task whose dependencies have all merged is
  // ready, one with a failed dependency is blocked, the others wait.
  private refreshReadiness(now: Date): void {
    const tasks = this.state.tasks;
    const merged = new Set(Object.keys(tasks).filter((id) => tasks[id].status === "merged"));
    const failed = new Set(Object.keys(tasks).filter((id) => ["failed", "needs_manual_resolution"].includes(String(tasks[id].status))));
    for (const [id, task] of Object.entries(this.state.tasks)) {
      const status = String(task.status);
      if (!["pending", "ready", "blocked"].includes(status)) continue;
      const dependencies = task.spec.depends_on ?? [];
      const blocking = dependencies.filter((dependency) => failed.has(dependency) || this.state.tasks[dependency]?.status === "blocked");
      if (blocking.length > 0) {
        const reason = `blocked by failed dependencies: ${blocking.map((dependency) => `${dependency} (${this.state.tasks[dependency].failure_type ?? this.state.tasks[dependency].status})`).join(", ")}`;
        if (status !== "blocked" || task.failure_reason !== reason) {
          this.setStatus(id, "blocked", now, {
            failure_type: "dependency_problem",
            failure_reason: reason,
            failure: `Dependency problem: ${reason}. Automatic retry is disabled because the prerequisite must succeed first.`,
          });
        }
        continue;
      }
      const next = dependencies.every((dependency) => merged.has(dependency) || !(dependency in tasks)) ? "ready" : "pending";
      if (next !== status) this.setStatus(id, next, now);
    }
  }

  // As many ready tasks as the target leaves room for, in plan order, each
  // on the instance the router picks; one the router cannot place waits,
  // and its share is not handed to a later task.
  private admit(now: Date): void {
    if (this.paused) return;
    const tasks = Object.values(this.state.tasks);
    const running = tasks.filter((task) => IN_FLIGHT.includes(String(task.status))).length;
    const ready = Object.entries(this.state.tasks).filter(([, task]) => task.status === "ready");
    const ceiling = Math.min(this.state.target_concurrency, Number(this.state.user_ceiling ?? Infinity), this.state.parallel_limit);
    const count = Math.min(ready.length, Math.max(0, ceiling - running));
    for (const [id, task] of ready.slice(0, count)) {
      const placement = route(task.spec, this.instances(), assignmentCounts(Object.values(this.state.tasks)));
      if (placement) this.place(id, placement, now);
    }
  }

  private place(id: string, placement: Placement, now: Date): void {
    const task = this.state.tasks[id];
    const attempt = Number(task.attempts ?? 0) + 1;
    const time = now.toISOString();
    this.roads.set(id, { steps: roadOf(task), at: 0 });
    this.setStatus(id, "running", now, {
      branch: `korvane/task/${id}`,
      worktree: this.worktree(id, attempt),
      assigned_instance: placement.instance,
      assigned_model: placement.model,
      assigned_tier: placement.tier,
      routing_reason: placement.reason,
      attempts: attempt,
      started_at: task.started_at ?? time,
      attempt_started_at: time,
      wall_seconds: seconds(task.started_at, now),
    });
  }

  private observe(now: Date): void {
    if (!this.controller) return;
    const ready = Object.values(this.state.tasks).filter((task) => task.status === "ready").length;
    const decision = this.controller.observe(this.state.target_concurrency, ready, now.getTime());
    if (decision) this.decide(decision, now);
  }
}

export interface PlayingRun {
  readonly runId: string;
  // Whether it still plays: the run has not ended and was not stopped.
  readonly live: boolean;
  // Resolves with the final state once the run ended, or with the state as
  // it stood when it was stopped.
  finished: Promise<RunState>;
  // Stops playing where it is; the run stays as it stands.
  stop(): void;
  // Holds or releases the admission of further tasks; false once it no longer plays.
  setPaused(paused: boolean): boolean;
  // Ends the run as the core's abort does; false once it no longer plays.
  abort(): boolean;
}

export interface PlayOptions {
  // While this holds nothing moves: the workers wait on a server that is down.
  stalled?: () => boolean;
  // Every state the run passes through.
  onState?: (state: RunState) => void;
  // The run epilogue of a run whose every task merged, before its end is told.
  epilogue?: (state: RunState) => RunState;
}

// Plays `engine` on the page's clock: the first turn at once, then one every
// `STEP_MS`, until the run is over or stopped.
export function playRun(engine: RunEngine, emit: (event: CoreEvent) => void, options: PlayOptions = {}): PlayingRun {
  let settle: (state: RunState) => void = () => {};
  const finished = new Promise<RunState>((resolve) => {
    settle = resolve;
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  let playing = true;
  const changed = () => options.onState?.(engine.snapshot());

  const end = () => {
    playing = false;
    clearTimeout(timer);
    timer = undefined;
    const all = engine.allMerged;
    if (all && options.epilogue) engine.state = options.epilogue(engine.snapshot());
    changed();
    emit(eventRecord(all ? "run.completed" : "run.failed", { run_id: engine.runId, state: engine.snapshot() }));
    settle(engine.snapshot());
  };
  // The run ends with its last turn, not a tick later: a board that reads
  // the run ended may start the next run at once, and an end of this one
  // arriving after that would end the new one on the page.
  const play = () => {
    timer = undefined;
    if (!options.stalled?.()) {
      engine.turn(new Date());
      changed();
    }
    if (engine.over) end();
    else timer = setTimeout(play, STEP_MS);
  };
  play();

  return {
    runId: engine.runId,
    get live() {
      return playing;
    },
    finished,
    stop() {
      if (!playing) return;
      playing = false;
      clearTimeout(timer);
      timer = undefined;
      settle(engine.snapshot());
    },
    setPaused(value) {
      if (!playing) return false;
      engine.paused = value;
      return true;
    },
    abort() {
      if (!playing) return false;
      engine.abort(new Date());
      end();
      return true;
    },
  };
}
