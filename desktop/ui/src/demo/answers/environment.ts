// The demo's answers about the machine: the environment, the doctor's
// checks, setup and its verification, the inference backend and its
// server, and the measurements it does not make.
import { eventRecord } from "../../lib/coreClient";
import { BACKEND_ADDRESSES, BACKEND_NAMES, type BackendId, type InferenceConfig } from "../../lib/protocol";
import { VERSION } from "../../version";
import { DEMO_BACKEND_MODELS, DEMO_PROJECT_PATH, demoChecks } from "../data";
import { text, type DemoWorld, type Payload } from "../world";
import { pause, type DemoHandlers, type DemoIo } from "./handler";

export const CALIBRATION_DIRECTORY = "/home/demo/.korvane/calibrations/demo";

// The verification's layers as the core names them for the backend, and
// the default remedy of each, for a step that fails.
const REMEDIES: Record<string, string> = {
  Git: "Install Git, make sure it is available on PATH, then run Verify setup again.",
  "LM Studio": "Open LM Studio, start its local server on the configured endpoint, then retry.",
  Ollama: "Start Ollama on the configured endpoint, then retry.",
  Model: "Make the selected model available with at least 32,768 context tokens, then retry.",
};

type Step = { name: string; success: boolean; detail: string; layer: string; remedy: string | null };

// The verification, step by step at the run's pace, as the core plays it:
// the chain stops at the first step that fails, and the answer says how
// long it took. A stopped server fails it at the server.
async function verify(world: DemoWorld, _payload: Payload, { emit, signal }: DemoIo) {
  const began = Date.now();
  const name = BACKEND_NAMES[world.inference.backend] ?? "LM Studio";
  const steps: Step[] = [];
  const announce = (message: string) => emit(eventRecord("smoke.progress", { message }));
  const record = async (stepName: string, layer: string, passed: () => boolean, detail: string, failure: () => string) => {
    await pause(VERIFY_STEP_MS, "smoke.start", signal);
    const success = passed();
    const step: Step = { name: stepName, success, detail: success ? detail : failure(), layer, remedy: success ? null : (REMEDIES[layer] ?? null) };
    steps.push(step);
    emit(eventRecord("smoke.step", { step }));
    return success;
  };
  const loaded = () => (world.fleetStatus().loaded_instances ?? []).length > 0;
  announce(`Verifying Git → ${name} → model → OpenCode → Korvane…`);
  const chain =
    (await record("Git executable", "Git", () => true, "Git is available at /usr/bin/git.", () => "")) &&
    (await record(`${name} server`, name, () => world.serverRunning, `${name}'s local server and native model API are reachable.`, () => "Connection refused")) &&
    (await record("Direct model inference", "Model", loaded, "Direct local-model inference succeeded.", () => `No model is loaded in ${name}.`)) &&
    (await record("OpenCode model catalog", "OpenCode", () => true, `OpenCode lists korvane/${world.inference.model ?? "the selected model"}.`, () => "")) &&
    (announce("Starting isolated coding workers, validation, review, and merge…"),
    await record(
      "Final test suite",
      "Korvane",
      () => world.serverRunning,
      "The deterministic final integration assertions passed.",
      () => "The pipeline did not complete: the server stopped answering.",
    ));
  announce("System test finished; collecting the final result…");
  return { success: Boolean(chain), steps, duration_seconds: (Date.now() - began) / 1000, artifact_directory: null, worker_retries: 0 };
}

// A step of the verification: the server's and the model's answers come
// quicker than a run's steps, the fixture run takes one of its own.
export const VERIFY_STEP_MS = 1_500;

function diagnosticSnapshot(inference: InferenceConfig, running: boolean) {
  const lmStudio = inference.backend === "lmstudio";
  return {
    operating_system: "Linux 6.1.0",
    architecture: "x86_64",
    runtime_version: VERSION,
    runtime_ready: true,
    git_executable: "/usr/bin/git",
    git_version: "git version 2.39.5",
    opencode_executable: "/usr/local/bin/opencode",
    opencode_version: "1.19.5",
    lms_executable: lmStudio ? "/home/demo/.lmstudio/bin/lms" : null,
    lms_version: lmStudio ? "0.3.31" : null,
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

// The safe repair pass as the core makes it here: a stopped LM Studio or
// Ollama server is started (their tools are installed), a llama.cpp or vLLM
// server is only waited for and still does not answer; the checks still
// failing afterwards are named.
function repairSafe(world: DemoWorld) {
  const name = BACKEND_NAMES[world.inference.backend] ?? "LM Studio";
  const messages: string[] = [];
  const failures: string[] = [];
  if (!world.serverRunning) {
    if (world.inference.backend === "lmstudio" || world.inference.backend === "ollama") {
      world.serverRunning = true;
      messages.push(`${name} server started on the configured loopback endpoint.`);
    } else {
      failures.push(`${name} server is not reachable on the configured endpoint. Start ${name} server and confirm it is listening.`);
    }
  }
  messages.push("Configuration already matches the detected local stack.");
  return {
    snapshot: diagnosticSnapshot(world.inference, world.serverRunning),
    messages,
    failures,
    still_required: demoChecks(world.checkFacts()).filter((check) => check.level === "FAIL"),
  };
}

function configureBackend(world: DemoWorld, payload: Payload) {
  const backend = String(payload.backend ?? "") as BackendId;
  if (!Object.hasOwn(DEMO_BACKEND_MODELS, backend)) throw new Error("Unsupported inference backend");
  world.inference = { backend, base_url: BACKEND_ADDRESSES[backend], model: DEMO_BACKEND_MODELS[backend] };
  return { backend, path: null, backup: null };
}

const setServer = (running: boolean) => (world: DemoWorld) => {
  world.serverRunning = running;
  return { ok: true, status: world.serverStatus() };
};

export const ENVIRONMENT_ANSWERS: DemoHandlers = {
  "environment.status": () => ({ root: "/home/demo/.korvane", configured: true }),
  "environment.apply": (_world, payload) => ({ root: text(payload.root) ?? DEMO_PROJECT_PATH, combination_id: null, adopted: false, written: [] }),
  doctor: (world) => demoChecks(world.checkFacts()),
  "lmstudio.health": (world) => world.health(),
  "inference.health": (world) => world.health(),
  "setup.diagnose": (world) => diagnosticSnapshot(world.inference, world.serverRunning),
  "setup.repair_safe": repairSafe,
  "smoke.start": verify,
  "inference.config": (world) => ({ ...world.inference }),
  "inference.configure": configureBackend,
  "inference.server.status": (world) => world.serverStatus(),
  "inference.server.start": setServer(true),
  "inference.server.restart": setServer(true),
  "inference.server.stop": setServer(false),
  // The folder a calibration would write; the demo measures nothing, and
  // its controls say so (see `NOT_CARRIED_OUT`).
  "calibration.start": () => ({ directory: CALIBRATION_DIRECTORY }),
  // Nothing measured is stored; the chart the page draws is the client's
  // local answer (see `LOCAL_ANSWERS`).
  "report.get": () => ({ directory: null, report: null }),
};
