// The demo's canned world: one project, its checks, a fleet with its saved
// combinations and their measurements, and a plan (its runs are in
// history.ts). Builders return fresh copies, so the demo's own state can
// change them without touching these originals.
import type { BackendId, Check, CheckId, FleetStatus, ModelCombination, ModelInstance, Plan, ProjectInfo, TaskSpec } from "../lib/protocol";
import { BACKEND_ADDRESSES, BACKEND_NAMES, ROLES, TIERS, type Tier } from "../lib/protocol";

export const DEMO_FOLDER = "/home/demo/projects";
export const DEMO_PROJECT_PATH = `${DEMO_FOLDER}/patient-portal`;
export const DEMO_RUN_ID = "run-demo-2026";
export const PREVIOUS_RUN_ID = "run-previous";
export const APPLIED_COMMIT = "4f9c2a1d7e3b5a6c8d0e1f2a3b4c5d6e7f8a9b0c";

// The demo's world is dated from the page's start: its run began moments
// before the page opened and its earlier run days before, whenever the page
// is opened.
export const PAGE_START = Date.now();
const MINUTE = 60_000;
export const minutesFromStart = (minutes: number): Date => new Date(PAGE_START + minutes * MINUTE);
const stamp = (minutes: number): string => minutesFromStart(minutes).toISOString();
export const DAY = 24 * 60;

// When the demo project was last opened: as the page opened.
export const openedAt = (): string => stamp(0);

export const STRONG_MODEL = "qwen/qwen3-coder-30b";
export const FAST_MODEL = "qwen/qwen2.5-coder-7b";
export const SHORT_CONTEXT_MODEL = "meta-llama/llama-3.1-8b-instruct";
export const AGENT_CONTEXT = 65_536;
const GB = 1_000_000_000;

// Combination ids are twelve hexadecimal digits, as the core makes them.
export const BALANCED_ID = "b41a7c0de2f3";
export const STRONG_ONLY_ID = "5e7f0a9c1d2b";

export function demoProject(path = DEMO_PROJECT_PATH, name = "patient-portal"): ProjectInfo {
  return {
    path,
    name,
    is_git: true,
    git_branch: "main",
    git_status: "Clean",
    project_type: "Node.js (TypeScript)",
    has_config: true,
    planner_timeout_seconds: 1800,
  };
}

// ------------------------------------------------------------ checks

function pass(id: CheckId, name: string, detail: string, stage: string, backend: string | null = null): Check {
  return { id, level: "PASS", name, detail, stage, remedy: null, backend };
}

export interface CheckFacts {
  backend: string;
  serverRunning: boolean;
  model: string | null;
  fleet: FleetStatus;
}

// The combination in use, when one is.
export function activeCombination(fleet: FleetStatus): ModelCombination | null {
  return (fleet.combinations ?? []).find((combination) => combination.id === fleet.active_combination_id) ?? null;
}

// Its measurement, when it was measured.
export function measuredCapacity(fleet: FleetStatus): { start: number; safe: number; rows: Array<[number, number]> } | null {
  const active = activeCombination(fleet);
  if (active?.capacity !== "current") return null;
  const start = Number(active.recommended_starting_concurrency);
  const safe = Number(active.safe_max_concurrency);
  if (!Number.isFinite(start) || !Number.isFinite(safe)) return null;
  return { start, safe, rows: THROUGHPUT[active.id] ?? [] };
}

const loadedKeys = (fleet: FleetStatus) => [...new Set((fleet.loaded_instances ?? []).map((instance) => instance.model_key))];
const count = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

