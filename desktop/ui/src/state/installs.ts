// Installations the user approves from a notice: a consent box, then the core's
// repair pass limited to the approved component, then a fresh look at the
// environment.
import { LIMITS } from "../lib/coreClient";
import { servedName } from "../lib/protocol";
import { invoke } from "../lib/shell";
import type { PageHost } from "./host";
import { IDLE_PROGRESS, completedProgress } from "./initial";
import { refreshEnvironment, refreshProject } from "./refresh";
import { logSetup } from "./setupLog";

export type Component = "OpenCode" | "lms";

export const LM_STUDIO_DOWNLOAD_PAGE = "https://lmstudio.ai/download";

const CONSENTS: Record<Component, { title: string; message: string; kind: "info" | "warning" }> = {
  OpenCode: {
    title: "Install OpenCode",
    kind: "info",
    message:
      "Install OpenCode now? Korvane will use a supported installer already available on this Mac (Homebrew or npm), show progress, then finish the project-local configuration.",
  },
  lms: {
    title: "Download lms CLI",
    kind: "info",
    message:
      "Download and install LM Studio's official lms CLI now? Korvane runs LM Studio's official unattended installer into ~/.lmstudio/bin/lms. No desktop application is required.",
  },
};

const WARNING_WORDS = /cancelled|still required|no local llm|install /i;

// Whether the notices offer installations: only once the core can run them.
export function installationsOffered(): boolean {
  return servedName("setup.repair_safe") !== null;
}

export async function approveInstallation(app: PageHost, component: Component): Promise<void> {
  const consent = CONSENTS[component];
  const repair = servedName("setup.repair_safe");
  if (!repair || app.state.actionState !== "idle") return;
  if (!(await app.confirm(consent.message, consent.title, consent.kind))) return;
  const message = `Preparing approved installation: ${component}…`;
  app.set({
    actionState: "installing",
    banner: null,
    setupLogPath: null,
    setupLog: [],
    setupProgress: {
      active: true,
      component,
      stage: "preparing",
      step: 1,
      totalSteps: 4,
      percent: 5,
      message,
      detail: "Initializing environment setup…",
    },
  });
  app.set(logSetup(message));
  const root = app.state.activeProject?.path;
  try {
    const outcome = await app.client.command<{ messages?: string[]; failures?: string[] }>(
      repair,
      root ? { root, approved_components: [component] } : { approved_components: [component] },
      LIMITS.repairSafe,
    );
    const messages = outcome?.messages ?? [];
    const failures = outcome?.failures ?? [];
    for (const line of messages) app.set(logSetup(line, WARNING_WORDS.test(line) ? "warning" : "success"));
    for (const line of failures) app.set(logSetup(line, "error"));
    if (messages.length === 0 && failures.length === 0) {
      app.set(logSetup("Everything was already configured; no changes were needed.", "success"));
    }
    app.set({ setupProgress: completedProgress() });
    await (root ? refreshProject(app, app.state.activeProject) : refreshEnvironment(app));
  } catch (error) {
    app.showError(error);
    const text = error instanceof Error ? error.message : String(error);
    app.set(logSetup(text, "error"));
    app.set({ setupProgress: { ...IDLE_PROGRESS, message: `Setup failed: ${text}` } });
  } finally {
    app.set({ actionState: "idle" });
  }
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
