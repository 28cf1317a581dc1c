// What the Setup Center shows, as pure functions of the page state: the one
// recommended next action, the stage rail, the verification chain, the checks
// worth attention, the live activity headline, the server panel and the
// progress card. The views only lay these out.
import {
  BACKEND_ADDRESSES,
  backendName,
  passes,
  shownBackend,
  type Check,
  type CheckId,
  type FleetStatus,
  type InferenceConfig,
  type ServerStatus,
} from "../../lib/protocol";
import type { ActionState, SetupLogLine, SetupProgress, VerificationStep } from "./slice";
import type { EnvironmentSlice } from "../environment/slice";

export const STAGES = ["System", "Runtime", "Model", "Project", "Optional"] as const;

export const stageOf = (check: Check): string => check.stage || "System";

const stageRank = (stage: string): number => {
  const rank = (STAGES as readonly string[]).indexOf(stage);
  return rank < 0 ? STAGES.length : rank;
};

// The checks in stage order; within a stage, as the doctor listed them.
export function inStageOrder(checks: Check[]): Check[] {
  return checks
    .map((check, index) => ({ check, index }))
    .sort((a, b) => stageRank(stageOf(a.check)) - stageRank(stageOf(b.check)) || a.index - b.index)
    .map(({ check }) => check);
}

// The first failing check of the earliest stage.
export function nextCheck(checks: Check[]): Check | null {
  return inStageOrder(checks).find((check) => check.level === "FAIL") ?? null;
}

// ------------------------------------------------------------ verification chain

export function chainLayers(backend: string): string[] {
  return ["Git", backendName(backend), "Model", "OpenCode", "Korvane"];
}

const DERIVED_LAYERS: Array<[string[], string]> = [
  [["git", "worktree"], "Git"],
  [["ollama"], "Ollama"],
  [["llama.cpp", "llama-server"], "llama.cpp"],
  [["vllm"], "vLLM"],
  [["lm studio"], "LM Studio"],
  [["model"], "Model"],
  [["opencode"], "OpenCode"],
];

// The layer a verification step belongs to: its own, else one its name gives.
export function stepLayer(step: Pick<VerificationStep, "name" | "layer">): string {
  if (step.layer) return step.layer;
  const name = step.name.toLowerCase();
  return DERIVED_LAYERS.find(([words]) => words.some((word) => name.includes(word)))?.[1] ?? "Korvane";
}

export type LayerState = "failed" | "running" | "passed" | "pending";

export interface ChainLayer {
  layer: string;
  state: LayerState;
  detail: string;
  remedy: string | null;
}

// The live check that speaks for a layer after the verification: what it
// proved then no longer holds once that check fails.
function liveFailure(layer: string, backend: string, checks: Check[]): Check | null {
  const ids: Record<string, CheckId[]> = {
    Git: ["git"],
    [backendName(backend)]: ["server", "native_api"],
    Model: ["models"],
    OpenCode: ["opencode"],
  };
  const own = ids[layer] ?? [];
  // The server's checks speak for the backend's layer only when they are about the chain's backend.
  const about = (check: Check) => layer !== backendName(backend) || backendName(check.backend) === layer;
  return checks.find((check) => check.level === "FAIL" && own.includes(check.id) && about(check)) ?? null;
}

export function verifyChain(backend: string, steps: VerificationStep[], verifying: boolean, checks: Check[] = []): ChainLayer[] {
  const layers = chainLayers(backend);
  const stepsOf = (layer: string) => steps.filter((step) => stepLayer(step) === layer);
  const settled = (layer: string) => {
    const own = stepsOf(layer);
    return own.some((step) => step.success) && !own.some((step) => !step.success);
  };
  return layers.map((layer, index) => {
    const own = stepsOf(layer);
    const failed = own.find((step) => !step.success);
    if (failed) return { layer, state: "failed", detail: failed.detail, remedy: failed.remedy ?? null };
    const earlierSettled = layers.slice(0, index).every(settled);
    const running = verifying && ((layer === "Korvane" && own.length > 0) || (own.length === 0 && earlierSettled));
    if (running) return { layer, state: "running", detail: own.at(-1)?.detail ?? `Checking ${layer}…`, remedy: null };
    const now = verifying ? null : liveFailure(layer, backend, checks);
    if (own.length > 0 && now) return { layer, state: "failed", detail: `Now: ${now.detail}`, remedy: now.remedy ?? null };
    if (own.length > 0) return { layer, state: "passed", detail: own.at(-1)?.detail ?? "", remedy: null };
    return { layer, state: "pending", detail: "Waiting for the previous layer.", remedy: null };
  });
}

export const verificationFailure = (steps: VerificationStep[]) => steps.find((step) => !step.success) ?? null;

