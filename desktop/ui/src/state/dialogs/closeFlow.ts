// Closing the application: the close dialog's facts and the flow behind its
// buttons. The shell holds every window close and quit back until this flow
// calls `exit_app`, so the flow must reach it whatever the stops answer.
import { LIMITS } from "../../lib/coreClient";
import { errorText } from "../../lib/errors";
import { passes, servedName } from "../../lib/protocol";
import type { PageHost } from "../shared/host";
import type { AppState } from "../shared/types";

export const CLOSE_DEFAULT_STEP = "Stopping models and server…";

export interface CloseFacts {
  serverRunning: boolean;
  loadedInstances: number;
  // Whether "Stop & close" can stop the inference server as well.
  stopsServer: boolean;
}

export function closeFacts(state: AppState): CloseFacts {
  const serverRunning = state.environment.serverStatus
    ? state.environment.serverStatus.reachable
    : passes(state.environment.checks, "native_api");
  return {
    serverRunning,
    loadedInstances: state.environment.fleet?.loaded_instances?.length ?? 0,
    stopsServer: servedName("inference.server.stop") !== null,
  };
}

export function loadedModelsText(count: number): string {
  if (count === 0) return "None loaded";
  return `${count} ${count === 1 ? "instance" : "instances"} loaded`;
}

// The dialog promises only the stops the core carries out.
export function closeQuestion(facts: CloseFacts): { description: string; note: string } {
  return facts.stopsServer
    ? {
        description: "Would you like to stop the inference server and unload models before closing?",
        note: "Stopping the inference server and unloading models frees GPU VRAM and background system resources.",
      }
    : {
        description: "Would you like to unload models before closing?",
        note: "Unloading models frees GPU VRAM and background system resources.",
      };
}

// "Just close" (stop false) and "Stop & close" (stop true). Failures of the
// stops go to the console only: the user asked to close, and closes.
export async function closeApplication(host: PageHost, stop: boolean): Promise<void> {
  if (host.state.dialogs.closeStep !== null) return;
  host.set({ dialogs: { closeStep: CLOSE_DEFAULT_STEP } });
  const root = host.state.activeProject?.path;
  const withRoot = root ? { root } : {};
  // Outside the shell the page cannot end the application: the close only
  // closes the dialog, and leaves the models and the server to the page,
  // which goes on using them.
  if (stop && host.native.inShell()) {
    host.set({ dialogs: { closeStep: "Unloading models…" } });
    try {
      await host.client.command("models.stop", withRoot, LIMITS.modelsStopOnClose);
    } catch (error) {
      console.warn(`Models were not stopped before closing: ${errorText(error)}`);
    }
    const stopServer = servedName("inference.server.stop");
    if (stopServer) {
      host.set({ dialogs: { closeStep: "Stopping inference server…" } });
      try {
        await host.client.command(stopServer, { ...withRoot, backend: host.state.environment.inference.backend }, LIMITS.serverStopOnClose);
      } catch (error) {
        console.warn(`The inference server was not stopped before closing: ${errorText(error)}`);
      }
    }
  }
  let exiting = false;
  try {
    exiting = await host.native.exitApp();
  } catch (error) {
    console.error(`The application could not exit: ${errorText(error)}`);
  }
  // Outside the shell, or when the shell refused, the page stays: the dialog
  // goes so that the user can close again.
  if (!exiting) host.set((state) => ({ dialogs: { closeStep: null, overlays: { ...state.dialogs.overlays, closeDialog: false } } }));
}

export function cancelClose(host: PageHost): void {
  if (host.state.dialogs.closeStep !== null) return;
  host.set((state) => ({ dialogs: { overlays: { ...state.dialogs.overlays, closeDialog: false } } }));
}
