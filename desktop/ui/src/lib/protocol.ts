// The commands the page sends and the records the core sends back, as far as
// the page reads them. Field names are the core's; everything the page does
// not read is left open. This module imports nothing: the test tools load it
// on its own to hold their stand-ins to the same list of commands.

// ------------------------------------------------------------ commands

// Every command the page has a use for, and whether the core serves it yet.
// The client sends only the served ones, and a control whose command waits
// for the core is not shown. A name turns `true` in the change that gives the
// core its handler; the bridge's contract test holds every `true` name here to
// the core's own command table.
export const PAGE_COMMANDS = {
  "app.ping": true,
  "command.cancel": true,
  "command.approvals.list": true,
  "command.approval.resolve": true,
  "settings.get": true,
  "projects.recent": true,
  "project.inspect": true,
  "project.create": true,
  "project.forget": true,
  "project.preferences.get": true,
  "project.preferences.update": true,
  "project.initialize_git": true,
  "project.combination.set": true,
  "environment.apply": true,
  doctor: true,
  "inference.config": true,
  "inference.health": true,
  "fleet.status": true,
  "fleet.combination.save": true,
  "fleet.combination.select": true,
  "fleet.combination.unload": true,
  "model.load": true,
  "model.unload": true,
  "models.stop": true,
  "plan.generate": true,
  "plan.save": true,
  "run.create": true,
  "run.start": true,
  "run.resume": true,
  "run.status": true,
  "run.pause_admissions": true,
  "run.resume_admissions": true,
  "run.abort": true,
  "run.apply": true,
  "runs.list": true,
  "task.artifacts": true,
  // The close dialog's server stop, after the models are unloaded.
  "inference.server.stop": true,
  // Behind "Install OpenCode" and "Download lms CLI".
  "setup.repair_safe": true,
  // The calibrations and the report that follows a refresh.
  "calibration.start": true,
  "fleet.calibration.start": true,
  "report.get": true,
  // Ending the page's downloads when the page goes away.
  "model.download.cancel": true,
  // The model library: downloads (pause and cancel through the one above)
  // and the guarded delete.
  "model.download": true,
  "model.delete": true,
  // Verify setup: the whole chain on a throw-away repository.
  "smoke.start": true,
  // The combinations editor: saving a fleet, deleting a saved combination,
  // and resetting the selection.
  "fleet.configure": true,
  "fleet.combination.delete": true,
  "fleet.reset": true,
  // The Setup Center: the machine-wide backend and its local server.
  "inference.configure": true,
  "inference.server.status": true,
  "inference.server.start": true,
  "inference.server.restart": true,
} as const satisfies Record<string, boolean>;

export type PageCommand = keyof typeof PAGE_COMMANDS;

// The names `CoreClient.command` accepts: a call with a name the core does not
// serve yet does not compile; code waiting for one asks `servedName` first.
export type ServedCommand = {
  [Name in PageCommand]: (typeof PAGE_COMMANDS)[Name] extends true ? Name : never;
}[PageCommand];

export const SERVED_COMMANDS = (Object.keys(PAGE_COMMANDS) as PageCommand[]).filter(
  (name) => PAGE_COMMANDS[name],
) as ServedCommand[];

export function coreServes(name: string): name is ServedCommand {
  return Object.hasOwn(PAGE_COMMANDS, name) && PAGE_COMMANDS[name as PageCommand];
}

// The name once the core serves it; none before.
export function servedName(name: PageCommand): ServedCommand | null {
  return coreServes(name) ? name : null;
}

// The core's answer to a name its command table does not hold.
export function unsupportedCommand(name: string) {
  return { code: "invalid_argument", message: `Unsupported desktop command: ${name}`, retryable: false, detail: {} };
}

// ------------------------------------------------------------ records

export interface ProjectInfo {
  path: string;
  name: string;
  is_git: boolean;
  git_branch: string | null;
  git_status: string;
  project_type: string;
  has_config: boolean;
  planner_timeout_seconds: number;
}

export interface RecentProject {
  path: string;
  opened_at: string;
}

export type CheckLevel = "PASS" | "WARN" | "FAIL";

// The doctor's checks by identity: the page's copy of the core's table
// (core/diagnostics/check_ids.hpp), held equal to it by a contract test
// (tests/bridge/page_checks_test.mjs). The page decides on a check by its id;
// its name is only shown, and may carry the backend's name.
export const CHECK_IDS = [
  "operating_system",
  "architecture",
  "core_runtime",
  "git",
  "opencode",
  "backend_cli",
  "native_api",
  "models",
  "selected_model",
  "concurrency",
  "context_length",
  "runtime_format",
  "openai_api",
  "server",
  "opencode_provider",
  "korvane_config",
  "git_repository",
  "telemetry",
  "capacity_profile",
  "agent_sandbox",
  "fleet_support",
  "fleet_discovery",
  "downloaded_models",
  "loaded_instances",
  "duplicate_instances",
  "planner_model",
  "reviewer_model",
  "fast_pool",
  "strong_pool",
  "fleet_profile",
] as const;

