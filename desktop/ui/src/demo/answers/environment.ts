// The demo's answers about the machine: the environment, the doctor's
// checks, setup and its verification, the inference backend and its
// server, and the measurements it does not make.
import { BACKEND_ADDRESSES, BACKEND_NAMES, type BackendId, type InferenceConfig } from "../../lib/protocol";
import { VERSION } from "../../version";
import { DEMO_BACKEND_MODELS, DEMO_PROJECT_PATH, demoChecks } from "../data";
import { text, type DemoWorld, type Payload } from "../world";
import type { DemoHandlers } from "./handler";

export const CALIBRATION_DIRECTORY = "/home/demo/.korvane/calibrations/demo";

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
  doctor: (world) => demoChecks(world.inference.backend, world.serverRunning),
  "lmstudio.health": (world) => world.health(),
  "inference.health": (world) => world.health(),
  "setup.diagnose": (world) => diagnosticSnapshot(world.inference, world.serverRunning),
  "setup.repair_safe": (world) => ({
    snapshot: diagnosticSnapshot(world.inference, world.serverRunning),
    messages: ["Configuration already matches the detected local stack."],
    failures: [],
  }),
  "smoke.start": (world) => smokeResult(world.inference.backend),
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