export function verified(backend: string, steps: VerificationStep[]): boolean {
  if (verificationFailure(steps)) return false;
  return chainLayers(backend).every((layer) => steps.some((step) => step.success && stepLayer(step) === layer));
}

// ------------------------------------------------------------ next action

export type CardAction =
  | "recheck"
  | "install-opencode"
  | "install-lms"
  | "lms-desktop"
  | "open-library"
  | "open-models"
  | "repair"
  | "initialize-git"
  | "verify"
  | "stop-verification";

export interface CardButton {
  action: CardAction;
  label: string;
  primary: boolean;
}

export interface NextAction {
  // The row of the decision table that applied (0 while verifying).
  row: number;
  heading: string;
  text: string;
  buttons: CardButton[];
  // Checks loaded, none failing and a model loaded.
  ready: boolean;
}

export interface SetupFacts {
  checks: Check[];
  fleet: FleetStatus | null;
  backend: string;
  steps: VerificationStep[];
  actionState: ActionState;
  setupLog: SetupLogLine[];
  // A model is chosen (modelChosen): a safe repair can connect the agent.
  modelChosen?: boolean;
}

// Whether a model is chosen for the machine, by its configured model or a
// fleet of models: without one, a safe repair has nothing to connect the
// agent to, and saving a combination is what does.
export function modelChosen(state: Pick<EnvironmentSlice, "inference" | "fleet">): boolean {
  return Boolean(state.inference.model) || (state.fleet?.configured_models?.length ?? 0) > 0;
}

const LMS_TEXT =
  "LM Studio's official lms CLI lets Korvane orchestrate local models. Download the headless CLI directly, or install LM Studio Desktop.";

function lmsButtons(installing: boolean): CardButton[] {
  return [
    { action: "install-lms", label: installing ? "Installing lms CLI…" : "Download lms CLI", primary: true },
    { action: "lms-desktop", label: "Get LM Studio Desktop", primary: false },
  ];
}

// LM Studio's server check: the one an lms CLI can start.
const lmStudioServer = (check: Check) => check.id === "server" && shownBackend(check.backend) === "lmstudio";

export function lmsMissing(checks: Check[], backend: string): boolean {
  return shownBackend(backend) === "lmstudio" && checks.length > 0 && !passes(checks, "backend_cli", "lmstudio");
}

export function nextAction(facts: SetupFacts): NextAction {
  const { checks, fleet, backend, steps, actionState } = facts;
  const failing = checks.filter((check) => check.level === "FAIL");
  const fleetEmpty = fleet !== null && (fleet.loaded_instances?.length ?? 0) === 0;
  const ready = checks.length > 0 && failing.length === 0 && !fleetEmpty;
  const card = (row: number, heading: string, text: string, buttons: CardButton[]): NextAction => ({
    row,
    heading,
    text,
    buttons,
    ready,
  });

  if (actionState === "testing") {
    return card(0, "Verifying setup", facts.setupLog.at(-1)?.message ?? "Starting with Git…", [
      { action: "stop-verification", label: "Stop verification", primary: false },
    ]);
  }

  const next = nextCheck(checks);
  const missingLms = lmsMissing(checks, backend);
  const modelStep = next ? stageOf(next) === "Model" : fleetEmpty;
  const projectSide =
    next !== null &&
    (next.id === "opencode" || stageOf(next) === "Project" || (lmStudioServer(next) && passes(checks, "backend_cli", "lmstudio")));
  const failedStep = verificationFailure(steps);

  if (checks.length === 0 && !modelStep) {
    return card(1, "Check the environment", "Korvane needs one read-only scan before it can guide the next action.", [
      { action: "recheck", label: "Check now", primary: true },
    ]);
  }
  if (next?.id === "opencode") {
    return card(
      2,
      "Install OpenCode",
      "OpenCode is the local coding worker. Approve its installation once, then Korvane will write the project configuration.",
      [{ action: "install-opencode", label: actionState === "installing" ? "Installing OpenCode…" : "Install OpenCode", primary: true }],
    );
  }
  if (next && lmStudioServer(next) && missingLms) {
    return card(3, "Download lms CLI", LMS_TEXT, lmsButtons(actionState === "installing"));
  }
  if (modelStep) {
    const noDownloads = (fleet?.downloaded_models?.length ?? 0) === 0;
    return noDownloads
      ? card(4, "Download a model", "No local model is downloaded yet. Open Model library to download one without leaving Korvane.", [
          { action: "open-library", label: "Open Model library", primary: true },
        ])
      : card(
          4,
          "Choose a model to load",
          "Everything else is ready. Load one downloaded model in Model combinations and Korvane measures it for you.",
          [{ action: "open-models", label: "Choose a model", primary: true }],
        );
  }
  if (next && !projectSide) {
    return card(5, `Set up ${next.name}`, next.remedy || next.detail, [{ action: "recheck", label: "Re-check", primary: true }]);
  }
  // Every run needs a repository, which no repair makes: the card offers
  // what does, before the project's files that a repair can write.
  const git = failing.find((check) => check.id === "git_repository");
  if (next && git) {
    return card(6, "Make this folder a Git repository", git.remedy || git.detail, [
      { action: "initialize-git", label: actionState === "repairing" ? "Initializing Git…" : "Initialize Git safely", primary: true },
    ]);
  }
  // The agent's connection needs a chosen model, which no repair picks: the
  // card leads to the combinations, as the check's remedy says.
  if (next && next.id === "opencode_provider" && facts.modelChosen === false) {
    return card(6, "Choose the models for this project", next.remedy || next.detail, [
      { action: "open-models", label: "Choose models", primary: true },
    ]);
  }
  if (failing.length > 0) {
    return card(6, "Repair the required items", `${failing.map((check) => check.name).join(", ")} must be ready before the system test.`, [
      { action: "repair", label: actionState === "repairing" ? "Applying repairs…" : "Apply safe repairs", primary: true },
    ]);
  }
  if (missingLms) return card(7, "Download lms CLI", LMS_TEXT, lmsButtons(actionState === "installing"));
  if (failedStep) {
    const text = (failedStep.detail || "Verification did not complete.") + (failedStep.remedy ? ` Fix: ${failedStep.remedy}` : "");
    return card(8, `${stepLayer(failedStep)} needs attention`, text, [{ action: "verify", label: "Verify setup", primary: true }]);
  }
  if (verified(backend, steps)) {
    return card(
      9,
      "Setup is verified",
      "Every step passed. Nothing else is required; run it again only after changing tools or models.",
      [{ action: "verify", label: "Verify again", primary: false }],
    );
  }
  return card(
    10,
    "Verify setup",
    `All required checks pass. Verify Git → ${backendName(backend)} → model → OpenCode → Korvane in one operation.`,
    [{ action: "verify", label: "Verify setup", primary: true }],
  );
}