// Eleven checks over the five stages, read from what is loaded and measured;
// with another backend the LM Studio-only ones go and the names follow the
// backend. While the server is stopped, one failing server check stands
// where the checks of what it serves stood, as the doctor reports an
// unreachable server.
export function demoChecks({ backend, serverRunning, model, fleet }: CheckFacts): Check[] {
  const name = BACKEND_NAMES[backend] ?? "LM Studio";
  const lmStudio = name === "LM Studio";
  const address = BACKEND_ADDRESSES[backend] ?? BACKEND_ADDRESSES.lmstudio;
  const served = (check: Check): Check | null => (serverRunning ? check : null);
  const loaded = loadedKeys(fleet);
  const instances = (fleet.loaded_instances ?? []).length;
  const measured = measuredCapacity(fleet);
  const modelCheck = lmStudio ? "Loaded models" : "Available models";
  const checks: Array<Check | null> = [
    pass("git", "Git", "git version 2.39.5", "System"),
    pass("opencode", "OpenCode", "opencode 1.19.5", "System"),
    lmStudio ? pass("backend_cli", "lms CLI", "lms 0.3.31 on the PATH", "Runtime", backend) : null,
    serverRunning
      ? pass("native_api", `${name} native API`, `${address} answers`, "Runtime", backend)
      : { id: "server", level: "FAIL", name: `${name} server`, detail: "Connection refused", stage: "Runtime", remedy: SERVER_REMEDY(name), backend },
    served(pass("openai_api", "OpenAI-compatible API", `${address}/v1 answers`, "Runtime")),
    served(
      loaded.length > 0
        ? pass("models", modelCheck, loaded.join(", "), "Model", backend)
        : {
            id: "models",
            level: "FAIL",
            name: modelCheck,
            detail: "none loaded",
            stage: "Model",
            remedy: "Load a model in Environment -> Models. A run needs one loaded; finishing setup does not.",
            backend,
          },
    ),
    served(pass("context_length", "Context length", String(AGENT_CONTEXT), "Model")),
    pass("opencode_provider", `OpenCode → ${name}`, `korvane/${model ?? STRONG_MODEL} is in OpenCode's model catalog`, "Project", backend),
    pass("korvane_config", "Korvane configuration", `${DEMO_PROJECT_PATH}/korvane.toml`, "Project"),
    lmStudio && serverRunning ? pass("loaded_instances", "Loaded instances", `${count(instances, "instance")} ready`, "Optional") : null,
    lmStudio
      ? measured
        ? pass("capacity_profile", "Capacity profile", `Measured: start at ${measured.start}, safe to ${measured.safe}`, "Optional")
        : {
            id: "capacity_profile",
            level: "WARN",
            name: "Capacity profile",
            detail: "not measured yet",
            stage: "Optional",
            remedy: "Optional. Run Quick Calibration once after changing the model or the machine; until then Korvane starts from a conservative target.",
          }
      : null,
  ];
  return checks.filter((check): check is Check => check !== null);
}

// The core's health answer: the demo doctor's checks it speaks for, and the
// ids of the checks it replaces, as the core's check table has them (held
// equal to it by the check ids' contract test).
export const LIVE_REPLACED: { answering: CheckId[]; silent: CheckId[] } = {
  answering: ["native_api", "models", "selected_model", "server"],
  silent: [
    "native_api",
    "models",
    "selected_model",
    "context_length",
    "runtime_format",
    "openai_api",
    "server",
    "telemetry",
    "downloaded_models",
    "loaded_instances",
    "duplicate_instances",
    "planner_model",
    "fast_pool",
    "strong_pool",
  ],
};

export function demoLiveChecks(facts: CheckFacts): { checks: Check[]; replaces: CheckId[] } {
  const spoken = new Set(LIVE_REPLACED.answering);
  return {
    checks: demoChecks(facts).filter((check) => spoken.has(check.id)),
    replaces: facts.serverRunning ? LIVE_REPLACED.answering : LIVE_REPLACED.silent,
  };
}

