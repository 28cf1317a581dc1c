// `DemoCore`: the core's stand-in inside the page in demo mode. It answers
// every command the page sends from the canned world and a little state of
// its own (fleet, inference choice, preferences, server switch, the runs and
// where each stands), plays the scripted run when a run starts or resumes,
// and touches no file and starts no process. What it cannot do without a
// server it declines, with a word the page shows beside the control.
import { eventRecord, type CoreEvent, type DemoCore } from "../lib/coreClient";
import {
  BACKEND_ADDRESSES,
  BACKEND_NAMES,
  type BackendId,
  type CombinationModel,
  type FleetStatus,
  type InferenceConfig,
  type ModelCombination,
  type ModelInstance,
  type Plan,
  type ProjectPreferences,
  type RunState,
} from "../lib/protocol";
import { VERSION } from "../version";
import {
  AGENT_CONTEXT,
  DEMO_BACKEND_MODELS,
  DEMO_PROJECT_PATH,
  DEMO_RUN_ID,
  STRONG_MODEL,
  demoChecks,
  demoFleet,
  demoInstance,
  demoPlan,
  demoProject,
  demoRun,
  downloadedModel,
  openedAt,
  pastRuns,
  previousRun,
  runtimeOf,
  withPools,
  type FleetModelRow,
} from "./data";
import { playScriptedRun, scriptStart, type ScriptedRun } from "./run";

export const ANSWER_DELAY_MS = 120;
export const DOWNLOAD_PROGRESS_TEXT = "Downloading model files…";
const GB = 1_000_000_000;
const ENVIRONMENT_CONFIG = "/home/demo/.korvane/korvane.toml";

export function notImplemented(command: string): Error {
  return new Error(`Demo command not implemented: ${command}`);
}

// The commands the demo does not serve although the page has controls for
// them, each with the word the page shows on its disabled control.
export const DEMO_DECLINES: Readonly<Record<string, string>> = {
  "calibration.start": "Not in the demo: measuring needs a running inference server.",
};

type Payload = Record<string, unknown>;
type Emit = (event: CoreEvent) => void;

interface DemoState {
  fleet: FleetStatus;
  inference: InferenceConfig;
  preferences: Required<Omit<ProjectPreferences, "model_combination_id">>;
  serverRunning: boolean;
  // Every run by id, as it stands, in the order they were made.
  runs: Map<string, RunState>;
  created: number;
  script: ScriptedRun | null;
}

function initialDemoState(): DemoState {
  return {
    fleet: demoFleet(),
    inference: { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: STRONG_MODEL },
    preferences: { completion_action: "commit", auto_start_plans: false, stop_models_on_finish: false, stop_models_on_stop: false },
    serverRunning: true,
    runs: new Map([previousRun(), demoRun()].map((run) => [run.run_id, run])),
    created: 1,
    script: null,
  };
}

// A commit id as git prints one: forty hexadecimal digits, new for each apply.
function commitId(): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(20)), (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// The scheduler a run is made with, as the core reads the mode: serial is
// fixed at one.
function schedulerOf(mode: unknown): { scheduler: string; concurrency: number | null } {
  if (mode === "serial") return { scheduler: "fixed", concurrency: 1 };
  return { scheduler: mode === "fixed" || mode === "naive" ? mode : "adaptive", concurrency: null };
}

const text = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value.trim() : null);
const lastPart = (key: string) => key.split("/").pop() ?? key;
const PREFERENCE_KEYS = ["completion_action", "auto_start_plans", "stop_models_on_finish", "stop_models_on_stop"] as const;

function smokeResult(backend: string) {
  const name = BACKEND_NAMES[backend] ?? "LM Studio";
  const step = (stepName: string, detail: string, layer: string) => ({ name: stepName, success: true, detail, layer, remedy: null });
  return {
    success: true,
    steps: [
      step("Git executable", "git version 2.39.5", "Git"),
      step(`${name} server`, `${BACKEND_ADDRESSES[backend] ?? BACKEND_ADDRESSES.lmstudio} answers`, name),
      step("Direct model inference", "The model answered in 1.8 s", "Model"),
      step("OpenCode model catalog", "korvane models are listed", "OpenCode"),
      step("Final test suite", "4 passed", "Korvane"),
    ],
    duration_seconds: 34.2,
    artifact_directory: null,
    worker_retries: 0,
  };
}

