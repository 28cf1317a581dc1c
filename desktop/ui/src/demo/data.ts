// The demo's canned world: one project, its checks, a fleet, a plan, a run in
// progress and an earlier finished one. Builders return fresh copies, so the
// demo's own state can change them without touching these originals.
import type {
  BackendId,
  Check,
  FleetStatus,
  ModelCombination,
  ModelInstance,
  Plan,
  ProjectInfo,
  RunRecord,
  RunState,
  TaskRuntime,
  TaskSpec,
  TaskStatus,
} from "../lib/protocol";
import { BACKEND_ADDRESSES, BACKEND_NAMES } from "../lib/protocol";

export const DEMO_FOLDER = "/home/demo/projects";
export const DEMO_PROJECT_PATH = `${DEMO_FOLDER}/patient-portal`;
export const DEMO_RUN_ID = "run-demo-2026";
export const PREVIOUS_RUN_ID = "run-previous";
export const APPLIED_COMMIT = "4f9c2a1d7e3b5a6c8d0e1f2a3b4c5d6e7f8a9b0c";

// The demo's world is dated from the page's start: its run began minutes
// before the page opened and its earlier run days before, whenever the page
// is opened.
export const PAGE_START = Date.now();
const MINUTE = 60_000;
export const minutesFromStart = (minutes: number): Date => new Date(PAGE_START + minutes * MINUTE);
const stamp = (minutes: number): string => minutesFromStart(minutes).toISOString();
const DAY = 24 * 60;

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

function pass(name: string, detail: string, stage: string): Check {
  return { level: "PASS", name, detail, stage, remedy: null };
}

// Eleven passing checks over the five stages; with another backend the
// LM Studio-only ones go and the names follow the backend. While the server
// is stopped, one failing server check stands where the checks of what it
// serves stood, as the doctor reports an unreachable server.
export function demoChecks(backend: string, serverRunning = true): Check[] {
  const name = BACKEND_NAMES[backend] ?? "LM Studio";
  const lmStudio = name === "LM Studio";
  const address = BACKEND_ADDRESSES[backend] ?? BACKEND_ADDRESSES.lmstudio;
  const served = (check: Check): Check | null => (serverRunning ? check : null);
  const checks: Array<Check | null> = [
    pass("Git", "git version 2.39.5", "System"),
    pass("OpenCode", "opencode 1.19.5", "System"),
    lmStudio ? pass("lms CLI", "lms 0.3.31 on the PATH", "Runtime") : null,
    serverRunning
      ? pass(`${name} native API`, `${address} answers`, "Runtime")
      : { level: "FAIL", name: `${name} server`, detail: "Connection refused", stage: "Runtime", remedy: `Start ${name}'s local server (Environment → Setup → Start server).` },
    served(pass("OpenAI-compatible API", `${address}/v1 answers`, "Runtime")),
    served(pass(lmStudio ? "Loaded models" : "Available models", `${STRONG_MODEL}, ${FAST_MODEL}`, "Model")),
    served(pass("Context length", String(AGENT_CONTEXT), "Model")),
    pass(`OpenCode → ${name}`, `korvane/${STRONG_MODEL} is in OpenCode's model catalog`, "Project"),
    pass("Korvane configuration", `${DEMO_PROJECT_PATH}/korvane.toml`, "Project"),
    lmStudio && serverRunning ? pass("Loaded instances", "3 instances ready", "Optional") : null,
    lmStudio ? pass("Capacity profile", "Measured: start at 4, safe to 6", "Optional") : null,
  ];
  return checks.filter((check): check is Check => check !== null);
}

// ------------------------------------------------------------ fleet

