// The native services as demo mode offers them: the folder pickers answer
// the demo's fixed folders, confirmations are the browser's own box, and no
// notification leaves the page (a demo's run is not the user's work), and no
// update is checked for (the demo's is not the installed app's world). The
// rest is the shell's, which outside it does nothing.
import type { NativeServices } from "../lib/native";
import { OPEN_PROJECT_TITLE } from "../state/projects";
import { DEMO_FOLDER, DEMO_PROJECT_PATH } from "./data";

export function demoNativeServices(shell: NativeServices): NativeServices {
  return {
    ...shell,
    // The project picker opens the demo project; the parent picker its folder.
    pickFolder: async (title) => (title === OPEN_PROJECT_TITLE ? DEMO_PROJECT_PATH : DEMO_FOLDER),
    confirm: async (message) => window.confirm(message),
    notify: async () => {},
    checksUpdates: () => false,
  };
}
