// The project set-up wizard's facts and its git step. The wizard readies a
// project for work: a git repository to give workers their worktrees, and the
// project's connection to the coding agent and the inference server.
import { LIMITS } from "../../lib/coreClient";
import { errorText } from "../../lib/errors";
import { backendName, passes, type Check, type ProjectInfo } from "../../lib/protocol";
import type { PageHost } from "../shared/host";
import { openProject, replaceProjectInfo } from "../work/projects";
import { refreshProject } from "../environment/refresh";
import { logSetup } from "../setup/setupLog";
import type { AppState, EnvironmentFocus } from "../shared/types";
import { introduce } from "../shared/view";

export const WIZARD_STEPS = ["How it works", "Git safety", "Connect tools", "Ready to work"] as const;

export interface WizardFacts {
  gitReady: boolean;
  connected: boolean;
  // The failing checks the wizard cannot settle itself.
  blocking: string[];
  // The project's korvane.toml is in place (opening the project writes it).
  configWritten: boolean;
}

export function wizardFacts(project: ProjectInfo, checks: Check[], backend: string): WizardFacts {
  // The agent's connection to the backend the project uses, the repository
  // and the configuration are what the wizard settles itself.
  const agentCheck = (check: Check) => check.id === "opencode_provider" && backendName(check.backend) === backendName(backend);
  const own = (check: Check) => agentCheck(check) || check.id === "git_repository" || check.id === "korvane_config";
  return {
    gitReady: project.is_git || passes(checks, "git_repository"),
    connected: checks.some((check) => agentCheck(check) && check.level === "PASS") && passes(checks, "korvane_config"),
    blocking: checks.filter((check) => check.level === "FAIL" && !own(check)).map((check) => check.name),
    configWritten: passes(checks, "korvane_config"),
  };
}

// What the "Connect tools" step says it does: opening the project already
// wrote its two files, so the step speaks of what they still lack; without
// a chosen model a safe repair cannot connect OpenCode, and the step sends
// the user to the combinations, where saving one connects it.
export interface ConnectPlan {
  title: string;
  text: string;
  action: "connect" | "choose-models";
}

export function connectPlan(facts: WizardFacts, modelChosen: boolean, backend: string): ConnectPlan {
  const files = facts.configWritten
    ? "korvane.toml and opencode.json are already in this folder: opening the project wrote them."
    : "Korvane writes korvane.toml and opencode.json into this folder.";
  if (!modelChosen) {
    return {
      title: "Choose the models first",
      text: `${files} OpenCode still needs the model it works with: save a model combination, and Korvane writes its models into opencode.json.`,
      action: "choose-models",
    };
  }
  return {
    title: "Connect project",
    text: `${files} Connect project adds the ${backendName(backend)} provider for the chosen model to opencode.json and records the model in korvane.toml.`,
    action: "connect",
  };
}

// Whether step `step` shows the check mark; the introduction never does.
export function stepReady(facts: WizardFacts, step: number): boolean {
  if (step === 1) return facts.gitReady;
  if (step === 2) return facts.connected;
  if (step === 3) return facts.gitReady && facts.connected;
  return false;
}

// The three set-up steps are numbered as the head counts them ("Step <n>
// of 3"); the tour before them is not one of them and carries no number.
export const SET_UP_STEPS = WIZARD_STEPS.length - 1;

export function stepMark(facts: WizardFacts, step: number): "ready" | "tour" | number {
  if (stepReady(facts, step)) return "ready";
  return step === 0 ? "tour" : step;
}

export function wizardHead(step: number): string {
  return step === 0 ? "A two-minute tour" : `Step ${step} of ${SET_UP_STEPS}`;
}

export function stepLabel(facts: WizardFacts, step: number, current: number): string {
  if (step === current) return "You are here";
  if (stepReady(facts, step)) return "Ready";
  // A step behind the user was passed: the tour was read, the others wait.
  if (step < current) return step === 0 ? "Done" : "Needs attention";
  return "Up next";
}

export function blockingWarning(blocking: string[], backend: string): string {
  const names = blocking.join(", ");
  return backend === "ollama" ? `${names} — Ollama installation, if needed, shows its download size and asks separately.` : names;
}

// The wizard is done with ("Close for now", "Not now", "Open project", the
// backdrop before the set-up began): the project counts as introduced and
// its work is shown, or the Environment page on the tab asked for.
export function finishWizard(host: PageHost, toEnvironment: EnvironmentFocus | null): void {
  const path = host.state.dialogs.overlays.wizard;
  if (path) host.set(introduce(path));
  host.set((state: AppState) => ({
    dialogs: { overlays: { ...state.dialogs.overlays, wizard: null } },
    page: toEnvironment ? "environment" : "work",
    ...(toEnvironment ? { environmentFocus: toEnvironment } : {}),
  }));
}

// The wizard again, for a project it was closed on: the project is opened
// first when another one is active, since the wizard acts on the active one.
export async function reopenWizard(host: PageHost, path: string): Promise<void> {
  if (host.state.activeProject?.path !== path) {
    await openProject(host, path, null, true);
    return;
  }
  host.set((state: AppState) => ({ dialogs: { overlays: { ...state.dialogs.overlays, wizard: path } } }));
}

// "Initialize Git safely": a repository with a first commit, then the
// project's facts afresh.
export async function initializeGit(host: PageHost): Promise<void> {
  const project = host.state.activeProject;
  if (!project || host.state.setup.actionState !== "idle") return;
  host.set({ setup: { actionState: "repairing" }, banner: null });
  host.set(logSetup("Initializing a Git repository and creating the first local commit…"));
  try {
    const info = await host.client.command<ProjectInfo>("project.initialize_git", { root: project.path }, LIMITS.projectInitializeGit);
    replaceProjectInfo(host, info);
    await refreshProject(host, info);
    host.set(logSetup("Git repository initialized.", "success"));
  } catch (error) {
    host.showError(error);
    host.set(logSetup(errorText(error), "error"));
  } finally {
    host.set({ setup: { actionState: "idle" } });
  }
}