export type CheckId = (typeof CHECK_IDS)[number];

export interface Check {
  id: CheckId;
  level: CheckLevel;
  name: string;
  detail: string;
  stage?: string | null;
  remedy?: string | null;
  // The backend id ("ollama") a check is about, for the checks whose name
  // depends on the backend ("Ollama server", "Loaded models"); else none.
  backend?: string | null;
}

// Whether the checks hold a passing check of `id` (about `backend`, when given).
export function passes(checks: Check[], id: CheckId, backend?: string): boolean {
  return checks.some((check) => check.id === id && check.level === "PASS" && (backend === undefined || check.backend === backend));
}

export interface TaskSpec {
  id: string;
  title: string;
  description: string;
  depends_on: string[];
  acceptance_criteria: string[];
  files_hint: string[];
  risk: "low" | "medium" | "high";
  complexity: "low" | "medium" | "high";
  preferred_tier: typeof ANY_TIER | Tier;
}

export interface Plan {
  goal: string;
  tasks: TaskSpec[];
}

export type TaskStatus =
  | "pending"
  | "ready"
  | "running"
  | "validating"
  | "reviewing"
  | "retrying"
  | "merged"
  | "failed"
  | "needs_manual_resolution"
  | "blocked";

// The words of the core's enumerations (core/records/terms.hpp and
// status.hpp), which the page decides on by name here and nowhere by
// spelling: a contract test (tests/bridge) holds these equal to the core's.
export const TIERS = { fast: "fast", strong: "strong" } as const;
export type Tier = (typeof TIERS)[keyof typeof TIERS];
export const ROLES = { planner: "planner", worker: "worker", reviewer: "reviewer" } as const;
export type Role = (typeof ROLES)[keyof typeof ROLES];
// A task's or a routing rule's word for "whichever tier has room".
export const ANY_TIER = "auto";
export const SCHEDULERS = { adaptive: "adaptive", fixed: "fixed", naive: "naive" } as const;
export type SchedulerName = (typeof SCHEDULERS)[keyof typeof SCHEDULERS];
export const DEFAULT_SCHEDULER = SCHEDULERS.adaptive;

// The groups of task statuses the page decides on, as the core's table
// holds them (what each means is written beside the core's).
export const STATUS_GROUPS = {
  active: ["running", "validating", "reviewing", "retrying"],
  settled: ["merged", "failed", "needs_manual_resolution", "blocked"],
  unfinished: ["failed", "needs_manual_resolution", "blocked"],
  failed: ["failed", "needs_manual_resolution"],
  waiting: ["pending", "ready"],
  kept_by_resume: ["merged", "failed", "needs_manual_resolution"],
} as const satisfies Record<string, readonly TaskStatus[]>;

// Whether `status` is one of the group's.
export const inGroup = (group: keyof typeof STATUS_GROUPS, status: unknown): boolean =>
  (STATUS_GROUPS[group] as readonly unknown[]).includes(status);

export interface MergeConflict {
  status: string;
  resolution_worktree?: string | null;
  resolution_branch?: string | null;
  conflicting_files?: string[];
  related_tasks?: string[];
  preparation_error?: string | null;
  manual_steps?: string[];
  [field: string]: unknown;
}

export interface AttemptEntry {
  attempt?: number | null;
  outcome?: string | null;
  [field: string]: unknown;
}

export interface TaskRuntime {
  spec: TaskSpec;
  status: TaskStatus | string;
  branch?: string | null;
  worktree?: string | null;
  attempt_started_at?: string | null;
  wall_seconds?: number | null;
  activity?: string | null;
  summary?: string | null;
  failure?: string | null;
  failure_type?: string | null;
  failure_reason?: string | null;
  merge_conflict?: MergeConflict | null;
  assigned_model?: string | null;
  assigned_instance?: string | null;
  routing_reason?: string | null;
  reviewer_instance?: string | null;
  review_approved?: boolean | null;
  reviewer_reason?: string | null;
  retry_count?: number | null;
  validation_passed?: boolean | null;
  validation_exit_code?: number | null;
  validation_command?: string[];
  validation_detail?: string | null;
  attempt_history?: AttemptEntry[];
  files_changed?: number | null;
  [field: string]: unknown;
}

export interface RunState {
  run_id: string;
  goal: string;
  repository: string;
  integration_branch: string;
  tasks: Record<string, TaskRuntime>;
  scheduler: string;
  target_concurrency: number;
  parallel_limit: number;
  created_at?: string;
  updated_at?: string;
  planner_model?: string | null;
  reviewer_model?: string | null;
  fleet_topology?: { instances?: ModelInstance[]; [field: string]: unknown } | null;
  applied_branch?: string | null;
  applied_commit?: string | null;
  applied_at?: string | null;
  pushed_remote?: string | null;
  pushed_branch?: string | null;
  [field: string]: unknown;
}