export function demoInstance(instanceId: string, modelKey: string, tier: "fast" | "strong", roles: string[], context = AGENT_CONTEXT): ModelInstance {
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

const STRONG_ROLES = ["planner", "worker", "reviewer"];
const FAST_ROLES = ["worker"];

// A type, not an interface, so that rows pass where any combination model does.
export type FleetModelRow = {
  name: string;
  model: string;
  tier: "fast" | "strong";
  roles: string[];
  instances: number;
  context_length: number | null;
  parallel_limit: number | null;
};

export function strongRow(): FleetModelRow {
  return { name: "strong", model: STRONG_MODEL, tier: "strong", roles: STRONG_ROLES, instances: 1, context_length: AGENT_CONTEXT, parallel_limit: 2 };
}

export function fastRow(): FleetModelRow {
  return { name: "fast", model: FAST_MODEL, tier: "fast", roles: FAST_ROLES, instances: 2, context_length: AGENT_CONTEXT, parallel_limit: 2 };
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
      { model_key: STRONG_MODEL, eligible: true, selected_as: "strong", size_bytes: 18.6 * GB, max_context_length: 262_144, estimated_memory_bytes: 21 * GB, reason: "Fits the budget at 65,536 tokens." },
      { model_key: FAST_MODEL, eligible: true, selected_as: "fast", size_bytes: 4.7 * GB, max_context_length: 131_072, estimated_memory_bytes: 6 * GB, reason: "Fits the budget at 65,536 tokens." },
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
    demoInstance(STRONG_INSTANCE, STRONG_MODEL, "strong", STRONG_ROLES),
    demoInstance(FAST_INSTANCE, FAST_MODEL, "fast", FAST_ROLES),
    demoInstance(FAST_INSTANCE_2, FAST_MODEL, "fast", FAST_ROLES),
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
// core's status document derives them; the demo counts whatever is loaded as
// measured.
export function withPools(status: FleetStatus): FleetStatus {
  const loaded = status.loaded_instances ?? [];
  const withRole = (role: string) => loaded.find((instance) => (instance.roles ?? []).includes(role))?.instance_id ?? null;
  const models = [...new Set(loaded.map((instance) => instance.model_key))];
  return {
    ...status,
    calibration: {
      state: "current",
      topology: "current",
      suggested: null,
      ready: true,
      signature: `demo:${models.join(",")}`,
      reason: "The loaded models are measured.",
      measured_models: models,
      expected_models: models,
      pending_models: [],
    },
    planner_model: withRole("planner"),
    reviewer_model: withRole("reviewer") ?? withRole("planner"),
    fast_pool: loaded.filter((instance) => instance.capability_tier === "fast"),
    strong_pool: loaded.filter((instance) => instance.capability_tier === "strong"),
  };
}

// The model each backend answers with once the demo switches to it.
export const DEMO_BACKEND_MODELS: Record<BackendId, string> = {
  lmstudio: STRONG_MODEL,
  ollama: "qwen2.5-coder:14b",
  llamacpp: "Qwen2.5-Coder-14B-Instruct-Q4_K_M.gguf",
  vllm: "Qwen/Qwen2.5-Coder-14B-Instruct",
};

// ------------------------------------------------------------ plan and runs

function task(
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
      task("foundation", "Set up the data schema", "Add the patient and appointment tables and their typed models.", [], "low", "medium", "fast", ["src/schema.ts"]),
      task("auth-api", "Build the login API", "Add password login with sessions and rate limiting.", ["foundation"], "high", "high", "strong", ["src/auth.ts", "test/auth.test.ts"]),
      task("appointments", "Build appointment booking", "Add endpoints to list, book and cancel appointments.", ["foundation"], "medium", "medium", "auto", ["src/appointments.ts"]),
      task("login-ui", "Build the login screen", "Add the login form with its error states.", ["auth-api"], "medium", "low", "strong", ["web/Login.tsx"]),
      task("docs", "Document the booking flow", "Describe booking and cancellation in the README.", ["appointments"], "low", "low", "fast", ["README.md"]),
    ],
  };
}

export function runtimeOf(spec: TaskSpec, status: TaskStatus): TaskRuntime {
  return {
    spec,
    status,
    branch: status === "pending" ? null : `korvane/task/${spec.id}`,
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
    attempt_history: [],
    wall_seconds: null,
  };
}

function topology(): Record<string, unknown> {
  const fleet = demoFleet();
  return { downloaded: [], instances: fleet.loaded_instances, discovered_at: stamp(-6), source_notes: ["native REST"] };
}

function runOf(runId: string, tasks: TaskRuntime[], fields: Partial<RunState>): RunState {
  return {
    run_id: runId,
    goal: DEMO_GOAL,
    repository: DEMO_PROJECT_PATH,
    integration_branch: `korvane/integration/${runId}`,
    source_branch: "main",
    source_commit: "1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e",
    scheduler: "adaptive",
    target_concurrency: 3,
    starting_concurrency: null,
    user_ceiling: 8,
    parallel_limit: 5,
    created_at: stamp(-6),
    updated_at: stamp(0),
    tasks: Object.fromEntries(tasks.map((entry) => [entry.spec.id, entry])),
    fleet_enabled: true,
    planner_model: STRONG_INSTANCE,
    reviewer_model: STRONG_INSTANCE,
    fleet_topology: topology(),
    applied_branch: null,
    applied_commit: null,
    applied_at: null,
    pushed_remote: null,
    pushed_branch: null,
    pushed_at: null,
    ...fields,
  };
}

export interface Placement {
  instance: string;
  model: string;
  tier: "fast" | "strong";
}

