// The demo's shared state, which its answers read and change for the page's
// life: the fleet, the inference choice, the preferences, the server switch,
// the recent projects, and every run as it stands with the orchestration
// that plays it.
import { eventRecord, type CoreEvent } from "../lib/coreClient";
import {
  BACKEND_ADDRESSES,
  ROLES,
  SCHEDULERS,
  type CombinationModel,
  type FleetStatus,
  type InferenceConfig,
  type ModelCombination,
  type ModelInstance,
  type Plan,
  type ProjectPreferences,
  type RecentProject,
  type RunState,
} from "../lib/protocol";
import { DEMO_PROJECT_PATH, DEMO_RUN_ID, STRONG_MODEL, demoFleet, demoLiveChecks, demoPlan, measuredCapacity, openedAt, withPools } from "./data";
import { openingRun, previousRun, runOf } from "./history";
import { workerSlots } from "./router";
import { RunEngine, freshRun, playRun, type PlayingRun } from "./run";
import { buildScheduler } from "./scheduler";

export type Payload = Record<string, unknown>;
export type Emit = (event: CoreEvent) => void;
export type InstallStop = (stop: () => void) => void;

export const ENVIRONMENT_CONFIG = "/home/demo/.korvane/korvane.toml";

// A payload's text, trimmed, or none when it is absent or blank.
export const text = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
export const lastPart = (key: string) => key.split("/").pop() ?? key;