// The doctor's words for a server that does not answer.
const SERVER_REMEDIES: Record<string, string> = {
  "LM Studio": "Open LM Studio and start its local server (Developer -> Start Server). Apply safe repairs can start it for you once the lms CLI is available.",
  Ollama: "Start Ollama, usually with the desktop app or 'ollama serve', and confirm the configured URL is reachable.",
  "llama.cpp": "Start llama.cpp server (e.g. 'llama-server -m <model.gguf> --port 8080') and confirm the configured endpoint is reachable.",
  vLLM: "Start vLLM server (e.g. 'vllm serve <model> --port 8000') and confirm the configured endpoint is reachable.",
};
const SERVER_REMEDY = (name: string) => SERVER_REMEDIES[name];

// ------------------------------------------------------------ fleet

export function demoInstance(instanceId: string, modelKey: string, tier: Tier, roles: string[], context = AGENT_CONTEXT): ModelInstance {
  return {
    instance_id: instanceId,
    model_key: modelKey,
    capability_tier: tier,
    roles,
    context_length: context,
    parallel_limit: 2,
    status: "ready",
    queued_requests: 0,
    generation_status: false,
    measured_profile: {},
    running_workers: 0,
    admission_target: null,
  };
}

export const STRONG_INSTANCE = "korvane-qwen3-coder-30b-1";
export const FAST_INSTANCE = "korvane-qwen2.5-coder-7b-1";
export const FAST_INSTANCE_2 = "korvane-qwen2.5-coder-7b-2";

const STRONG_ROLES = [ROLES.planner, ROLES.worker, ROLES.reviewer];
const FAST_ROLES = [ROLES.worker];

// A type, not an interface, so that rows pass where any combination model does.
export type FleetModelRow = {
  name: string;
  model: string;
  tier: Tier;
  roles: string[];
  instances: number;
  context_length: number | null;
  parallel_limit: number | null;
};

export function strongRow(): FleetModelRow {
  return { name: "strong", model: STRONG_MODEL, tier: TIERS.strong, roles: STRONG_ROLES, instances: 1, context_length: AGENT_CONTEXT, parallel_limit: 2 };
}

export function fastRow(): FleetModelRow {
  return { name: "fast", model: FAST_MODEL, tier: TIERS.fast, roles: FAST_ROLES, instances: 2, context_length: AGENT_CONTEXT, parallel_limit: 2 };
}

export function demoCombinations(): ModelCombination[] {
  return [
    {
      id: BALANCED_ID,
      name: "Balanced coding fleet",
      updated_at: stamp(-DAY),
      active: true,
      models: [strongRow(), fastRow()],
      capacity: "current",
      measured_at: stamp(-DAY),
      recommended_starting_concurrency: 4,
      safe_max_concurrency: 6,
    },
    {
      id: STRONG_ONLY_ID,
      name: "Strong model only",
      updated_at: stamp(-2 * DAY),
      active: false,
      models: [strongRow()],
      capacity: "current",
      measured_at: stamp(-2 * DAY),
      recommended_starting_concurrency: 2,
      safe_max_concurrency: 2,
    },
  ];
}

export function downloadedModel(modelKey: string, sizeBytes: number, maxContext: number, displayName?: string): Record<string, unknown> {
  return {
    model_key: modelKey,
    display_name: displayName ?? modelKey.split("/").pop() ?? modelKey,
    architecture: null,
    size_bytes: sizeBytes,
    max_context_length: maxContext,
    format: "gguf",
    quantization: "Q4_K_M",
    // A verified path, so that the library offers to delete it.
    local_path: `/home/demo/.lmstudio/models/${modelKey}`,
  };
}

function demoDownloads(): Array<Record<string, unknown>> {
  return [
    { ...downloadedModel(STRONG_MODEL, 18.6 * GB, 262_144, "Qwen3 Coder 30B"), architecture: "qwen3moe" },
    { ...downloadedModel(FAST_MODEL, 4.7 * GB, 131_072, "Qwen2.5 Coder 7B"), architecture: "qwen2" },
    { ...downloadedModel(SHORT_CONTEXT_MODEL, 4.9 * GB, 32_768, "Llama 3.1 8B Instruct"), architecture: "llama" },
  ];
}