// A past run from "runs.list".
export interface RunRecord {
  run_id: string;
  goal?: string;
  scheduler?: string;
  status?: string;
  created_at?: string;
  duration_seconds?: number | null;
  merged?: number;
  tasks?: number;
  [field: string]: unknown;
}

export interface ModelInstance {
  instance_id: string;
  model_key: string;
  capability_tier?: string;
  roles?: string[];
  admission_target?: number | null;
  parallel_limit?: number | null;
  queued_requests?: number | null;
  context_length?: number | null;
  [field: string]: unknown;
}

export interface CombinationModel {
  model: string;
  instances?: number | null;
  context_length?: number | null;
  [field: string]: unknown;
}

export interface ModelCombination {
  id: string;
  name?: string;
  models?: CombinationModel[];
  capacity?: string;
  [field: string]: unknown;
}

// The "fleet.status" document.
export interface FleetStatus {
  enabled?: boolean;
  planner_model?: string | null;
  reviewer_model?: string | null;
  downloaded_models?: Array<Record<string, unknown>>;
  loaded_instances?: ModelInstance[];
  fast_pool?: ModelInstance[];
  strong_pool?: ModelInstance[];
  combinations?: ModelCombination[];
  active_combination_id?: string | null;
  configured_models?: CombinationModel[];
  calibration_stale?: boolean;
  calibration?: CalibrationState;
  [field: string]: unknown;
}

// How far the loaded models' capacity has been measured ("fleet.status"
// `calibration`).
export interface CalibrationState {
  state?: "current" | "missing" | "stale" | "not_required" | string;
  topology?: string;
  suggested?: "quick" | "full" | null;
  ready?: boolean;
  signature?: string;
  reason?: string;
  measured_models?: string[];
  expected_models?: string[];
  pending_models?: string[];
  // The chats the suggested measurement sends.
  requests?: number;
  [field: string]: unknown;
}

export type BackendId = "lmstudio" | "ollama" | "llamacpp" | "vllm";

export interface InferenceConfig {
  backend: BackendId | string;
  base_url: string;
  model: string | null;
}

export interface ServerStatus {
  backend: string;
  base_url: string;
  reachable: boolean;
  error: string | null;
}

export interface HealthAnswer {
  reachable: boolean;
  backend: string;
  error: string | null;
  configured_model: string | null;
  loaded_models: string[];
  selected_model: string | null;
  // The doctor's checks this answer speaks for, as the doctor words them,
  // and the ids of the doctor's checks they replace.
  checks: Check[];
  replaces: CheckId[];
}

export interface ApprovalRequest {
  request_id: string;
  command: string;
  task_id: string;
  run_id: string;
  requested_at: string;
  reason: string;
}

export type ApprovalDecision = "deny" | "once" | "always";

export interface ProjectPreferences {
  completion_action?: "none" | "commit" | "commit_and_push";
  auto_start_plans?: boolean;
  stop_models_on_finish?: boolean;
  stop_models_on_stop?: boolean;
  model_combination_id?: string | null;
}

// The page's copy of the core's backends' table (config/backend.hpp), held
// equal to it by a contract test (tests/bridge/page_backends_test.mjs).
export const BACKEND_NAMES: Record<string, string> = {
  lmstudio: "LM Studio",
  ollama: "Ollama",
  llamacpp: "llama.cpp",
  vllm: "vLLM",
};

export const BACKEND_ADDRESSES: Record<string, string> = {
  lmstudio: "http://127.0.0.1:1234",
  ollama: "http://127.0.0.1:11434",
  llamacpp: "http://127.0.0.1:8080",
  vllm: "http://127.0.0.1:8000",
};

// The backend the page shows for an id: any id it does not know shows as LM Studio.
export function shownBackend(id: string | null | undefined): string {
  return id && id in BACKEND_NAMES ? id : "lmstudio";
}

export function backendName(id: string | null | undefined): string {
  return BACKEND_NAMES[shownBackend(id)];
}

export const ACTIVE_STATUSES: readonly string[] = STATUS_GROUPS.active;
export const TERMINAL_STATUSES: readonly string[] = STATUS_GROUPS.settled;

export function runTasks(run: RunState | null | undefined): TaskRuntime[] {
  return run ? Object.values(run.tasks ?? {}) : [];
}

// At least one task and every task ended.
export function runComplete(run: RunState | null | undefined): boolean {
  const tasks = runTasks(run);
  return tasks.length > 0 && tasks.every((task) => TERMINAL_STATUSES.includes(String(task.status)));
}