// ------------------------------------------------------------ stage rail

export type RailState = "optional" | "done" | "blocked";

export interface RailStage {
  stage: string;
  total: number;
  blockers: number;
  state: RailState;
}

export interface StageRail {
  // "Stage <k> of <n>".
  caption: string;
  stages: RailStage[];
}

export function stageRail(checks: Check[]): StageRail | null {
  if (checks.length === 0) return null;
  const present = STAGES.filter((stage) => checks.some((check) => stageOf(check) === stage));
  const stages = present.map((stage): RailStage => {
    const own = checks.filter((check) => stageOf(check) === stage);
    const blockers = own.filter((check) => check.level === "FAIL").length;
    const state: RailState = stage === "Optional" ? "optional" : blockers === 0 ? "done" : "blocked";
    return { stage, total: own.length, blockers, state };
  });
  const required = stages.filter((stage) => stage.stage !== "Optional");
  const firstOpen = required.findIndex((stage) => stage.blockers > 0);
  if (firstOpen < 0) return null;
  return { caption: `Stage ${firstOpen + 1} of ${required.length}`, stages };
}

// ------------------------------------------------------------ checks panel

export interface CheckGroup {
  stage: string;
  checks: Check[];
  // What stands in the place of checks that cannot be made yet.
  placeholder?: string;
}

export const PROJECT_PLACEHOLDER = "Open a project to check it.";

// The stages with checks to show; without a project its stage says what
// would check it, since the machine's checks leave it out.
export function checkGroups(checks: Check[], showAll: boolean, project = true): CheckGroup[] {
  const shown = showAll ? checks : checks.filter((check) => check.level !== "PASS");
  return STAGES.map((stage): CheckGroup => {
    if (stage === "Project" && !project && checks.length > 0) return { stage, checks: [], placeholder: PROJECT_PLACEHOLDER };
    return { stage, checks: shown.filter((check) => stageOf(check) === stage) };
  }).filter((group) => group.checks.length > 0 || group.placeholder);
}

export const CHECK_BADGES: Record<Check["level"], string> = { PASS: "Ready", WARN: "Optional", FAIL: "Required" };

// ------------------------------------------------------------ live activity

export interface ActivityHeadline {
  title: string;
  detail: string;
}

const ACTION_HEADLINES: Partial<Record<ActionState, string>> = {
  installing: "Installer is working",
  testing: "Setup verification is running",
  repairing: "Repairing environment",
  checking: "Checking live services",
};