export const FAST_PLACEMENT: Placement = { instance: FAST_INSTANCE, model: FAST_MODEL, tier: "fast" };
export const STRONG_PLACEMENT: Placement = { instance: STRONG_INSTANCE, model: STRONG_MODEL, tier: "strong" };

// The router's reason, in the core's words: the task's weight, the pool, the instance.
export function routingReason(spec: TaskSpec, tier: "fast" | "strong"): string {
  const basis =
    spec.risk === "high" || spec.complexity === "high"
      ? "high complexity or risk"
      : spec.risk === "low" && spec.complexity === "low"
        ? "low complexity and risk"
        : `medium policy=${spec.preferred_tier ?? "auto"}`;
  return `${basis}; ${tier} pool selected; instance had lowest normalized pressure`;
}

// A task admitted on an instance: its attempt started, routed there.
export function admitted(runtime: TaskRuntime, placement: Placement, startedAt: string): TaskRuntime {
  return {
    ...runtime,
    branch: `korvane/task/${runtime.spec.id}`,
    assigned_instance: placement.instance,
    assigned_model: placement.model,
    assigned_tier: placement.tier,
    routing_reason: routingReason(runtime.spec, placement.tier),
    attempts: Number(runtime.attempts ?? 0) + 1,
    started_at: runtime.started_at ?? startedAt,
    attempt_started_at: startedAt,
  };
}

// The task's time once its attempt ended: the attempts before, and this one.
export function attemptEnded(runtime: TaskRuntime, endedAt: string): number {
  const began = Date.parse(String(runtime.attempt_started_at ?? runtime.started_at ?? endedAt));
  return Number(runtime.wall_seconds ?? 0) + Math.max(0, (Date.parse(endedAt) - began) / 1000);
}

export const REVIEW_REASON = "Meets the acceptance criteria; the focused tests cover the change.";
export const SUMMARY = "Implemented and validated.";

// A task merged at `endedAt`: validated, approved by the strong model, its
// attempt recorded.
export function merged(runtime: TaskRuntime, endedAt: string): TaskRuntime {
  return {
    ...runtime,
    status: "merged",
    ended_at: endedAt,
    summary: SUMMARY,
    activity: null,
    attempt_started_at: null,
    validation_passed: true,
    validation_exit_code: 0,
    validation_command: ["npm", "test"],
    validation_detail: null,
    reviewer_instance: STRONG_INSTANCE,
    review_approved: true,
    reviewer_reason: REVIEW_REASON,
    wall_seconds: attemptEnded(runtime, endedAt),
    attempt_history: [
      ...(runtime.attempt_history ?? []),
      { attempt: Number(runtime.attempts ?? 1), outcome: "1 passed in 0.42s" },
    ],
  };
}

// The run in progress: one task merged, two running on named instances, one
// blocked behind a dependency, one ready. It began six minutes before the
// page opened.
export function demoRun(): RunState {
  const [foundation, authApi, appointments, loginUi, docs] = demoPlan().tasks;
  const running = stamp(-2);
  return runOf(
    DEMO_RUN_ID,
    [
      merged(admitted(runtimeOf(foundation, "running"), FAST_PLACEMENT, stamp(-5.5)), stamp(-2)),
      { ...admitted(runtimeOf(authApi, "running"), STRONG_PLACEMENT, running), status: "running", activity: "write src/auth.ts" },
      {
        ...admitted(runtimeOf(appointments, "running"), { ...FAST_PLACEMENT, instance: FAST_INSTANCE_2 }, running),
        status: "running",
        activity: "bash npm test",
      },
      {
        ...runtimeOf(loginUi, "blocked"),
        failure_type: "dependency_problem",
        failure_reason: "Its dependency Build the login API has not merged.",
        failure: "Dependency problem: Build the login API has not merged. Retry once the login API is in.",
      },
      runtimeOf(docs, "ready"),
    ],
    {},
  );
}

