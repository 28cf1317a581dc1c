// The command palette's entries and the window's keyboard shortcuts, as data
// the views show and one function that carries out what each names.
import { servedName } from "../../lib/protocol";
import type { EnvironmentFocus, Page } from "../shared/types";

export type PaletteAction =
  | "new-run"
  | "open-project"
  | "new-project"
  | "manage-projects"
  | "setup"
  | "models"
  | "verify-setup"
  | "settings";

export interface PaletteEntry {
  name: string;
  action: PaletteAction;
}

const ALL_ENTRIES: PaletteEntry[] = [
  { name: "New Run", action: "new-run" },
  { name: "Open Project", action: "open-project" },
  { name: "New Project", action: "new-project" },
  { name: "Manage Projects", action: "manage-projects" },
  { name: "Setup", action: "setup" },
  { name: "Models", action: "models" },
  { name: "Verify setup", action: "verify-setup" },
  { name: "Settings", action: "settings" },
];

// "Verify setup" starts the end-to-end verification, so it is offered only
// once the core carries that out.
export function paletteEntries(): PaletteEntry[] {
  return ALL_ENTRIES.filter((entry) => entry.action !== "verify-setup" || servedName("smoke.start") !== null);
}

export function filterEntries(entries: PaletteEntry[], search: string): PaletteEntry[] {
  const needle = search.trim().toLowerCase();
  return entries.filter((entry) => entry.name.toLowerCase().includes(needle));
}

// What the palette and the shortcuts ask of the page.
export interface CommandTarget {
  openOverlay(name: "palette" | "projectsDialog" | "newProjectDialog", open?: boolean): void;
  showPage(page: Page): void;
  showEnvironment(focus: EnvironmentFocus): void;
  // A new conversation in the active project, ready for a goal; the work page without one.
  startNewWork(): void;
  openProjectFolder(): Promise<void>;
  toggleSidebar(): void;
  verifySetup(): Promise<void>;
}

// What a palette entry or a shortcut names.
function perform(target: CommandTarget, action: PaletteAction): void {
  switch (action) {
    case "new-run":
      return target.startNewWork();
    case "open-project":
      void target.openProjectFolder();
      return;
    case "new-project":
      return target.openOverlay("newProjectDialog");
    case "manage-projects":
      return target.openOverlay("projectsDialog");
    case "setup":
      return target.showEnvironment("setup");
    case "verify-setup":
      target.showEnvironment("setup");
      void target.verifySetup();
      return;
    case "models":
      return target.showEnvironment("library");
    case "settings":
      return target.showPage("settings");
  }
}

export function runPaletteAction(target: CommandTarget, action: PaletteAction): void {
  target.openOverlay("palette", false);
  perform(target, action);
}

// The modifier the shortcuts use: Cmd on macOS, Ctrl elsewhere.
export function isMacPlatform(platform: string): boolean {
  return /mac/i.test(platform);
}

export function modifierName(mac: boolean): string {
  return mac ? "⌘" : "Ctrl+";
}

export type Shortcut = "palette" | "sidebar" | "escape" | Extract<PaletteAction, "new-run" | "open-project" | "settings">;

export interface KeyPress {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const WITH_MODIFIER: Record<string, Shortcut> = {
  k: "palette",
  n: "new-run",
  o: "open-project",
  b: "sidebar",
  ",": "settings",
};

// The shortcut a key press makes, or none. Only the platform's own modifier
// counts, alone: Ctrl+K on macOS stays the text field's.
export function shortcutOf(press: KeyPress, mac: boolean): Shortcut | null {
  if (press.key === "Escape" && !press.metaKey && !press.ctrlKey && !press.altKey) return "escape";
  const modifier = mac ? press.metaKey && !press.ctrlKey : press.ctrlKey && !press.metaKey;
  if (!modifier || press.altKey || press.shiftKey) return null;
  return WITH_MODIFIER[press.key.toLowerCase()] ?? null;
}

export function runShortcut(target: CommandTarget, shortcut: Shortcut): void {
  switch (shortcut) {
    case "palette":
      return target.openOverlay("palette");
    case "sidebar":
      return target.toggleSidebar();
    case "escape":
      target.openOverlay("palette", false);
      target.openOverlay("newProjectDialog", false);
      target.openOverlay("projectsDialog", false);
      return;
    default:
      return perform(target, shortcut);
  }
}
