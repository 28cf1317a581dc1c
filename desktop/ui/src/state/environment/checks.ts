// The doctor's checks as the page keeps them: the live rewrite by the health
// poll and the backend line of the status bar.
import { backendName, shownBackend, type Check, type CheckId, type FleetStatus, type HealthAnswer } from "../../lib/protocol";

// The checks the health poll's answer speaks for, whichever backend they are about.
const REACHABLE_SET = new Set<CheckId>(["native_api", "server", "models", "selected_model"]);

const UNREACHABLE_SET = new Set<CheckId>([
  ...REACHABLE_SET,
  "context_length",
  "runtime_format",
  "openai_api",
  "telemetry",
  "downloaded_models",
  "loaded_instances",
  "duplicate_instances",
  "planner_model",
  "fast_pool",
  "strong_pool",
]);

// By backend id; any other id is shown as LM Studio, and so is its remedy.
const SERVER_REMEDIES: Record<string, string> = {
  ollama: "Start Ollama, usually with the desktop app or 'ollama serve', then re-check.",
  llamacpp: "Start llama.cpp server (e.g. 'llama-server -m <model.gguf> --port 8080'), then re-check.",
  vllm: "Start vLLM server (e.g. 'vllm serve <model> --port 8000'), then re-check.",
  lmstudio:
    "Open LM Studio and start its local server (Developer -> Start Server). Apply safe repairs can start it once the lms CLI is available.",
};

// The machine's checks, as the doctor gives them for the environment folder
// when no project is open: its "Project" stage would check the state folder
// as if it were a project, so it is left out until a project is open.
export const machineChecks = (checks: Check[]): Check[] => checks.filter((check) => check.stage !== "Project");

// The checks with the health poll's live answer folded in.
export function rewriteChecks(checks: Check[], health: HealthAnswer): Check[] {
  const name = backendName(health.backend);
  const backend = health.backend;
  if (!health.reachable) {
    return [
      ...checks.filter((check) => !UNREACHABLE_SET.has(check.id)),
      {
        id: "server",
        level: "FAIL",
        name: `${name} server`,
        detail: health.error || `${name} is closed or its local server is not reachable.`,
        stage: "Runtime",
        remedy: SERVER_REMEDIES[backend] ?? SERVER_REMEDIES.lmstudio,
        backend,
      },
    ];
  }
  const loaded = [...new Set(health.loaded_models ?? [])];
  const modelCheck = shownBackend(backend) === "lmstudio" ? "Loaded models" : "Available models";
  const configured = health.configured_model || "the saved model";
  const selected: Check = health.selected_model
    ? { id: "selected_model", level: "PASS", name: "Selected model", detail: health.selected_model, stage: "Model" }
    : loaded.length > 0
      ? {
          id: "selected_model",
          level: "FAIL",
          name: "Selected model",
          detail: `${loaded.join(", ")} loaded; ${configured} is not`,
          stage: "Model",
          remedy: `Korvane loads ${configured} itself when a run starts. To use what is loaded now instead, give it a job in Environment -> Model combinations.`,
        }
      : {
          id: "selected_model",
          level: "FAIL",
          name: "Selected model",
          detail: `${health.configured_model || "No model"} is not loaded`,
          stage: "Model",
          remedy: "Load any downloaded model in Environment -> Model combinations; Korvane uses the one you give a job to.",
        };
  return [
    ...checks.filter((check) => !REACHABLE_SET.has(check.id)),
    { id: "native_api", level: "PASS", name: `${name} native API`, detail: "reachable · live check", stage: "Runtime", backend },
    loaded.length > 0
      ? { id: "models", level: "PASS", name: modelCheck, detail: loaded.join(", "), stage: "Model", backend }
      : {
          id: "models",
          level: "FAIL",
          name: modelCheck,
          detail: "none loaded",
          stage: "Model",
          remedy: "Load a model in Environment -> Model combinations. A run needs one loaded; finishing setup does not.",
          backend,
        },
    selected,
  ];
}

// The first check that tells whether the backend's server answers: its
// backend's display name, and whether it is the native API's (else the
// server's) check.
function serverCheck(checks: Check[]): { name: string; check: Check; nativeApi: boolean } | null {
  const check = checks.find((c) => c.id === "native_api" || c.id === "server");
  return check ? { name: backendName(check.backend), check, nativeApi: check.id === "native_api" } : null;
}

// The backend's server as the checks last saw it not answering, or null while
// it answers or nothing is known yet; the same check decides as in the status bar.
export function serverOutage(checks: Check[]): { backend: string; detail: string } | null {
  const found = serverCheck(checks);
  if (!found || found.nativeApi || found.check.level !== "FAIL") return null;
  return { backend: found.name, detail: found.check.detail || `${found.name} is not reachable.` };
}

// The status bar's "<Backend> · <text>".
export function backendStatusText(checks: Check[], fleet: FleetStatus | null, configuredBackend: string): string {
  const found = serverCheck(checks);
  if (found) {
    const { name, check, nativeApi } = found;
    let text = "Checking…";
    if (nativeApi && check.level === "PASS") {
      if (shownBackend(check.backend) === "lmstudio") {
        // Models, not instances: three instances of one model are one model.
        const instances = fleet?.loaded_instances ?? [];
        const count = new Set(instances.map((instance) => instance.model_key)).size;
        text = `${count} ${count === 1 ? "model" : "models"} loaded`;
        if (instances.length > count) text += ` · ${instances.length} instances`;
      } else {
        const models = checks.find((c) => c.id === "models");
        text = models?.detail || "Ready";
      }
    } else if (!nativeApi && check.level === "FAIL") {
      text = "Not running";
    }
    return `${name} · ${text}`;
  }
  return `${backendName(configuredBackend)} · Checking…`;
}
