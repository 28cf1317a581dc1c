// The window's keyboard shortcuts, on the whole document.
import { useEffect } from "react";
import { isMacPlatform, shortcutOf } from "../../state/dialogs/palette";
import { useApp } from "../context";

export const MAC = typeof navigator !== "undefined" && isMacPlatform(navigator.platform);

export function useShortcuts(): void {
  const app = useApp();
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const shortcut = shortcutOf(event, MAC);
      if (!shortcut) return;
      // The key is the page's, Escape too: the web view does nothing of its
      // own with it (stop a load, leave full screen, clear a field).
      event.preventDefault();
      app.runShortcut(shortcut);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [app]);
}
