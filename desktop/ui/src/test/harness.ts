// A page state wired to a scripted core through the real CoreClient, with
// native services and storage that record what the page asked of them.
import { CoreClient } from "../lib/coreClient";
import type { MessageKind, NativeServices, RevealKind } from "../lib/native";
import type { FoundUpdate, UpdaterClient } from "../lib/updater";
import { coreServes, type ProjectInfo, type ServedCommand } from "../lib/protocol";
import { App } from "../state/app";
import type { KeyValueStorage } from "../state/shared/memory";
import { FakeShell } from "./fakeShell";

export class MemoryStorage implements KeyValueStorage {
  readonly values = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [key, value] of Object.entries(initial)) this.values.set(key, value);
  }
  getItem(key: string) {
    return this.values.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.values.set(key, value);
  }
}

// The shell's updater as a test scripts it: what a check finds (or its
// failure), what an installation answers, and what the page asked.
export class ScriptedUpdater implements UpdaterClient {
  found: FoundUpdate | null | Error = null;
  installAnswer: Error | Promise<void> | null = null;
  readonly checks: number[] = [];
  readonly installed: FoundUpdate[] = [];
  readonly closed: FoundUpdate[] = [];

  async check(timeoutMs: number) {
    this.checks.push(timeoutMs);
    if (this.found instanceof Error) throw this.found;
    return this.found;
  }
  async downloadAndInstall(update: FoundUpdate) {
    this.installed.push(update);
    try {
      if (this.installAnswer instanceof Error) throw this.installAnswer;
      await this.installAnswer;
    } finally {
      this.closed.push(update);
    }
  }
  async close(update: FoundUpdate) {
    this.closed.push(update);
  }
}

export class RecordingNative implements NativeServices {
  readonly confirms: Array<{ message: string; title: string; kind: MessageKind }> = [];
  readonly notifications: Array<{ title: string; body: string }> = [];
  readonly reveals: Array<{ root: string; kind: RevealKind }> = [];
  confirmAnswer = true;
  folder: string | null = null;
  exits = 0;
  // What `exitApp` answers: whether the page runs inside the shell, or the
  // shell's refusal.
  exitAnswer: boolean | Error = true;
  shell = true;
  updaterConfiguredAnswer = true;
  readonly updater = new ScriptedUpdater();
  updaterLoads = 0;

  async pickFolder() {
    return this.folder;
  }
  async confirm(message: string, title: string, kind: MessageKind) {
    this.confirms.push({ message, title, kind });
    return this.confirmAnswer;
  }
  async notify(title: string, body: string) {
    this.notifications.push({ title, body });
  }
  async reveal(root: string, kind: RevealKind) {
    this.reveals.push({ root, kind });
  }
  async startDragging() {}
  async exitApp() {
    this.exits += 1;
    if (this.exitAnswer instanceof Error) throw this.exitAnswer;
    return this.exitAnswer;
  }
  inShell() {
    return this.shell;
  }
  checksUpdates() {
    return this.shell;
  }
  async updaterConfigured() {
    return this.updaterConfiguredAnswer;
  }
  async loadUpdater() {
    this.updaterLoads += 1;
    return this.updater;
  }
}

export function projectInfo(path: string, overrides: Partial<ProjectInfo> = {}): ProjectInfo {
  return {
    path,
    name: path.split("/").filter(Boolean).pop() ?? path,
    is_git: true,
    git_branch: "main",
    git_status: "Clean",
    project_type: "General",
    has_config: true,
    planner_timeout_seconds: 1800,
    ...overrides,
  };
}

type Handler = unknown | ((payload: Record<string, unknown>) => unknown);
export type CoreTable = Partial<Record<ServedCommand, Handler>>;

// A core that answers from a table; commands it does not know are refused as
// the real core refuses them. A table may script only commands the core
// serves: one that answers any other would hide the gap it stands in.
export function scriptedCore(table: CoreTable) {
  const unserved = Object.keys(table).filter((name) => !coreServes(name));
  if (unserved.length > 0) throw new Error(`The core does not serve ${unserved.join(", ")}; a scripted core may not answer it`);
  return (command: string, payload: Record<string, unknown>) => {
    if (!(command in table)) return new Error(`Unsupported desktop command: ${command}`);
    const handler = table[command as ServedCommand];
    return typeof handler === "function" ? (handler as (p: Record<string, unknown>) => unknown)(payload) : handler;
  };
}

// The answers of a core that knows the projects given and has nothing else.
export function workingCore(projects: ProjectInfo[], extra: CoreTable = {}) {
  const byPath = new Map(projects.map((project) => [project.path, project]));
  return scriptedCore({
    "app.ping": { protocol: 1, version: "0.8.10", pid: 1, demo: false },
    "command.approvals.list": { approvals: [] },
    "projects.recent": projects.map((project) => ({ path: project.path, opened_at: "2026-01-01T00:00:00+00:00" })),
    "project.inspect": ({ root }: Record<string, unknown>) =>
      byPath.get(String(root)) ?? new Error(`Project folder does not exist: ${String(root)}`),
    "environment.apply": ({ root }: Record<string, unknown>) => ({ root, combination_id: null, adopted: false, written: [] }),
    doctor: [],
    "fleet.status": { loaded_instances: [], combinations: [] },
    "runs.list": [],
    "inference.config": { backend: "lmstudio", base_url: "http://127.0.0.1:1234", model: null },
    "settings.get": { worker: { default_scheduler: "adaptive", max_agents: 8 } },
    "project.preferences.get": {},
    ...extra,
  });
}

export function makeApp(
  script: (command: string, payload: Record<string, unknown>) => unknown,
  storage = new MemoryStorage(),
) {
  const shell = new FakeShell(script);
  const client = new CoreClient({ shell, demo: false });
  const native = new RecordingNative();
  const app = new App({ client, native, storage });
  app.mount();
  return { app, shell, native, storage };
}

// Lets every scripted answer and the work it starts run to the end.
export async function settled(): Promise<void> {
  for (let round = 0; round < 20; round += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}
