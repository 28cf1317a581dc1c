// The demo's shared state, which its answers read and change for the page's
// life: the fleet, the inference choice, the preferences, the server switch,
// and every run as it stands with the script that plays one.
import type { CoreEvent } from "../lib/coreClient";
import {
  BACKEND_ADDRESSES,
  type CombinationModel,
  type FleetStatus,
  type InferenceConfig,
  type ModelCombination,
  type ModelInstance,
  type Plan,
  type ProjectPreferences,
  type RunState,
} from "../lib/protocol";
import { DEMO_RUN_ID, STRONG_MODEL, demoFleet, demoPlan, demoRun, previousRun, runtimeOf, withPools } from "./data";
import { playScriptedRun, scriptStart, type ScriptedRun } from "./run";

export type Payload = Record<string, unknown>;
export type Emit = (event: CoreEvent) => void;
export type InstallStop = (stop: () => void) => void;

export const ENVIRONMENT_CONFIG = "/home/demo/.korvane/korvane.toml";

// A payload's text, trimmed, or none when it is absent or blank.
export const text = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
export const lastPart = (key: string) => key.split("/").pop() ?? key;

// The scheduler a run is made with, as the core reads the mode: serial is
// fixed at one.
function schedulerOf(mode: unknown): { scheduler: string; concurrency: number | null } {
  if (mode === "serial") return { scheduler: "fixed", concurrency: 1 };
  return { scheduler: mode === "fixed" || mode === "naive" ? mode : "adaptive", concurrency: null };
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
  // Every run by id, as it stands, in the order they were made.
  readonly runs = new Map<string, RunState>([previousRun(), demoRun()].map((run) => [run.run_id, run]));
  private created = 1;
  private script: ScriptedRun | null = null;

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

  health() {
    const models = [...new Set(this.loaded().map((instance) => instance.model_key))];
    return {
      reachable: this.serverRunning,
      backend: this.inference.backend,
      error: this.serverRunning ? null : "Connection refused",
      configured_model: this.inference.model,
      loaded_models: models,
      selected_model: models.includes(String(this.inference.model)) ? this.inference.model : (models[0] ?? null),
    };
  }

  projectPreferences(): ProjectPreferences {
    return { ...this.preferences, model_combination_id: null };
  }

  // ------------------------------------------------------------ runs

  runNamed(payload: Payload): RunState {
    const id = text(payload.run_id) ?? "";
    const run = this.runs.get(id);
    if (!run) throw new Error(`Run not found: ${id}`);
    return run;
  }

  // The script playing the named run, or none: a run no script plays is not executing.
  playing(payload: Payload): ScriptedRun | null {
    return this.script && this.script.runId === text(payload.run_id) ? this.script : null;
  }

  // One run plays at a time: a start or a resume stops any earlier one,
  // which then stands where it stopped. Resolves with the run's last state.
  play(emit: Emit, install: InstallStop, run: RunState, mode: "start" | "resume" | "retry"): Promise<RunState> {
    this.script?.stop();
    const script = playScriptedRun(emit, run, {
      mode,
      onState: (now) => this.runs.set(now.run_id, now),
      stalled: () => !this.serverRunning,
    });
    this.runs.set(run.run_id, script.state());
    this.script = script;
    install(() => script.stop());
    return script.finished;
  }

  // A new run of the plan the page sends, with its scheduler and start.
  createRun(payload: Payload): RunState {
    const plan = (payload.plan ?? demoPlan()) as Plan;
    this.created += 1;
    const runId = `${DEMO_RUN_ID}-${this.created}`;
    const { scheduler, concurrency } = schedulerOf(payload.mode);
    const now = new Date().toISOString();
    const run = scriptStart({
      ...demoRun(),
      run_id: runId,
      goal: plan.goal,
      integration_branch: `korvane/integration/${runId}`,
      scheduler,
      user_ceiling: typeof payload.max_agents === "number" ? payload.max_agents : 8,
      starting_concurrency: concurrency ?? (typeof payload.concurrency === "number" ? payload.concurrency : null),
      created_at: now,
      updated_at: now,
      tasks: Object.fromEntries(plan.tasks.map((spec) => [spec.id, runtimeOf(spec, "pending")])),
    });
    this.runs.set(run.run_id, run);
    return structuredClone(run);
  }
}
