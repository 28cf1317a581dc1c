// The native services the page uses through the shell's plugins: the folder
// picker, confirmation boxes, system notifications, revealing folders and
// the self-updater.
import { invoke, inShell } from "./shell";
import type { UpdaterClient } from "./updater";

export type MessageKind = "info" | "warning" | "error";
export type RevealKind = "project" | "config" | "logs" | "report";

export type NativeAction = "reveal";

export interface NativeServices {
  pickFolder(title: string): Promise<string | null>;
  confirm(message: string, title: string, kind: MessageKind): Promise<boolean>;
  notify(title: string, body: string): Promise<void>;
  reveal(root: string, kind: RevealKind): Promise<void>;
  startDragging(): Promise<void>;
  // Ends the application through the shell; false outside the shell, where
  // there is no application to end.
  exitApp(): Promise<boolean>;
  // Whether the page runs inside the desktop shell.
  inShell(): boolean;
  // Whether this page checks for updates of the installed app: inside the
  // shell only, and not in the demo, whose world is not this machine's.
  checksUpdates(): boolean;
  // Whether this build of the shell has a self-updater: only a build given a
  // release feed and its signing key has one.
  updaterConfigured(): Promise<boolean>;
  // The updater's client, loaded on first use.
  loadUpdater(): Promise<UpdaterClient>;
  // Why an action's controls cannot act here, or none (the shell's act).
  declined?(action: NativeAction): string | null;
}

export const shellServices: NativeServices = {
  async pickFolder(title) {
    const chosen = await invoke<string | null>("plugin:dialog|open", {
      options: { directory: true, multiple: false, title },
    });
    return typeof chosen === "string" && chosen !== "" ? chosen : null;
  },
  async confirm(message, title, kind) {
    const answer = await invoke<boolean>("plugin:dialog|message", {
      message,
      title,
      kind,
      okLabel: "OK",
      cancelLabel: "Cancel",
    });
    return answer === true;
  },
  async notify(title, body) {
    if (!inShell()) return;
    let granted = (await invoke<boolean>("plugin:notification|is_permission_granted")) === true;
    if (!granted) granted = (await invoke<string>("plugin:notification|request_permission")) === "granted";
    if (granted) await invoke("plugin:notification|notify", { options: { title, body } });
  },
  async reveal(root, kind) {
    await invoke("reveal_korvane_path", { root, kind });
  },
  async startDragging() {
    if (inShell()) await invoke("plugin:window|start_dragging", { label: "main" });
  },
  async exitApp() {
    if (!inShell()) return false;
    await invoke("exit_app");
    return true;
  },
  inShell,
  checksUpdates: inShell,
  async updaterConfigured() {
    return (await invoke<boolean>("updater_configured")) === true;
  },
  async loadUpdater() {
    return (await import("./updater")).updater;
  },
};
