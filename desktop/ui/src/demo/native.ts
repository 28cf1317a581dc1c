// The native services as demo mode offers them: the folder pickers are the
// browser's own prompt, offering the demo's fixed folders, confirmations are
// the browser's own box, no folder is revealed (there are none on this
// machine, and the controls say so), no notification leaves the page (a
// demo's run is not the user's work), and no update is checked for (the
// demo's is not the installed app's world). The rest is the shell's, which
// outside it does nothing.
import type { NativeServices } from "../lib/native";
import { OPEN_PROJECT_TITLE } from "../state/work/projects";
import { DEMO_FOLDER, DEMO_PROJECT_PATH } from "./data";

export const NO_FOLDERS = "Not in the demo: its projects have no folders on this machine to show.";

export function demoNativeServices(shell: NativeServices): NativeServices {
  return {
    // The shell's own, asked of it as they are (a class's methods included).
    startDragging: () => shell.startDragging(),
    exitApp: () => shell.exitApp(),
    inShell: () => shell.inShell(),
    updaterConfigured: () => shell.updaterConfigured(),
    loadUpdater: () => shell.loadUpdater(),
    // The project picker offers the demo project; the parent picker its folder.
    pickFolder: async (title) => {
      const chosen = window.prompt(title, title === OPEN_PROJECT_TITLE ? DEMO_PROJECT_PATH : DEMO_FOLDER);
      return chosen && chosen.trim() !== "" ? chosen.trim() : null;
    },
    confirm: async (message) => window.confirm(message),
    notify: async () => {},
    reveal: async () => {
      throw new Error(NO_FOLDERS);
    },
    declined: (action) => (action === "reveal" ? NO_FOLDERS : null),
    checksUpdates: () => false,
  };
}