function diagnosticSnapshot(inference: InferenceConfig, running: boolean) {
  return {
    operating_system: "Linux 6.1.0",
    architecture: "x86_64",
    runtime_version: VERSION,
    runtime_ready: true,
    git_executable: "/usr/bin/git",
    git_version: "git version 2.39.5",
    opencode_executable: "/usr/local/bin/opencode",
    opencode_version: "1.19.5",
    lms_executable: inference.backend === "lmstudio" ? "/home/demo/.lmstudio/bin/lms" : null,
    lms_version: inference.backend === "lmstudio" ? "0.3.31" : null,
    lmstudio_desktop: null,
    server_reachable: running,
    server_error: running ? null : "Connection refused",
    native_api_usable: running,
    openai_api_usable: running,
    backend_kind: inference.backend,
    backend_display_name: BACKEND_NAMES[inference.backend] ?? "LM Studio",
    backend_executable: null,
    backend_version: null,
    models: [],
    selected_model: null,
  };
}

// A fresh demo core; its state lives as long as the function does (the page's life).
export function createDemoCore(delayMs: number = ANSWER_DELAY_MS): DemoCore {
  const state = initialDemoState();

  // A stopped server lists nothing loaded: the core cannot see its models.
  const fleetStatus = (): FleetStatus =>
    structuredClone(withPools(state.serverRunning ? state.fleet : { ...state.fleet, loaded_instances: [] }));
  const setFleet = (change: Partial<FleetStatus>) => {
    state.fleet = withPools({ ...state.fleet, ...change });
  };
  const combinations = (): ModelCombination[] => state.fleet.combinations ?? [];
  const findCombination = (id: unknown): ModelCombination => {
    const found = combinations().find((combination) => combination.id === id);
    if (!found) throw new Error(`Unknown model combination: ${String(id ?? "")}`);
    return found;
  };
  const loaded = (): ModelInstance[] => state.fleet.loaded_instances ?? [];
  const serverStatus = () => ({
    backend: state.inference.backend,
    base_url: state.inference.base_url,
    reachable: state.serverRunning,
    error: state.serverRunning ? null : "Connection refused",
  });
  const health = () => {
    const models = [...new Set(loaded().map((instance) => instance.model_key))];
    return {
      reachable: state.serverRunning,
      backend: state.inference.backend,
      error: state.serverRunning ? null : "Connection refused",
      configured_model: state.inference.model,
      loaded_models: models,
      selected_model: models.includes(String(state.inference.model)) ? state.inference.model : (models[0] ?? null),
    };
  };
  const preferences = (): ProjectPreferences => ({ ...state.preferences, model_combination_id: null });

  // Instances of models the configuration drops are unloaded; models the
  // user loaded outside it stay.
  const configure = (rows: CombinationModel[]) => {
    const keep = new Set(rows.map((row) => row.model));
    const before = new Set((state.fleet.configured_models ?? []).map((row) => row.model));
    const goes = (instance: ModelInstance) => before.has(instance.model_key) && !keep.has(instance.model_key);
    const dropped = loaded().filter(goes);
    setFleet({
      enabled: rows.length > 0,
      configured_models: structuredClone(rows),
      loaded_instances: loaded().filter((instance) => !goes(instance)),
    });
    return dropped.map((instance) => instance.instance_id);
  };

  // The answer of a fleet save: nothing is written and nothing loaded.
  const configured = (fleet: unknown, unloaded: string[]) => ({
    path: ENVIRONMENT_CONFIG,
    backup: null,
    fleet: structuredClone(fleet),
    unloaded,
    opencode_path: null,
    opencode_backup: null,
    loaded: false,
    load_error: null,
    status: fleetStatus(),
  });

  const runNamed = (payload: Payload): RunState => {
    const id = text(payload.run_id) ?? "";
    const run = state.runs.get(id);
    if (!run) throw new Error(`Run not found: ${id}`);
    return run;
  };
  const playing = (payload: Payload): ScriptedRun | null =>
    state.script && state.script.runId === text(payload.run_id) ? state.script : null;

  // One run plays at a time: a start or a resume stops any earlier one,
  // which then stands where it stopped.
  const play = (emit: Emit, install: (stop: () => void) => void, run: RunState, mode: "start" | "resume" | "retry") => {
    state.script?.stop();
    const script = playScriptedRun(emit, run, {
      mode,
      onState: (now) => state.runs.set(now.run_id, now),
      stalled: () => !state.serverRunning,
    });
    state.runs.set(run.run_id, script.state());
    state.script = script;
    install(() => script.stop());
    return script.finished;
  };

  // A new run of the plan the page sends, with its scheduler and start.
  const createRun = (payload: Payload): RunState => {
    const plan = (payload.plan ?? demoPlan()) as Plan;
    state.created += 1;
    const runId = `${DEMO_RUN_ID}-${state.created}`;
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
    state.runs.set(run.run_id, run);
    return structuredClone(run);
  };

  const answer = (command: string, payload: Payload, emit: Emit, install: (stop: () => void) => void): unknown => {
    switch (command) {
      case "app.ping":
        return { protocol: 1, version: VERSION, pid: 0, demo: true };
      case "projects.recent":
        return [{ path: DEMO_PROJECT_PATH, opened_at: openedAt() }];
      case "environment.status":
        return { root: "/home/demo/.korvane", configured: true };
      case "environment.apply":
        return { root: text(payload.root) ?? DEMO_PROJECT_PATH, combination_id: null, adopted: false, written: [] };
      case "project.combination.set":
        return { combination_id: null, applied: false };
      case "project.initialize_git":
        return demoProject(text(payload.root) ?? DEMO_PROJECT_PATH, lastPart(text(payload.root) ?? DEMO_PROJECT_PATH));
      case "project.forget":
        return { removed: true, projects: [] };
      case "doctor":
        return demoChecks(state.inference.backend, state.serverRunning);
      case "lmstudio.health":
      case "inference.health":
        return health();
      case "setup.diagnose":
        return diagnosticSnapshot(state.inference, state.serverRunning);
      case "setup.repair_safe":
        return {
          snapshot: diagnosticSnapshot(state.inference, state.serverRunning),
          messages: ["Configuration already matches the detected local stack."],
          failures: [],
        };
      case "fleet.status":
        return fleetStatus();
      case "plan.generate":
        return demoPlan();
      case "plan.save":
        return { path: `${DEMO_PROJECT_PATH}/.korvane/plans/patient-portal.json` };
      case "run.create":
        return createRun(payload);
      case "run.status":
        return structuredClone(runNamed(payload));
      // A run no script plays is not executing: nothing changes.
      case "run.pause_admissions":
      case "run.resume_admissions":
        runNamed(payload);
        return { changed: playing(payload)?.setPaused(command === "run.pause_admissions") ?? false };
      case "run.abort":
        runNamed(payload);
        return { changed: playing(payload)?.abort() ?? false, unloaded: [], models_kept_loaded: true };
      case "command.approvals.list":
        return { approvals: [] };
      case "models.stop":
      case "models.unload":
        return { unloaded: [] };
      case "run.apply": {
        const run = runNamed(payload);
        const applied = { ...run, applied_branch: "main", applied_commit: commitId(), applied_at: new Date().toISOString() };
        state.runs.set(run.run_id, applied);
        return { applied: true, branch: applied.applied_branch, commit: applied.applied_commit };
      }
      case "project.preferences.get":
        return preferences();
      case "runs.list":
        return pastRuns([...state.runs.values()]);
      case "smoke.start":
        return smokeResult(state.inference.backend);
      case "settings.get":
        return { worker: { default_scheduler: "adaptive", max_agents: 8 } };
      case "inference.config":
        return { ...state.inference };
      case "report.get":
        return { directory: null, report: null };
      case "task.artifacts":
        return {
          output: "Reading the task's files\nApplying the change\nFocused tests passed.",
          stderr: "",
          validation: "1 passed in 0.42s",
        };

      case "run.start":
        return play(emit, install, runNamed(payload), "start");
      case "run.resume":
        return play(emit, install, runNamed(payload), payload.retry_failed === true ? "retry" : "resume");
      case "project.inspect": {
        const path = text(payload.root) ?? text(payload.path);
        return !path || path === DEMO_PROJECT_PATH ? demoProject() : demoProject(path, lastPart(path));
      }
      case "project.create": {
        const name = text(payload.name) ?? "patient-portal";
        const parent = text(payload.parent) ?? "/home/demo/projects";
        return demoProject(`${parent}/${name}`, name);
      }
      case "command.approval.resolve": {
        const decision = String(payload.decision ?? "");
        return {
          request: { request_id: payload.request_id, run_id: payload.run_id ?? null },
          decision,
          approved: decision !== "deny",
          remembered: decision === "always",
          config_path: null,
        };
      }
      case "project.preferences.update": {
        for (const key of PREFERENCE_KEYS) {
          if (!(key in payload)) continue;
          if (key === "completion_action") {
            const value = payload[key];
            if (value === "none" || value === "commit" || value === "commit_and_push") state.preferences.completion_action = value;
          } else {
            state.preferences[key] = Boolean(payload[key]);
          }
        }
        return preferences();
      }
      case "inference.configure": {
        const backend = String(payload.backend ?? "") as BackendId;
        if (!Object.hasOwn(DEMO_BACKEND_MODELS, backend)) throw new Error("Unsupported inference backend");
        state.inference = { backend, base_url: BACKEND_ADDRESSES[backend], model: DEMO_BACKEND_MODELS[backend] };
        return { backend, path: null, backup: null };
      }
      case "fleet.combination.save": {
        const id = text(payload.combination_id) ?? `demo-${Date.now()}`;
        const earlier = combinations().find((combination) => combination.id === id);
        const fleet = (payload.fleet ?? {}) as { models?: FleetModelRow[] };
        const saved: ModelCombination = {
          id,
          name: text(payload.name) ?? earlier?.name ?? "Saved combination",
          updated_at: new Date().toISOString(),
          active: true,
          models: structuredClone(fleet.models ?? []),
          capacity: earlier?.capacity ?? "missing",
          measured_at: earlier?.measured_at ?? null,
          recommended_starting_concurrency: earlier?.recommended_starting_concurrency ?? null,
          safe_max_concurrency: earlier?.safe_max_concurrency ?? null,
        };
        const others = combinations()
          .filter((combination) => combination.id !== id)
          .map((combination) => ({ ...combination, active: false }));
        const list = earlier ? combinations().map((combination) => (combination.id === id ? saved : { ...combination, active: false })) : [...others, saved];
        setFleet({ combinations: list, active_combination_id: id });
        return { combination: structuredClone(saved), status: fleetStatus() };
      }
      case "fleet.combination.select": {
        const chosen = findCombination(payload.combination_id);
        const unloaded = configure(chosen.models ?? []);
        setFleet({
          combinations: combinations().map((combination) => ({ ...combination, active: combination.id === chosen.id })),
          active_combination_id: chosen.id,
        });
        return { ...configured({ enabled: true, models: chosen.models ?? [] }, unloaded), combination: { ...structuredClone(chosen), active: true } };
      }
      case "fleet.combination.delete": {
        const gone = findCombination(payload.combination_id);
        setFleet({
          combinations: combinations().filter((combination) => combination.id !== gone.id),
          active_combination_id: state.fleet.active_combination_id === gone.id ? null : state.fleet.active_combination_id,
        });
        return { deleted: gone.id, status: fleetStatus() };
      }
      case "fleet.combination.unload": {
        const models = new Set((findCombination(payload.combination_id).models ?? []).map((model) => model.model));
        const unloaded = loaded().filter((instance) => models.has(instance.model_key));
        setFleet({ loaded_instances: loaded().filter((instance) => !models.has(instance.model_key)) });
        return { unloaded: unloaded.map((instance) => instance.instance_id), status: fleetStatus() };
      }
      case "fleet.configure": {
        const fleet = (payload.fleet ?? {}) as { models?: FleetModelRow[] };
        const rows = fleet.models ?? [];
        return configured(payload.fleet ?? {}, configure(rows));
      }
      case "fleet.reset": {
        const unloaded = loaded().map((instance) => instance.instance_id);
        setFleet({
          enabled: false,
          configured_models: [],
          loaded_instances: [],
          active_combination_id: null,
          combinations: combinations().map((combination) => ({ ...combination, active: false })),
        });
        return { path: ENVIRONMENT_CONFIG, backup: null, unloaded, status: fleetStatus() };
      }
      case "model.download": {
        const model = text(payload.model) ?? "";
        emit(eventRecord("model.download.progress", { backend: state.inference.backend, model, detail: DOWNLOAD_PROGRESS_TEXT, percent: 48 }));
        const downloads = state.fleet.downloaded_models ?? [];
        if (!downloads.some((entry) => entry.model_key === model)) {
          setFleet({ downloaded_models: [...downloads, downloadedModel(model, 5 * GB, AGENT_CONTEXT)] });
        }
        return { model, status: fleetStatus(), log_path: null };
      }
      case "model.download.cancel": {
        const model = text(payload.model);
        return { cancelled: true, models: model ? [model] : [] };
      }
      case "model.delete": {
        const model = text(payload.model) ?? "";
        setFleet({ downloaded_models: (state.fleet.downloaded_models ?? []).filter((entry) => entry.model_key !== model) });
        return { model, status: fleetStatus() };
      }
      case "model.load": {
        const model = text(payload.model) ?? "";
        const count = loaded().filter((instance) => instance.model_key === model).length;
        const downloaded = (state.fleet.downloaded_models ?? []).find((entry) => entry.model_key === model);
        const given = typeof payload.context_length === "number" && payload.context_length > 0 ? Math.trunc(payload.context_length) : null;
        const maximum = typeof downloaded?.max_context_length === "number" ? downloaded.max_context_length : null;
        const instanceId = `${lastPart(model)}-${count + 1}`;
        const tier = configuredTier(state.fleet, model);
        setFleet({ loaded_instances: [...loaded(), demoInstance(instanceId, model, tier, ["worker"], given ?? maximum ?? AGENT_CONTEXT)] });
        return { instance_id: instanceId, model_key: model, status: fleetStatus() };
      }
      case "model.unload": {
        const id = text(payload.instance_id);
        setFleet({ loaded_instances: loaded().filter((instance) => instance.instance_id !== id) });
        return { instance_id: id, status: fleetStatus() };
      }
      case "inference.server.status":
        return serverStatus();
      case "inference.server.start":
      case "inference.server.restart":
        state.serverRunning = true;
        return { ok: true, status: serverStatus() };
      case "inference.server.stop":
        state.serverRunning = false;
        return { ok: true, status: serverStatus() };
      default:
        throw notImplemented(command);
    }
  };

  const core: DemoCore = (command, payload, emit, install) =>
    new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          resolve(answer(command, payload, emit, install));
        } catch (error) {
          reject(error);
        }
      }, delayMs);
    });
  core.declines = DEMO_DECLINES;
  return core;
}

function configuredTier(fleet: FleetStatus, model: string): "fast" | "strong" {
  const row = (fleet.configured_models ?? []).find((entry) => entry.model === model) as FleetModelRow | undefined;
  return row?.tier ?? "fast";
}