// A commit id as git prints one: forty hexadecimal digits, new each time.
export function commitId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(20)), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export class DemoWorld {
  fleet: FleetStatus = demoFleet();
  inference: InferenceConfig = { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: STRONG_MODEL };
  readonly preferences: Required<Omit<ProjectPreferences, "model_combination_id">> = {
    completion_action: "commit",
    auto_start_plans: false,
    stop_models_on_finish: false,
    stop_models_on_stop: false,
  };
  serverRunning = true;
  // The recent projects as the core keeps them: the latest first.
  recent: RecentProject[] = [{ path: DEMO_PROJECT_PATH, opened_at: openedAt() }];
  // Every run by id, as it stands, in the order they were made, and the
  // orchestration of each that has played on the page.
  readonly runs: Map<string, RunState>;
  private readonly engines = new Map<string, RunEngine>();
  private created = 1;
  private playingRun: PlayingRun | null = null;

  constructor() {
    const opening = openingRun().engine;
    this.runs = new Map([previousRun(), opening.snapshot()].map((run) => [run.run_id, run]));
    this.engines.set(DEMO_RUN_ID, opening);
  }

  // ------------------------------------------------------------ fleet

  // A stopped server lists nothing loaded: the core cannot see its models.
  fleetStatus(): FleetStatus {
    return structuredClone(withPools(this.serverRunning ? this.fleet : { ...this.fleet, loaded_instances: [] }));
  }

  setFleet(change: Partial<FleetStatus>): void {
    this.fleet = withPools({ ...this.fleet, ...change });
  }

  combinations(): ModelCombination[] {
    return this.fleet.combinations ?? [];
  }

  findCombination(id: unknown): ModelCombination {
    const found = this.combinations().find((combination) => combination.id === id);
    if (!found) throw new Error(`Unknown model combination: ${String(id ?? "")}`);
    return found;
  }

  loaded(): ModelInstance[] {
    return this.fleet.loaded_instances ?? [];
  }

  // The configured models become `rows`: instances of models the
  // configuration drops are unloaded (their ids returned); models the user
  // loaded outside it stay.
  configure(rows: CombinationModel[]): string[] {
    const keep = new Set(rows.map((row) => row.model));
    const before = new Set((this.fleet.configured_models ?? []).map((row) => row.model));
    const goes = (instance: ModelInstance) => before.has(instance.model_key) && !keep.has(instance.model_key);
    const dropped = this.loaded().filter(goes);
    this.setFleet({
      enabled: rows.length > 0,
      configured_models: structuredClone(rows),
      loaded_instances: this.loaded().filter((instance) => !goes(instance)),
    });
    return dropped.map((instance) => instance.instance_id);
  }

  // The answer of a fleet save: nothing is written and nothing loaded.
  configured(fleet: unknown, unloaded: string[]) {
    return {
      path: ENVIRONMENT_CONFIG,
      backup: null,
      fleet: structuredClone(fleet),
      unloaded,
      opencode_path: null,
      opencode_backup: null,
      loaded: false,
      load_error: null,
      status: this.fleetStatus(),
    };
  }

  // ------------------------------------------------------------ server

  serverStatus() {
    return {
      backend: this.inference.backend,
      base_url: this.inference.base_url,
      reachable: this.serverRunning,
      error: this.serverRunning ? null : "Connection refused",
    };
  }

  // What fails, as the core's client fails, when the server does not answer.
  requireServer(): void {
    if (!this.serverRunning) throw new Error(`Could not connect to ${this.inference.base_url} (connection refused).`);
  }

  health() {
    const models = [...new Set(this.fleetStatus().loaded_instances?.map((instance) => instance.model_key))];
    return {
      reachable: this.serverRunning,
      backend: this.inference.backend,
      error: this.serverRunning ? null : "Connection refused",
      configured_model: this.inference.model,
      loaded_models: models,
      selected_model: models.includes(String(this.inference.model)) ? this.inference.model : (models[0] ?? null),
      ...demoLiveChecks(this.checkFacts()),
    };
  }

  checkFacts() {
    return { backend: this.inference.backend, serverRunning: this.serverRunning, model: this.inference.model ?? null, fleet: this.fleetStatus() };
  }

  projectPreferences(): ProjectPreferences {
    return { ...this.preferences, model_combination_id: null };
  }

  // ------------------------------------------------------------ projects

  // Moves a project to the front of the recent list, as opening one does.
  remember(path: string): void {
    this.recent = [{ path, opened_at: new Date().toISOString() }, ...this.recent.filter((entry) => entry.path !== path)].slice(0, 12);
  }

  forget(path: string): boolean {
    const before = this.recent.length;
    this.recent = this.recent.filter((entry) => entry.path !== path);
    return this.recent.length < before;
  }

  // ------------------------------------------------------------ runs

  runNamed(payload: Payload): RunState {
    const id = text(payload.run_id) ?? "";
    const run = this.runs.get(id);
    if (!run) throw new Error(`Run not found: ${id}`);
    return run;
  }

  // Whether a run plays: the core's registry of live runs is not empty.
  live(): boolean {
    return this.playingRun?.live ?? false;
  }

  // The run that plays the named one, or none: a run nothing plays is not executing.
  playing(payload: Payload): PlayingRun | null {
    return this.playingRun && this.playingRun.runId === text(payload.run_id) ? this.playingRun : null;
  }

  // One run plays at a time: a start or a resume stops any earlier one,
  // which then stands where it stopped. Resolves with the run's last state.
  play(emit: Emit, install: InstallStop, run: RunState, mode: "start" | "resume" | "retry"): Promise<RunState> {
    this.playingRun?.stop();
    const known = this.engines.get(run.run_id);
    const engine = mode === "start" || !known ? new RunEngine(mode === "start" ? freshRun(run) : run, { safeMaximum: this.safeMaximum(run), emit }) : known;
    engine.emit = emit;
    engine.paused = false;
    this.engines.set(run.run_id, engine);
    if (mode === "start") engine.started();
    else emit(eventRecord("run.resuming", { run_id: run.run_id }));
    if (mode === "retry") engine.reopen();
    const playing = playRun(engine, emit, {
      stalled: () => !this.serverRunning,
      onState: (now) => this.runs.set(now.run_id, now),
      epilogue: (state) => this.epilogue(state, emit),
    });
    this.runs.set(run.run_id, engine.snapshot());
    this.playingRun = playing;
    install(() => playing.stop());
    return playing.finished;
  }

  // A run's bound as its scheduler was built: the combination's measured
  // maximum, within its ceiling and its slots.
  private safeMaximum(run: RunState): number {
    if (run.scheduler !== SCHEDULERS.adaptive) return run.target_concurrency;
    return buildScheduler(SCHEDULERS.adaptive, run.starting_concurrency, Number(run.user_ceiling ?? 8), run.parallel_limit, this.capacity()).safeMaximum;
  }

  private capacity() {
    const measured = measuredCapacity(this.fleet);
    return { recommendedStart: measured?.start ?? null, safeMaximum: measured?.safe ?? null };
  }

  // The run epilogue by the project's preference: a fully merged run is
  // squashed onto the branch it started from, and pushed when asked.
  private epilogue(state: RunState, emit: Emit): RunState {
    const action = this.preferences.completion_action;
    if (action === "none") return state;
    const commit = commitId();
    const branch = String(state.source_branch ?? "main");
    const time = new Date().toISOString();
    let next: RunState = { ...state, applied_branch: branch, applied_commit: commit, applied_at: time };
    emit(eventRecord("run.auto_committed", { run_id: state.run_id, applied: true, branch, commit }));
    if (action === "commit_and_push") {
      next = { ...next, pushed_remote: "origin", pushed_branch: branch, pushed_at: time };
      emit(eventRecord("run.auto_pushed", { run_id: state.run_id, remote: "origin", branch, commit }));
    }
    return next;
  }

  // A new run of the plan the page sends, on the loaded instances, with the
  // scheduler it asks for, as run creation makes one.
  createRun(payload: Payload): RunState {
    this.requireServer();
    const plan = (payload.plan ?? demoPlan()) as Plan;
    const instances = this.loaded().filter((instance) => ["ready", "idle", "busy"].includes(String(instance.status ?? "ready")));
    if (!instances.some((instance) => (instance.roles ?? []).includes(ROLES.worker))) {
      throw new Error("fleet mode requires at least one loaded instance configured for the worker role");
    }
    if (!instances.some((instance) => (instance.roles ?? []).includes(ROLES.planner))) {
      throw new Error("fleet mode requires a loaded instance configured for the planner role");
    }
    const ceiling = typeof payload.max_agents === "number" && payload.max_agents > 0 ? Math.trunc(payload.max_agents) : 8;
    const parallel = Math.max(1, workerSlots(instances));
    const scheduler = buildScheduler(payload.mode, payload.concurrency, ceiling, parallel, this.capacity());
    this.created += 1;
    const runId = `${DEMO_RUN_ID}-${this.created}`;
    const now = new Date().toISOString();
    const root = text(payload.root) ?? DEMO_PROJECT_PATH;
    const run = runOf(runId, plan, instances, {
      repository: root,
      scheduler: scheduler.scheduler,
      target_concurrency: scheduler.target,
      starting_concurrency: scheduler.startingConcurrency,
      user_ceiling: ceiling,
      created_at: now,
      updated_at: now,
    });
    this.runs.set(runId, run);
    return structuredClone(run);
  }
}
