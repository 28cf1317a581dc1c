// The core's repair pass as the page runs it: a safe repair, or the
// installations the user approves (a consent box, then the pass limited to the
// approved component), each followed by a fresh look at the environment.
import { LIMITS } from "../../lib/coreClient";
import { errorText } from "../../lib/errors";
import { servedName } from "../../lib/protocol";
import { invoke } from "../../lib/shell";
import type { PageHost } from "../shared/host";
import { controlFacts, refusal } from "../environment/controls";
import { IDLE_PROGRESS, completedProgress } from "./slice";
import { refreshEnvironment, refreshProject } from "../environment/refresh";
import { isMacPlatform } from "../dialogs/palette";
import { logSetup } from "./setupLog";
import { messageTone, outcomeFailures, outcomeMessages, setupResult, stillRequired, type OutcomeRecord } from "./setupOutcome";

export type Component = "OpenCode" | "Ollama" | "lms";

export const LM_STUDIO_DOWNLOAD_PAGE = "https://lmstudio.ai/download";
// The installer scripts the core fetches by default (its settings
// KORVANE_LMSTUDIO_INSTALL_SCRIPT and KORVANE_OPENCODE_INSTALL_SCRIPT): the
// consent names the address of what will run.
export const LMS_INSTALL_SCRIPT = "https://lmstudio.ai/install.sh";
export const OPENCODE_INSTALL_SCRIPT = "https://opencode.ai/install";

const platform = () => (typeof navigator !== "undefined" ? navigator.platform : "");

// The consents say where the software comes from on the machine at hand.
function consent(component: Component, system: string): { title: string; message: string; kind: "info" | "warning" } {
  const mac = isMacPlatform(system);
  switch (component) {
    case "OpenCode":
      return {
        title: "Install OpenCode",
        kind: "info",
        message: `Install OpenCode now? Korvane will use a supported installer already available on ${mac ? "this Mac (Homebrew or npm)" : "this machine (npm)"}, show progress, then finish the project-local configuration. Where none is available it runs OpenCode's official installer script from ${OPENCODE_INSTALL_SCRIPT}.`,
      };
    case "Ollama":
      return {
        title: "Install Ollama",
        kind: "warning",
        message: `Download and install Ollama now? The ${mac ? "macOS" : "Windows"} runtime is roughly 300 MB and model downloads are separate, often several GB. Korvane will use Ollama's official installer only after this approval and will first check whether Ollama is already installed.`,
      };
    case "lms":
      return {
        title: "Download lms CLI",
        kind: "info",
        message: `Download and install LM Studio's official lms CLI now? Korvane runs LM Studio's official unattended installer script from ${LMS_INSTALL_SCRIPT} into ~/.lmstudio/bin/lms. No desktop application is required.`,
      };
  }
}

// Whether the notices offer installations: only once the core can run them.
export function installationsOffered(): boolean {
  return servedName("setup.repair_safe") !== null;
}

// The core's repair pass: a safe repair with no components, else the
// installation of the approved ones; its outcome goes to the log, then the
// environment is read again.
export async function runRepair(app: PageHost, components: Component[]): Promise<void> {
  const repair = servedName("setup.repair_safe");
  if (!repair || app.state.setup.actionState !== "idle" || refusal(repair, controlFacts(app.state))) return;
  const installing = components.length > 0;
  const message = installing ? `Preparing approved installation: ${components.join(", ")}…` : "Starting a safe repair pass…";
  app.set({
    setup: {
      actionState: installing ? "installing" : "repairing",
      setupLogPath: null,
      setupLog: [],
      setupResult: null,
      setupProgress: {
        active: true,
        component: installing ? components[0] : "System",
        stage: "preparing",
        step: 1,
        totalSteps: components.length === 1 ? 4 : 5,
        percent: 5,
        message,
        detail: "Initializing environment setup…",
        stillRequired: [],
      },
    },
    banner: null,
  });
  app.set(logSetup(message));
  const root = app.state.activeProject?.path;
  try {
    const outcome = await app.client.command<OutcomeRecord>(
      repair,
      root ? { root, approved_components: components } : { approved_components: components },
      LIMITS.repairSafe,
    );
    const messages = outcomeMessages(outcome);
    const failures = outcomeFailures(outcome);
    const left = stillRequired(outcome);
    for (const line of messages) app.set(logSetup(line, messageTone(line, left)));
    for (const line of failures) app.set(logSetup(line, "error"));
    if (messages.length === 0 && failures.length === 0) {
      app.set(logSetup("Everything was already configured; no changes were needed.", "success"));
    }
    app.set({ setup: { setupProgress: completedProgress(left), setupResult: setupResult(components, outcome) } });
    await (root ? refreshProject(app, app.state.activeProject) : refreshEnvironment(app));
  } catch (error) {
    app.showError(error);
    const text = errorText(error);
    app.set(logSetup(text, "error"));
    app.set({ setup: { setupProgress: { ...IDLE_PROGRESS, message: `Setup failed: ${text}` } } });
  } finally {
    app.set({ setup: { actionState: "idle" } });
  }
}

export async function approveInstallation(app: PageHost, component: Component, system: string = platform()): Promise<void> {
  if (!installationsOffered() || app.state.setup.actionState !== "idle") return;
  const asked = consent(component, system);
  if (!(await app.confirm(asked.message, asked.title, asked.kind))) return;
  await runRepair(app, [component]);
}

// The shell does not grant its URL opener to the page, so the page opens the
// address itself and the shell hands it to the system browser.
export async function openLmStudioDownload(): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url: LM_STUDIO_DOWNLOAD_PAGE });
  } catch {
    window.open(LM_STUDIO_DOWNLOAD_PAGE, "_blank", "noopener");
  }
}