// The headline while an action runs, else none.
export function activityHeadline(actionState: ActionState, progress: SetupProgress, log: SetupLogLine[]): ActivityHeadline | null {
  if (actionState === "idle") return null;
  if (progress.active) {
    const what = actionState === "installing" ? `Installing ${progress.component ?? "OpenCode"}` : "Setup in progress";
    const percent = progress.percent !== null ? ` · ${Math.round(progress.percent)}%` : "";
    return { title: what + percent, detail: progress.detail || progress.message };
  }
  return {
    title: ACTION_HEADLINES[actionState] ?? "Setup is working",
    detail: log.at(-1)?.message ?? "Waiting for the next update…",
  };
}

// ------------------------------------------------------------ backend and server

export const BACKEND_CHOICES = ["lmstudio", "ollama", "llamacpp", "vllm"] as const;

export interface ServerPanel {
  title: string;
  running: boolean;
  address: string;
}

export function serverPanel(backend: string, status: ServerStatus | null, checks: Check[], inference: InferenceConfig): ServerPanel {
  const own = status && status.backend === backend ? status : null;
  const running = own ? own.reachable : passes(checks, "native_api");
  const address = own?.base_url || (inference.backend === backend ? inference.base_url : "") || BACKEND_ADDRESSES[backend] || BACKEND_ADDRESSES.lmstudio;
  return { title: `Server control (${backendName(backend)})`, running, address };
}

// Whether the core has an installer for Ollama here: only on macOS and
// Windows; on Linux Ollama is installed from the distribution or its site.
export function ollamaInstallable(platform: string): boolean {
  return /mac|win/i.test(platform);
}

export function offersOllamaInstall(checks: Check[], platform: string): boolean {
  return (
    checks.length > 0 && !passes(checks, "backend_cli", "ollama") && !passes(checks, "native_api", "ollama") && ollamaInstallable(platform)
  );
}

export const offersLmsInstall = (checks: Check[]) => checks.length > 0 && !passes(checks, "backend_cli", "lmstudio");

// ------------------------------------------------------------ progress card

export interface ProgressStep {
  name: string;
  state: "done" | "active" | "numbered";
}

export interface ProgressCard {
  title: string;
  subtitle: string;
  percentText: string;
  // The bar's width in percent, or none for an indeterminate bar.
  barWidth: number | null;
  detail: string | null;
  steps: ProgressStep[];
}

const OPENCODE_STEPS = ["Check installer", "Download & install", "Verify binary", "Configure"];
const SETUP_STEPS = ["Diagnostics", "Git", "Runtime", "OpenCode", "Configuration"];

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// The closing notices of a pass that left something (the setup manager's wording).
const ITEMS_LEFT = /still required|needing attention/i;

export function progressCard(progress: SetupProgress): ProgressCard {
  const { component, stage, step, totalSteps, percent, message, detail } = progress;
  const complete = percent === 100 || stage === "completed";
  // A pass that ended with items left is finished, not ready: its closing
  // notice says so in words, and its last event names them.
  const ready = complete && progress.stillRequired.length === 0 && !ITEMS_LEFT.test(message);
  const title = ready ? `${component ?? "Setup"} ready` : message || `Setting up ${component ?? "environment"}…`;
  const subtitle =
    (totalSteps > 1 ? `Step ${step} of ${totalSteps} · ` : "") + (component ? `${component} · ` : "") + (stage ? capitalised(stage) : "Working");
  const names = component === "OpenCode" && totalSteps === 4 ? OPENCODE_STEPS : SETUP_STEPS;
  const steps =
    totalSteps > 1
      ? names.map((name, index): ProgressStep => {
          const place = index + 1;
          return { name, state: complete || place < step ? "done" : place === step ? "active" : "numbered" };
        })
      : [];
  return {
    title,
    subtitle,
    percentText: percent !== null ? `${Math.round(percent)}%` : "In progress",
    barWidth: percent !== null ? Math.min(100, Math.max(4, percent)) : null,
    detail: detail && detail !== message ? detail : null,
    steps,
  };
}

// The progress an action shows before the core's first progress event.
export function placeholderProgress(fields: {
  component: string;
  stage: string;
  step: number;
  totalSteps: number;
  message: string;
  detail?: string;
}): SetupProgress {
  return { active: true, percent: null, detail: fields.detail ?? fields.message, stillRequired: [], ...fields };
}

// The Setup Center's card: the progress while a pass reports it, else the
// placeholder of the action that runs; none when neither.
export function setupCenterProgress(actionState: ActionState, progress: SetupProgress, log: SetupLogLine[]): SetupProgress | null {
  if (progress.active) return progress;
  const newest = log.at(-1)?.message;
  if (actionState === "installing") {
    const message = newest ?? "Installing OpenCode…";
    return placeholderProgress({ component: progress.component ?? "OpenCode", stage: "downloading", step: 2, totalSteps: 4, message });
  }
  if (actionState === "repairing") {
    const message = newest ?? "Repairing environment…";
    return placeholderProgress({ component: "Environment", stage: "repairing", step: 1, totalSteps: 5, message });
  }
  return null;
}
