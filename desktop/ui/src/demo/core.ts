// `DemoCore`: the core's stand-in inside the page in demo mode. It answers
// every command the page sends from the canned world and a little state of
// its own (fleet, inference choice, preferences, server switch), plays the
// scripted run when a run starts, and touches no file and starts no process.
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
  type ProjectPreferences,
  type RunState,
} from "../lib/protocol";
import { VERSION } from "../version";
import {
  AGENT_CONTEXT,
  APPLIED_COMMIT,
  DEMO_BACKEND_MODELS,
  DEMO_PROJECT_PATH,
  DEMO_CREATED_AT,
  PREVIOUS_RUN_ID,
  STRONG_MODEL,
  demoChecks,
  demoFleet,
  demoInstance,
  demoPlan,
  demoProject,
  demoRun,
  downloadedModel,
  pastRuns,
  previousRun,
  withPools,
  type FleetModelRow,
} from "./data";
import { playScriptedRun, scriptStart } from "./run";

export const ANSWER_DELAY_MS = 120;
export const DOWNLOAD_PROGRESS_TEXT = "Downloading model files…";
const GB = 1_000_000_000;
const ENVIRONMENT_CONFIG = "/home/demo/.korvane/korvane.toml";

export function notImplemented(command: string): Error {
  return new Error(`Demo command not implemented: ${command}`);
}

type Payload = Record<string, unknown>;
type Emit = (event: CoreEvent) => void;

interface DemoState {
  fleet: FleetStatus;
  inference: InferenceConfig;
  preferences: Required<Omit<ProjectPreferences, "model_combination_id">>;
  serverRunning: boolean;
}

function initialDemoState(): DemoState {
  return {
    fleet: demoFleet(),
    inference: { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: STRONG_MODEL },
    preferences: { completion_action: "commit", auto_start_plans: false, stop_models_on_finish: false, stop_models_on_stop: false },
    serverRunning: true,
  };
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

  const fleetStatus = (): FleetStatus => structuredClone(withPools(state.fleet));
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
      reachable: true,
      backend: state.inference.backend,
      error: null,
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

  const startRun = (emit: Emit, install: (stop: () => void) => void): Promise<RunState> => {
    const run = playScriptedRun(emit);
    install(() => run.stop());
    return run.finished;
  };

  const answer = (command: string, payload: Payload, emit: Emit, install: (stop: () => void) => void): unknown => {
    switch (command) {
      case "app.ping":
        return { protocol: 1, version: VERSION, pid: 0, demo: true };
      case "projects.recent":
        return [{ path: DEMO_PROJECT_PATH, opened_at: DEMO_CREATED_AT }];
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
        return demoChecks(state.inference.backend);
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
        return scriptStart();
      case "run.status":
        return payload.run_id === PREVIOUS_RUN_ID ? previousRun() : demoRun();
      case "run.pause_admissions":
      case "run.resume_admissions":
        return { changed: true };
      case "run.abort":
        return { changed: true, unloaded: [], models_kept_loaded: true };
      case "command.approvals.list":
        return { approvals: [] };
      case "models.stop":
      case "models.unload":
        return { unloaded: [] };
      case "run.apply":
        return { applied: true, branch: "main", commit: APPLIED_COMMIT };
      case "project.preferences.get":
        return preferences();
      case "runs.list":
        return pastRuns();
      case "calibration.start":
        return { directory: "/home/demo/.korvane/calibration/demo" };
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
      case "run.resume":
        return startRun(emit, install);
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

  return (command, payload, emit, install) =>
    new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          resolve(answer(command, payload, emit, install));
        } catch (error) {
          reject(error);
        }
      }, delayMs);
    });
}

function configuredTier(fleet: FleetStatus, model: string): "fast" | "strong" {
  const row = (fleet.configured_models ?? []).find((entry) => entry.model === model) as FleetModelRow | undefined;
  return row?.tier ?? "fast";
}