// The earlier run: a fixed scheduler, four tasks, all merged and applied,
// three days before the page opened.
export function previousRun(): RunState {
  const specs: TaskSpec[] = [
    task("patients", "Add the patient list", "List patients with paging.", [], "low", "low", "fast", ["src/patients.ts"]),
    task("search", "Search patients by name", "Add a name search to the list.", ["patients"], "low", "medium", "fast", ["src/search.ts"]),
    task("profile", "Show the patient profile", "Add the profile page.", ["patients"], "medium", "medium", "strong", ["web/Profile.tsx"]),
    task("audit", "Log profile access", "Record who opened which profile.", ["profile"], "medium", "low", "auto", ["src/audit.ts"]),
  ];
  const began = -3 * DAY;
  // 872 seconds from the first task's start to the last one's end.
  const last = 872 / 60;
  const tasks = specs.map((spec, index) => {
    const start = began + index * 3.5;
    const end = index === specs.length - 1 ? began + last : start + 3;
    return merged(admitted(runtimeOf(spec, "running"), STRONG_PLACEMENT, stamp(start)), stamp(end));
  });
  return runOf(PREVIOUS_RUN_ID, tasks, {
    goal: "Add a searchable patient list with profiles",
    scheduler: "fixed",
    target_concurrency: 2,
    parallel_limit: 2,
    created_at: stamp(began),
    updated_at: stamp(began + last),
    applied_branch: "main",
    applied_commit: APPLIED_COMMIT,
    applied_at: stamp(began + last + 0.5),
  });
}

// The history's verdict on a run, by the core's rule.
export function historyStatus(run: RunState): string {
  const statuses = Object.values(run.tasks).map((entry) => String(entry.status));
  if (statuses.length > 0 && statuses.every((status) => status === "merged")) return "COMPLETED";
  if (statuses.some((status) => ["running", "validating", "reviewing", "retrying"].includes(status))) return "RUNNING";
  if (statuses.some((status) => status === "failed" || status === "needs_manual_resolution")) return "FAILED";
  const terminal = ["merged", "failed", "needs_manual_resolution", "blocked"];
  return statuses.length > 0 && statuses.every((status) => terminal.includes(status)) ? "PARTIAL" : "RESUMABLE";
}

// How long a run took: from its first task's start to its last task's end,
// none while nothing has ended.
function runDuration(run: RunState): number | null {
  const tasks = Object.values(run.tasks);
  const starts = tasks.map((entry) => Date.parse(String(entry.started_at ?? ""))).filter(Number.isFinite);
  const ends = tasks.map((entry) => Date.parse(String(entry.ended_at ?? ""))).filter(Number.isFinite);
  if (starts.length === 0 || ends.length === 0) return null;
  return Math.max(0, (Math.max(...ends) - Math.min(...starts)) / 1000);
}

export function runRecord(run: RunState): RunRecord {
  const status = historyStatus(run);
  return {
    run_id: run.run_id,
    repository: run.repository,
    goal: run.goal,
    scheduler: run.scheduler,
    status,
    created_at: run.created_at,
    duration_seconds: status === "RUNNING" ? null : runDuration(run),
    merged: Object.values(run.tasks).filter((entry) => entry.status === "merged").length,
    tasks: Object.keys(run.tasks).length,
    resumable: status !== "COMPLETED",
    run_dir: `${DEMO_PROJECT_PATH}/.korvane/runs/${run.run_id}`,
  };
}

// The history as the core lists it: newest first.
export function pastRuns(runs: RunState[] = [demoRun(), previousRun()]): RunRecord[] {
  return runs.map(runRecord).sort((a, b) => String(b.created_at ?? "").localeCompare(String(a.created_at ?? "")));
}

// ------------------------------------------------------------ the inspector's canned logs

// What a task's attempts left to read: nothing before its first attempt has
// been validated, then the worker's three lines and the validator's.
export function demoTaskArtifacts(task: TaskRuntime): { output: string; stderr: string; validation: string } | null {
  if (typeof task.validation_passed !== "boolean") return null;
  return {
    output: ["Worker started in its own worktree", `Implemented: ${task.spec.title}`, "Focused tests passed."].join("\n"),
    stderr: "",
    validation: "1 passed in 0.42s",
  };
}

export const DEMO_CHANGES = {
  added: 213,
  removed: 48,
  files: ["src/schema.ts", "src/appointments.ts", "test/appointments.test.ts"],
};

// The calibration panel's chart: the models together at four levels, and the
// active combination's start (else 4).
export const DEMO_THROUGHPUT: Array<[number, number]> = [
  [1, 36],
  [2, 61],
  [4, 88],
  [8, 70],
];

export function demoReport(fleet: FleetStatus | null): Record<string, unknown> {
  const active = (fleet?.combinations ?? []).find((combination) => combination.id === fleet?.active_combination_id);
  const start = typeof active?.recommended_starting_concurrency === "number" ? active.recommended_starting_concurrency : 4;
  return {
    combined: Object.fromEntries(DEMO_THROUGHPUT.map(([level, rate]) => [String(level), { requests_per_second: rate }])),
    profile: {
      recommended_starting_concurrency: start,
      measured_models: [...new Set((fleet?.loaded_instances ?? []).map((instance) => instance.model_key))],
    },
  };
}