function demoRecommendation(available: number): Record<string, unknown> {
  return {
    status: "recommended",
    requested_context_length: AGENT_CONTEXT,
    available_memory_bytes: available,
    memory_budget_bytes: Math.round(available * 0.8),
    max_loaded_instances: 4,
    models: [
      { ...strongRow(), explanation: "Largest coding model that fits with room for two workers." },
      { ...fastRow(), explanation: "Small coding model for quick, low-risk tasks; two instances fit beside the strong one." },
    ],
    assessments: [
      { model_key: STRONG_MODEL, eligible: true, selected_as: TIERS.strong, size_bytes: 18.6 * GB, max_context_length: 262_144, estimated_memory_bytes: 21 * GB, reason: "Fits the budget at 65,536 tokens." },
      { model_key: FAST_MODEL, eligible: true, selected_as: TIERS.fast, size_bytes: 4.7 * GB, max_context_length: 131_072, estimated_memory_bytes: 6 * GB, reason: "Fits the budget at 65,536 tokens." },
      {
        model_key: SHORT_CONTEXT_MODEL,
        eligible: false,
        selected_as: null,
        size_bytes: 4.9 * GB,
        max_context_length: 32_768,
        estimated_memory_bytes: null,
        reason: "Maximum context 32,768 is below the 65,536 tokens coding agents need.",
      },
    ],
    explanation: [
      "Available memory allows one strong and two fast instances with 20% headroom.",
      "The strong model plans, reviews and takes high-risk tasks; the fast model takes the rest.",
      `${SHORT_CONTEXT_MODEL} is left out: its context is too short for coding agents.`,
    ],
  };
}

function modelDownloadGuidance(): Record<string, unknown> {
  return {
    backend: "lmstudio",
    executable: "huggingface.co",
    browse_command: "https://huggingface.co/models?library=gguf",
    download_command: "lms get <owner/repository>:<quantization>",
    examples: ["lms get lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF:Q4_K_M", "lms get lmstudio-community/Qwen3-Coder-30B-A3B-Instruct-MLX-4bit"],
    list_command: "lms ls",
    minimum_context: AGENT_CONTEXT,
  };
}

export function demoFleet(): FleetStatus {
  const available = 48 * GB;
  const loaded = [
    demoInstance(STRONG_INSTANCE, STRONG_MODEL, TIERS.strong, STRONG_ROLES),
    demoInstance(FAST_INSTANCE, FAST_MODEL, TIERS.fast, FAST_ROLES),
    // Its topology profile holds the second fast instance to one agent.
    { ...demoInstance(FAST_INSTANCE_2, FAST_MODEL, TIERS.fast, FAST_ROLES), admission_target: 1 },
  ];
  const status: FleetStatus = {
    enabled: true,
    model_download: modelDownloadGuidance(),
    configured_models: [strongRow(), fastRow()],
    available_memory_bytes: available,
    memory_budget_bytes: Math.round(available * 0.8),
    recommendation: demoRecommendation(available),
    planner_model: null,
    reviewer_model: null,
    downloaded_models: demoDownloads(),
    loaded_instances: loaded,
    fast_pool: [],
    strong_pool: [],
    topology: {},
    fleet_profile: {},
    calibration_stale: false,
    calibration: {},
    combinations: demoCombinations(),
    active_combination_id: BALANCED_ID,
  };
  return withPools(status);
}

