// The page: it holds the state, applies the core's events to it, and puts the
// operations together for the views. One instance lives for the page's life;
// views read `store` and call the methods. No state module imports this one:
// each operation is given the page as the narrow `PageHost` it needs.
import type { CoreClient, CoreEvent } from "../lib/coreClient";
import { errorText, isCancellation } from "../lib/errors";
import type { MessageKind, NativeServices, RevealKind } from "../lib/native";
import type { ProjectInfo } from "../lib/protocol";
import { CORE_STOPPED_BANNER, applyCoreEvent, type EventEffect } from "./shared/events";
import { HealthPoll } from "./environment/health";
import { MeasurementWatch } from "./calibration/calibrationPanel";
import type { PageHost, StatePatch } from "./shared/host";
import { initialState } from "./shared/initial";
import { bootPage, listApprovals, type BootHost, type FailedBoot } from "./shared/lifecycle";
import {
  markFirstLaunchSeen,
  readAutomaticUpdates,
  readFirstLaunchSeen,
  readTheme,
  readWorkspaceMemory,
  withWaitingProjects,
  workspaceMemoryOf,
  writeAutomaticUpdates,
  writeTheme,
  writeWorkspaceMemory,
  type KeyValueStorage,
  type WorkspaceMemory,
} from "./shared/memory";
import * as library from "./library/library";
import * as projects from "./work/projects";
import { refreshEnvironment, refreshProject } from "./environment/refresh";
import { Store } from "./shared/store";
import { applyTheme } from "./settings/theme";
import { runPaletteAction, runShortcut, type CommandTarget, type PaletteAction, type Shortcut } from "./dialogs/palette";
import { clampAgents } from "./work/conversation";
import { verifySetup } from "./setup/setupActions";
import { diagnosticsText, savePreference, type PreferenceKey, type PreferenceValues } from "./settings/settings";
import type { AppState, EnvironmentFocus, Page } from "./shared/types";
import type { WorkItem } from "./work/slice";
import type { SchedulerMode, ThemeChoice } from "./settings/slice";
import { checkForUpdates, learnUpdater, scheduleAutomaticCheck } from "./settings/updates";
import { finishWizard, initializeGit, reopenWizard } from "./dialogs/wizard";
import { introduce, openOverlay, type OverlayName } from "./shared/view";
import { currentWorkItem, storeWork, updateWork, type WorkChange } from "./work/workState";

export interface AppOptions {
  client: CoreClient;
  native: NativeServices;
  storage?: KeyValueStorage;
  // The page's `first-launch` query flag.
  firstLaunchFlag?: boolean;
  // Whether the system prefers a light colour scheme.
  prefersLight?: () => boolean;
}

export type AppEventHandler = (event: CoreEvent) => void;

export class App implements PageHost, BootHost, CommandTarget {
  readonly store: Store;
  readonly client: CoreClient;
  readonly native: NativeServices;
  readonly firstLaunchFlag: boolean;
  readonly storage: KeyValueStorage | undefined;
  readonly memoryAtStart: WorkspaceMemory | null;
  readonly health: HealthPoll;
  // The automatic measurement of a new model set.
  readonly measurements: MeasurementWatch;
  private readonly prefersLight: () => boolean;
  private readonly eventHandlers = new Map<string, Set<AppEventHandler>>();
  private lastMemory: string | null = null;
  private stopMemory: (() => void) | null = null;
  private cancelAutomaticCheck: () => void = () => {};

  constructor(options: AppOptions) {
    this.client = options.client;
    this.native = options.native;
    this.storage = options.storage;
    this.firstLaunchFlag = options.firstLaunchFlag ?? false;
    this.prefersLight = options.prefersLight ?? (() => false);
    this.memoryAtStart = readWorkspaceMemory(this.storage);
    this.store = new Store(
      initialState({
        memory: this.memoryAtStart,
        theme: readTheme(this.storage),
        automaticUpdates: readAutomaticUpdates(this.storage),
        firstLaunchSeen: readFirstLaunchSeen(this.storage),
      }),
    );
    this.health = new HealthPoll(this, this.store.subscribe);
    this.measurements = new MeasurementWatch(this, this.store.subscribe);
  }

  get state(): AppState {
    return this.store.get();
  }

  set(patch: StatePatch): void {
    this.store.set(patch);
  }

  // Attaches the core-event handler; returns its detach function.
  mount(): () => void {
    const detach = this.client.onEvent((event) => this.dispatch(event));
    applyTheme(this.state.settings.theme, this.prefersLight());
    return detach;
  }

