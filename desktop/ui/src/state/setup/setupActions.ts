// The Setup Center's actions besides the repair pass (installs.ts): a fresh
// look at the environment, the switch of the machine-wide inference backend,
// the backend's local server, and the end-to-end verification. One action
// runs at a time (the action state); server actions hold their own flag.
import { LIMITS } from "../../lib/coreClient";
import { errorText, isCancellation } from "../../lib/errors";
import { BACKEND_ADDRESSES, backendName, type ServerStatus } from "../../lib/protocol";
import { perPage, type PageHost } from "../shared/host";
import { controlFacts, refusal } from "../environment/controls";
import { refreshEnvironment, refreshProject } from "../environment/refresh";
import { logSetup } from "./setupLog";
import type { VerificationStep } from "./slice";

const rootPayload = (app: PageHost): Record<string, unknown> => {
  const root = app.state.activeProject?.path;
  return root ? { root } : {};
};

// The project's facts with a project, else the machine-wide ones.
function refresh(app: PageHost): Promise<unknown> {
  const project = app.state.activeProject;
  return project ? refreshProject(app, project) : refreshEnvironment(app);
}

function logFailure(app: PageHost, error: unknown, prefix = ""): void {
  app.showError(error);
  app.set(logSetup(prefix + errorText(error), "error"));
}

export async function recheck(app: PageHost): Promise<void> {
  if (app.state.setup.actionState !== "idle") return;
  const backend = backendName(app.state.environment.inference.backend);
  app.set({ setup: { actionState: "checking" }, banner: null });
  app.set(logSetup(`Re-checking Git, ${backend}, OpenCode, models, and project configuration…`));
  try {
    await refresh(app);
    app.set(logSetup("Environment checks refreshed.", "success"));
  } catch (error) {
    logFailure(app, error);
  } finally {
    app.set({ setup: { actionState: "idle" } });
  }
}

const MOVING_TRANSFERS = new Set(["downloading", "pausing", "cancelling"]);

// The backend is the machine-wide environment's: every project follows it.
export async function switchBackend(app: PageHost, backend: string): Promise<void> {
  const previous = app.state.environment.inference;
  if (backend === previous.backend || app.state.setup.actionState !== "idle" || refusal("inference.configure", controlFacts(app.state))) return;
  if (app.state.library.transfers.some((transfer) => MOVING_TRANSFERS.has(transfer.status))) {
    app.set({ banner: "Pause or cancel the active model download before switching inference backends." });
    return;
  }
  const name = backendName(backend);
  const root = rootPayload(app);
  app.set({
    setup: {
      actionState: "switching-backend",
      verificationSteps: [],
    },
    banner: null,
    environment: { inference: { backend, base_url: BACKEND_ADDRESSES[backend] ?? BACKEND_ADDRESSES.lmstudio, model: null } },
  });
  app.set(logSetup(`Switching this machine's inference backend to ${name}…`));
  try {
    await app.client.command("inference.configure", { ...root, backend });
    const status = await app.client
      .command<ServerStatus>("inference.server.status", { ...root, backend }, LIMITS.serverStatus)
      .catch(() => null);
    app.set({ environment: { serverStatus: status } });
    await refresh(app);
    app.set(logSetup(`${name} selected. No software was downloaded. Setup now shows anything this machine still needs.`, "success"));
  } catch (error) {
    app.set({ environment: { inference: previous } });
    logFailure(app, error);
  } finally {
    app.set({ setup: { actionState: "idle" } });
  }
}

export type ServerAction = "start" | "stop" | "restart";

interface ServerAnswer {
  ok?: boolean;
  status?: ServerStatus;
}

export async function controlServer(app: PageHost, action: ServerAction): Promise<void> {
  const command = `inference.server.${action}` as const;
  if (app.state.setup.serverBusy || app.state.setup.actionState !== "idle" || refusal(command, controlFacts(app.state))) return;
  const id = app.state.environment.inference.backend;
  // The user reads the backend's name, never its id.
  const name = backendName(id);
  app.set({ setup: { serverBusy: true }, banner: null });
  app.set(logSetup(`${{ start: "Starting", stop: "Stopping", restart: "Restarting" }[action]} ${name} server…`));
  try {
    const answer = await app.client.command<ServerAnswer>(
      command,
      { ...rootPayload(app), backend: id },
      action === "restart" ? LIMITS.serverRestart : LIMITS.serverStartStop,
    );
    const status = answer?.status ?? null;
    if (status) app.set({ environment: { serverStatus: status } });
    const reachable = status?.reachable === true;
    if (action === "stop") {
      if (reachable) {
        const text = `${name} is still answering at ${status?.base_url}. Korvane could not stop it; quit it from its own app or terminal.`;
        app.set({ banner: text });
        app.set(logSetup(text, "error"));
      } else {
        app.set(logSetup(`${name} server stopped.`, "success"));
      }
    } else if (reachable) {
      app.set(logSetup(`${name} server ${action === "start" ? "started" : "restarted"} successfully.`, "success"));
    } else {
      const error = status?.error || (action === "start" ? "the endpoint never answered" : "the endpoint never came back");
      app.set({ banner: error });
      app.set(logSetup(`Could not ${action} server: ${error}`, "error"));
    }
    await refresh(app);
  } catch (error) {
    logFailure(app, error);
  } finally {
    app.set({ setup: { serverBusy: false } });
  }
}

interface SmokeAnswer {
  success?: boolean;
  steps?: VerificationStep[];
  duration_seconds?: number;
}

// The running verification's cancel handle.
const verificationCancel = perPage(() => ({ current: null as AbortController | null }));

// "Verify setup": the whole chain on a throw-away repository, cancellable
// with "Stop verification".
export async function verifySetup(app: PageHost): Promise<void> {
  const project = app.state.activeProject;
  if (!project || app.state.setup.actionState !== "idle") return;
  const chain = `Git → ${backendName(app.state.environment.inference.backend)} → model → OpenCode → Korvane`;
  const controller = new AbortController();
  verificationCancel(app).current = controller;
  app.set({ setup: { actionState: "testing", verificationSteps: [] }, banner: null });
  app.set(logSetup(`Verify setup started: ${chain}.`));
  try {
    const answer = await app.client.command<SmokeAnswer>("smoke.start", { root: project.path }, LIMITS.smoke, controller.signal);
    const steps = Array.isArray(answer?.steps) ? answer.steps : [];
    app.set({ setup: { verificationSteps: steps } });
    const failed = steps.find((step) => !step.success);
    if (answer?.success === true && !failed) {
      app.set(logSetup(`Setup verified in ${(answer.duration_seconds ?? 0).toFixed(1)} seconds.`, "success"));
      app.notify("Setup verified", `${chain} passed.`);
    } else {
      const text =
        `${failed?.layer || "Korvane"} verification failed: ${failed?.detail || "The pipeline did not complete."}` +
        (failed?.remedy ? ` Fix: ${failed.remedy}` : "");
      app.set({ banner: text });
      app.set(logSetup(text, "error"));
    }
    await refreshProject(app, app.state.activeProject);
  } catch (error) {
    if (isCancellation(errorText(error))) {
      app.set(logSetup("Setup verification stopped by you.", "warning"));
    } else {
      logFailure(app, error, "Setup verification stopped: ");
    }
  } finally {
    verificationCancel(app).current = null;
    app.set({ setup: { actionState: "idle" } });
  }
}

export function stopVerification(app: PageHost): void {
  verificationCancel(app).current?.abort();
}
