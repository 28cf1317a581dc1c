// What the page keeps between sessions in the webview's local storage. Every
// storage error is ignored: a page that cannot remember still works.
import type { AppState } from "./types";
import type { ThemeChoice } from "../settings/slice";

export const STORAGE_KEYS = {
  workspace: "korvane-workspace",
  theme: "korvane-theme",
  automaticUpdates: "korvane-automatic-updates",
  firstLaunchSeen: "korvane-first-launch-seen",
} as const;

export interface WorkspaceMemory {
  projects: string[];
  active: string | null;
  introduced: string[];
  sidebarHidden: boolean;
  detailHidden: boolean;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function safeRead(storage: KeyValueStorage | undefined, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function safeWrite(storage: KeyValueStorage | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // A full or refused storage only costs the memory.
  }
}

function uniqueTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  for (const item of value) if (typeof item === "string") seen.add(item);
  return [...seen];
}

// The stored memory, or none when it is missing, unreadable or not an object.
export function parseWorkspaceMemory(text: string | null): WorkspaceMemory | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const projects = uniqueTexts(record.projects);
  const active =
    typeof record.active === "string" && projects.includes(record.active) ? record.active : (projects[0] ?? null);
  return {
    projects,
    active,
    introduced: uniqueTexts(record.introduced),
    sidebarHidden: record.sidebarHidden === true,
    detailHidden: record.detailHidden === true,
  };
}

// The remembered values of a page state.
export function workspaceMemoryOf(state: AppState): WorkspaceMemory {
  return {
    projects: state.projects.map((project) => project.path),
    active: state.activeProject?.path ?? null,
    introduced: state.introduced,
    sidebarHidden: state.sidebarHidden,
    detailHidden: state.detailHidden,
  };
}

// The memory while remembered projects wait to be reopened (a boot that
// failed reopened none): they stay behind the open ones, so that the next
// start reopens them, and one the user has opened since no longer waits.
export function withWaitingProjects(memory: WorkspaceMemory, waiting: readonly string[], rememberedActive: string | null): WorkspaceMemory {
  const still = waiting.filter((path) => !memory.projects.includes(path));
  if (still.length === 0) return memory;
  const active = memory.active ?? (rememberedActive !== null && still.includes(rememberedActive) ? rememberedActive : null);
  return { ...memory, projects: [...memory.projects, ...still], active };
}

export function readWorkspaceMemory(storage: KeyValueStorage | undefined): WorkspaceMemory | null {
  return parseWorkspaceMemory(safeRead(storage, STORAGE_KEYS.workspace));
}

export function writeWorkspaceMemory(storage: KeyValueStorage | undefined, memory: WorkspaceMemory): void {
  safeWrite(storage, STORAGE_KEYS.workspace, JSON.stringify(memory));
}

export function readTheme(storage: KeyValueStorage | undefined): ThemeChoice {
  const value = safeRead(storage, STORAGE_KEYS.theme);
  return value === "dark" || value === "light" ? value : "system";
}

export function writeTheme(storage: KeyValueStorage | undefined, theme: ThemeChoice): void {
  safeWrite(storage, STORAGE_KEYS.theme, theme);
}

// Anything but "off" counts as on.
export function readAutomaticUpdates(storage: KeyValueStorage | undefined): boolean {
  return safeRead(storage, STORAGE_KEYS.automaticUpdates) !== "off";
}

export function writeAutomaticUpdates(storage: KeyValueStorage | undefined, on: boolean): void {
  safeWrite(storage, STORAGE_KEYS.automaticUpdates, on ? "on" : "off");
}

export function readFirstLaunchSeen(storage: KeyValueStorage | undefined): boolean {
  return safeRead(storage, STORAGE_KEYS.firstLaunchSeen) === "1";
}

export function markFirstLaunchSeen(storage: KeyValueStorage | undefined): void {
  safeWrite(storage, STORAGE_KEYS.firstLaunchSeen, "1");
}

export function pageStorage(): KeyValueStorage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}