  // Later views subscribe to the core events they own ("model.download.progress",
  // "calibration.sample", ...); the handler runs after the page state's own.
  onEvent(name: string, handler: AppEventHandler): () => void {
    let set = this.eventHandlers.get(name);
    if (!set) this.eventHandlers.set(name, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  dispatch(event: CoreEvent): void {
    const { state, effects } = applyCoreEvent(this.state, event, new Date());
    this.store.set(state);
    for (const effect of effects) this.perform(effect);
    for (const handler of [...(this.eventHandlers.get(event.event) ?? [])]) {
      try {
        handler(event);
      } catch (error) {
        console.error(`Handler of ${event.event} failed`, error);
      }
    }
  }

  private perform(effect: EventEffect): void {
    switch (effect.kind) {
      case "notify":
        this.notify(effect.title, effect.body);
        return;
      case "refreshPastRuns":
        void projects.refreshPastRuns(this, effect.project);
        return;
    }
  }

  // ------------------------------------------------------------ banner

  showError(error: unknown): void {
    const text = errorText(error);
    if (isCancellation(text)) return;
    // While the core is down its banner stands: it offers Reconnect, and the
    // commands that failed meanwhile (those it left waiting among them)
    // failed for that one reason.
    if (!this.state.connected && this.state.banner === CORE_STOPPED_BANNER) return;
    this.set({ banner: text });
  }

  clearBanner(): void {
    this.set({ banner: null });
  }

  // ------------------------------------------------------------ work items

  currentWorkItem(): WorkItem | null {
    return currentWorkItem(this.state);
  }

  // Stores a work item (new or changed) with its title rule applied and its
  // sidebar entry brought up to date.
  storeWorkItem(item: WorkItem): WorkItem {
    this.set(storeWork(item));
    return this.state.work.workItems[item.id];
  }

  updateWorkItem(id: string, change: WorkChange): WorkItem | null {
    this.set(updateWork(id, change));
    return this.state.work.workItems[id] ?? null;
  }

  // Changes the item on screen (the composer's text, the plan being edited...).
  updateCurrentWorkItem(change: WorkChange): WorkItem | null {
    const id = this.state.work.currentWorkId;
    return id ? this.updateWorkItem(id, change) : null;
  }

  // ------------------------------------------------------------ refreshes and boot

  boot(): Promise<void> {
    return bootPage(this);
  }

  refreshEnvironment(): Promise<void> {
    return refreshEnvironment(this);
  }

  refreshProject(project?: ProjectInfo | null) {
    return refreshProject(this, project ?? this.state.activeProject);
  }

  startWritingMemory(failed: FailedBoot | null = null): void {
    if (this.stopMemory) return;
    let waiting = [...(failed?.waiting ?? [])];
    const rememberedActive = this.memoryAtStart?.active ?? null;
    const memoryNow = () => {
      const open = workspaceMemoryOf(this.state);
      waiting = waiting.filter((path) => !open.projects.includes(path));
      return withWaitingProjects(open, waiting, rememberedActive);
    };
    const write = () => {
      const memory = memoryNow();
      const text = JSON.stringify(memory);
      if (text === this.lastMemory) return;
      this.lastMemory = text;
      writeWorkspaceMemory(this.storage, memory);
    };
    // After a failed boot the memory as stored stands until something changes.
    if (failed) this.lastMemory = JSON.stringify(memoryNow());
    else write();
    this.stopMemory = this.store.subscribe(write);
  }

  markFirstLaunchSeen(): void {
    markFirstLaunchSeen(this.storage);
    this.set((state) => ({ dialogs: { firstLaunchSeen: true, overlays: { ...state.dialogs.overlays, firstLaunchGuide: false } } }));
  }

  // ------------------------------------------------------------ project operations

  openProject(path: string, info?: ProjectInfo | null, forceWizard = false): Promise<void> {
    return projects.openProject(this, path, info ?? null, forceWizard);
  }

  openWorkItem(item: WorkItem, info?: ProjectInfo | null, forceWizard = false): Promise<void> {
    return projects.openWorkItem(this, item, info ?? null, forceWizard);
  }

  newWork(projectPath: string): Promise<void> {
    return projects.newWork(this, projectPath);
  }

  startNewWork(): void {
    const project = this.state.activeProject;
    if (project) void this.newWork(project.path);
    else this.showPage("work");
  }

  selectWorkItem(id: string): Promise<void> {
    return projects.selectWorkItem(this, id);
  }

  openProjectFolder(): Promise<void> {
    return projects.openProjectFolder(this);
  }

  closeProject(path: string): Promise<void> {
    return projects.closeProject(this, path);
  }

  forgetRecentProject(path: string): Promise<void> {
    return projects.forgetRecentProject(this, path);
  }

  createProject(parent: string, name: string): Promise<boolean> {
    return projects.createProject(this, parent, name);
  }

  chooseParentFolder(): Promise<string | null> {
    return projects.chooseParentFolder(this);
  }

  refreshRecentProjects(): Promise<void> {
    return projects.refreshRecentProjects(this);
  }

  refreshPastRuns(project: ProjectInfo): Promise<void> {
    return projects.refreshPastRuns(this, project);
  }

  async reveal(root: string, kind: RevealKind): Promise<void> {
    try {
      await this.native.reveal(root, kind);
    } catch (error) {
      this.showError(error);
    }
  }

  async confirm(message: string, title: string, kind: MessageKind = "warning"): Promise<boolean> {
    try {
      return await this.native.confirm(message, title, kind);
    } catch (error) {
      this.showError(error);
      return false;
    }
  }

  notify(title: string, body: string): void {
    this.native.notify(title, body).catch((error: unknown) => console.warn("Notification failed", error));
  }

  startDragging(): void {
    this.native.startDragging().catch(() => {});
  }

  // "Reconnect": a fresh core from the shell, then the open project again.
  async reconnect(): Promise<void> {
    try {
      await this.client.restart();
      // Only the new core's questions can be answered.
      this.set({ connected: true, banner: null, dialogs: { approvals: [], approvalFailure: null } });
      listApprovals(this);
      if (this.state.activeProject) await this.refreshProject();
    } catch (error) {
      this.showError(error);
    }
  }

  // ------------------------------------------------------------ view state

  showPage(page: Page): void {
    this.set({ page });
    // Without a project the environment page shows the machine-wide facts.
    if (page === "environment" && !this.state.activeProject) {
      this.refreshEnvironment().catch((error: unknown) => this.showError(error));
    }
  }

  showEnvironment(focus: EnvironmentFocus): void {
    this.set({ environmentFocus: focus });
    this.showPage("environment");
  }

  runPaletteAction(action: PaletteAction): void {
    runPaletteAction(this, action);
  }

  runShortcut(shortcut: Shortcut): void {
    runShortcut(this, shortcut);
  }

  toggleSidebar(): void {
    this.set((state) => ({ sidebarHidden: !state.sidebarHidden }));
  }

  toggleDetail(): void {
    this.set((state) => ({ detailHidden: !state.detailHidden }));
  }

  setTheme(theme: ThemeChoice): void {
    this.set({ settings: { theme } });
    writeTheme(this.storage, theme);
    applyTheme(theme, this.prefersLight());
  }

  setAutomaticUpdates(on: boolean): void {
    const turnedOn = on && !this.state.settings.automaticUpdates;
    this.set({ settings: { automaticUpdates: on } });
    writeAutomaticUpdates(this.storage, on);
    if (turnedOn) this.scheduleAutomaticUpdateCheck();
  }

  // ------------------------------------------------------------ updates

  checkForUpdates(automatic = false): Promise<void> {
    return checkForUpdates(this, automatic);
  }

  learnUpdater(): Promise<void> {
    return learnUpdater(this);
  }

  // The automatic update check, due a few seconds from now (at the page's
  // start, and when automatic updates are turned on); a later call replaces
  // one still pending.
  scheduleAutomaticUpdateCheck(): void {
    this.cancelAutomaticCheck();
    this.cancelAutomaticCheck = scheduleAutomaticCheck(this);
  }

  // ------------------------------------------------------------ settings

  savePreference<K extends PreferenceKey>(key: K, value: PreferenceValues[K]): Promise<boolean> {
    return savePreference(this, key, value);
  }

  setSchedulerMode(mode: SchedulerMode): void {
    this.set({ settings: { schedulerMode: mode } });
  }

  setAgentLimitText(text: string): void {
    this.set({ settings: { agentLimit: clampAgents(text) } });
  }

  // Whether the text reached the clipboard.
  async copyDiagnostics(): Promise<boolean> {
    try {
      await navigator.clipboard.writeText(diagnosticsText(this.state));
      return true;
    } catch (error) {
      this.showError(error);
      return false;
    }
  }

  // ------------------------------------------------------------ setup

  verifySetup(): Promise<void> {
    return verifySetup(this);
  }

  // ------------------------------------------------------------ wizard

  initializeGit(): Promise<void> {
    return initializeGit(this);
  }

  finishWizard(toEnvironment: EnvironmentFocus | null = null): void {
    finishWizard(this, toEnvironment);
  }

  reopenWizard(path: string): Promise<void> {
    return reopenWizard(this, path);
  }

  openOverlay(name: OverlayName, open = true): void {
    this.set(openOverlay(name, open));
  }

  introduce(path: string): void {
    this.set(introduce(path));
  }

  // ------------------------------------------------------------ model library

  downloadModel(model: string): Promise<void> {
    return library.downloadModel(this, model);
  }

  pauseDownload(model: string): Promise<void> {
    return library.pauseDownload(this, model);
  }

  resumeDownload(model: string): Promise<void> {
    return library.resumeDownload(this, model);
  }

  cancelDownload(model: string): Promise<void> {
    return library.cancelDownload(this, model);
  }

  clearTransfer(model: string): void {
    library.clearTransfer(this, model);
  }

  deleteModel(key: string): Promise<void> {
    return library.deleteModel(this, key);
  }
}