// The pools, planner and reviewer follow the loaded instances, as the
// core's status document derives them; the loaded set counts as measured
// when the combination in use was measured.
export function withPools(status: FleetStatus): FleetStatus {
  const loaded = status.loaded_instances ?? [];
  const withRole = (role: string) => loaded.find((instance) => (instance.roles ?? []).includes(role))?.instance_id ?? null;
  const models = [...new Set(loaded.map((instance) => instance.model_key))];
  const expected = [...new Set((status.configured_models ?? []).map((row) => row.model))];
  const measured = measuredCapacity(status) !== null;
  return {
    ...status,
    calibration: {
      state: measured ? "current" : "missing",
      topology: measured ? "current" : "missing",
      suggested: null,
      ready: true,
      signature: `demo:${models.join(",")}`,
      reason: measured ? "The loaded models are measured." : "This set of models has not been measured yet.",
      measured_models: measured ? models : [],
      expected_models: expected,
      pending_models: expected.filter((model) => !models.includes(model)),
    },
    planner_model: withRole(ROLES.planner),
    reviewer_model: withRole(ROLES.reviewer) ?? withRole(ROLES.planner),
    fast_pool: loaded.filter((instance) => instance.capability_tier === TIERS.fast),
    strong_pool: loaded.filter((instance) => instance.capability_tier === TIERS.strong),
  };
}

// What each measured combination served at each level of concurrency
// (requests per second): its peak is where it was measured to start.
const THROUGHPUT: Record<string, Array<[number, number]>> = {
  [BALANCED_ID]: [
    [1, 36],
    [2, 61],
    [4, 88],
    [8, 70],
  ],
  [STRONG_ONLY_ID]: [
    [1, 31],
    [2, 52],
    [4, 44],
  ],
};

// The calibration panel's chart of the combination in use, when it was measured.
export function demoReport(fleet: FleetStatus | null): Record<string, unknown> | null {
  const measured = fleet ? measuredCapacity(fleet) : null;
  if (!fleet || !measured || measured.rows.length === 0) return null;
  return {
    combined: Object.fromEntries(measured.rows.map(([level, rate]) => [String(level), { requests_per_second: rate }])),
    profile: {
      recommended_starting_concurrency: measured.start,
      safe_max_concurrency: measured.safe,
      measured_models: [...new Set((fleet.loaded_instances ?? []).map((instance) => instance.model_key))],
    },
  };
}

// The model each backend answers with once the demo switches to it.
export const DEMO_BACKEND_MODELS: Record<BackendId, string> = {
  lmstudio: STRONG_MODEL,
  ollama: "qwen2.5-coder:14b",
  llamacpp: "Qwen2.5-Coder-14B-Instruct-Q4_K_M.gguf",
  vllm: "Qwen/Qwen2.5-Coder-14B-Instruct",
};

// ------------------------------------------------------------ the plan

// One task of a canned plan, its acceptance its focused tests.
export function planTask(
  id: string,
  title: string,
  description: string,
  dependsOn: string[],
  risk: TaskSpec["risk"],
  complexity: TaskSpec["complexity"],
  tier: TaskSpec["preferred_tier"],
  files: string[],
): TaskSpec {
  return {
    id,
    title,
    description,
    depends_on: dependsOn,
    acceptance_criteria: [`${title} is covered by focused tests`],
    files_hint: files,
    risk,
    complexity,
    preferred_tier: tier,
  };
}

export const DEMO_GOAL = "Add patient login and appointment booking to the patient portal";

export function demoPlan(): Plan {
  return {
    goal: DEMO_GOAL,
    tasks: [
      planTask("foundation", "Set up the data schema", "Add the patient and appointment tables and their typed models.", [], "low", "medium", TIERS.fast, ["src/schema.ts"]),
      planTask("auth-api", "Build the login API", "Add password login with sessions and rate limiting.", ["foundation"], "high", "high", TIERS.strong, ["src/auth.ts", "test/auth.test.ts"]),
      planTask("appointments", "Build appointment booking", "Add endpoints to list, book and cancel appointments.", ["foundation"], "medium", "medium", "auto", ["src/appointments.ts"]),
      planTask("login-ui", "Build the login screen", "Add the login form with its error states.", ["auth-api"], "medium", "low", TIERS.strong, ["web/Login.tsx"]),
      planTask("docs", "Document the booking flow", "Describe booking and cancellation in the README.", ["appointments"], "low", "low", TIERS.fast, ["README.md"]),
    ],
  };
}

