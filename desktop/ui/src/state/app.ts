// The page's state holder and the operations the views call. One instance
// lives for the page's life; views read `store` and call the methods.
import type { CoreClient, CoreEvent } from "../lib/coreClient";
import { errorText, isCancellation } from "../lib/errors";
import type { MessageKind, NativeServices, RevealKind } from "../lib/native";
import type { ProjectInfo, RunState } from "../lib/protocol";
import { CORE_STOPPED_BANNER, handleCoreEvent } from "./events";
import { HealthPoll } from "./health";
import { initialState } from "./initial";
import { bootPage, refreshEnvironment, refreshProject } from "./lifecycle";
import {
  markFirstLaunchSeen,
  readAutomaticUpdates,
  readFirstLaunchSeen,
  readTheme,
  readWorkspaceMemory,
  writeAutomaticUpdates,
  writeTheme,
  writeWorkspaceMemory,
  type KeyValueStorage,
  type WorkspaceMemory,
} from "./memory";
import * as projects from "./projects";
import { appendSetupLog } from "./setupLog";
import { Store } from "./store";
import { applyTheme } from "./theme";
import type { AppState, Page, ThemeChoice, Tone, WorkItem } from "./types";
import { activityLine, appendActivity, chooseTitle, sidebarEntry, upsertSidebar, type ActivityInput } from "./workItems";

export interface DemoFolders {
  project: string;
  parent: string;
}

export interface AppOptions {
  client: CoreClient;
  native: NativeServices;
  storage?: KeyValueStorage;
  // The page's `first-launch` query flag.
  firstLaunchFlag?: boolean;
  // Whether the system prefers a light colour scheme.
  prefersLight?: () => boolean;
  // The fixed folders demo mode picks instead of the folder picker.
  demoFolders?: DemoFolders;
}

export type AppEventHandler = (event: CoreEvent) => void;

export class App {
  readonly store: Store<AppState>;
  readonly client: CoreClient;
  readonly native: NativeServices;
  readonly demo: boolean;
  readonly firstLaunchFlag: boolean;
  readonly demoFolders: DemoFolders | undefined;
  readonly storage: KeyValueStorage | undefined;
  // The memory as the page found it at start; boot reopens its projects.
  readonly memoryAtStart: WorkspaceMemory | null;
  // Run id → the work item that started or opened the run, so its events find
  // it even while another item is on screen.
  readonly runWork = new Map<string, string>();
  // Runs this page created or resumed that have not ended.
  readonly runsHere = new Set<string>();
  // Project root → the work item planning there ("plan.progress" may carry
  // only the root).
  readonly planningRoots = new Map<string, string>();
  // Work item → the cancel handle of its planning turn ("Stop").
  readonly planCancels = new Map<string, AbortController>();
  readonly health: HealthPoll;
  private readonly prefersLight: () => boolean;
  private readonly eventHandlers = new Map<string, Set<AppEventHandler>>();
  private refreshCounter = 0;
  private lastMemory: string | null = null;
  private stopMemory: (() => void) | null = null;

  constructor(options: AppOptions) {
    this.client = options.client;
    this.native = options.native;
    this.demo = options.client.demo;
    this.storage = options.storage;
    this.firstLaunchFlag = options.firstLaunchFlag ?? false;
    this.demoFolders = options.demoFolders;
    this.prefersLight = options.prefersLight ?? (() => false);
    this.memoryAtStart = readWorkspaceMemory(this.storage);
    this.store = new Store(
      initialState({
        demo: this.demo,
        memory: this.memoryAtStart,
        theme: readTheme(this.storage),
        automaticUpdates: readAutomaticUpdates(this.storage),
        firstLaunchSeen: readFirstLaunchSeen(this.storage),
        firstLaunchFlag: this.firstLaunchFlag,
      }),
    );
    this.health = new HealthPoll(this);
  }

  get state(): AppState {
    return this.store.get();
  }

  set(patch: Partial<AppState> | ((state: AppState) => Partial<AppState>)): void {
    this.store.set(patch);
  }

  // Attaches the core-event handler; returns its detach function.
  mount(): () => void {
    const detach = this.client.onEvent((event) => this.dispatch(event));
    applyTheme(this.state.theme, this.prefersLight());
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
    handleCoreEvent(this, event);
    for (const handler of [...(this.eventHandlers.get(event.event) ?? [])]) {
      try {
        handler(event);
      } catch (error) {
        console.error(`Handler of ${event.event} failed`, error);
      }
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
    const { currentWorkId, workItems } = this.state;
    return currentWorkId ? (workItems[currentWorkId] ?? null) : null;
  }

  // Stores a work item (new or changed) with its title rule applied and its
  // sidebar entry brought up to date.
  storeWorkItem(item: WorkItem): WorkItem {
    const stored = { ...item, title: chooseTitle(item) };
    this.set((state) => ({
      workItems: { ...state.workItems, [stored.id]: stored },
      sidebar: upsertSidebar(state.sidebar, sidebarEntry(stored)),
    }));
    return stored;
  }

  updateWorkItem(id: string, change: Partial<WorkItem> | ((item: WorkItem) => Partial<WorkItem>)): WorkItem | null {
    const item = this.state.workItems[id];
    if (!item) return null;
    const patch = typeof change === "function" ? change(item) : change;
    return this.storeWorkItem({ ...item, ...patch, updatedAt: Date.now() });
  }

  // Changes the item on screen (the composer's text, the plan being edited...).
  updateCurrentWorkItem(change: Partial<WorkItem> | ((item: WorkItem) => Partial<WorkItem>)): WorkItem | null {
    const id = this.state.currentWorkId;
    return id ? this.updateWorkItem(id, change) : null;
  }

  removeWorkItems(ids: Set<string>): void {
    if (ids.size === 0) return;
    for (const [runId, workId] of [...this.runWork]) if (ids.has(workId)) this.runWork.delete(runId);
    for (const [root, workId] of [...this.planningRoots]) if (ids.has(workId)) this.planningRoots.delete(root);
    this.set((state) => {
      const workItems = { ...state.workItems };
      for (const id of ids) delete workItems[id];
      return {
        workItems,
        sidebar: state.sidebar.filter((entry) => !ids.has(entry.id)),
        currentWorkId: state.currentWorkId && ids.has(state.currentWorkId) ? null : state.currentWorkId,
      };
    });
  }

  addActivity(workId: string, input: ActivityInput): void {
    this.updateWorkItem(workId, (item) => ({ activity: appendActivity(item, activityLine(item, input)) }));
  }

  mapRun(runId: string, workId: string): void {
    this.runWork.set(runId, workId);
  }

  // The work item a run belongs to: the mapped one, else a stored item whose
  // run has that id.
  findWorkItemByRun(runId: string | undefined): WorkItem | null {
    if (!runId) return null;
    const { workItems } = this.state;
    const mapped = this.runWork.get(runId);
    if (mapped && workItems[mapped]) return workItems[mapped];
    return Object.values(workItems).find((item) => item.activeRun?.run_id === runId) ?? null;
  }

  // An event's work item: the one its run belongs to, else the one on screen.
  eventWorkItem(runId: string | undefined): WorkItem | null {
    return this.findWorkItemByRun(runId) ?? this.currentWorkItem();
  }

  // Whether a work item holds a run this page started or resumed that has not ended.
  runsHereIn(item: WorkItem): boolean {
    const run: RunState | null = item.activeRun;
    return run !== null && this.runsHere.has(run.run_id);
  }

  // ------------------------------------------------------------ setup log

  logSetup(message: string, tone: Tone = "info"): void {
    this.set((state) => ({ setupLog: appendSetupLog(state.setupLog, message, tone) }));
  }

  // ------------------------------------------------------------ refreshes and boot

  nextRefresh(): number {
    return ++this.refreshCounter;
  }

  isLatestRefresh(generation: number): boolean {
    return generation === this.refreshCounter;
  }

  boot(): Promise<void> {
    return bootPage(this);
  }

  refreshEnvironment(): Promise<void> {
    return refreshEnvironment(this);
  }

  refreshProject(project?: ProjectInfo | null) {
    return refreshProject(this, project ?? this.state.activeProject);
  }

  // From the end of boot on, every change of the remembered values is written.
  startWritingMemory(): void {
    if (this.stopMemory) return;
    const write = () => {
      const state = this.state;
      const memory: WorkspaceMemory = {
        projects: state.projects.map((project) => project.path),
        active: state.activeProject?.path ?? null,
        introduced: state.introduced,
        sidebarHidden: state.sidebarHidden,
        detailHidden: state.detailHidden,
      };
      const text = JSON.stringify(memory);
      if (text === this.lastMemory) return;
      this.lastMemory = text;
      writeWorkspaceMemory(this.storage, memory);
    };
    write();
    this.stopMemory = this.store.subscribe(write);
  }

  markFirstLaunchSeen(): void {
    markFirstLaunchSeen(this.storage);
    this.set((state) => ({ firstLaunchSeen: true, overlays: { ...state.overlays, firstLaunchGuide: false } }));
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

  // A native OK/Cancel box; the browser's own in demo mode.
  async confirm(message: string, title: string, kind: MessageKind = "warning"): Promise<boolean> {
    if (this.demo) return window.confirm(message);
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
      this.set({ connected: true, banner: null });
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

  toggleSidebar(): void {
    this.set((state) => ({ sidebarHidden: !state.sidebarHidden }));
  }

  toggleDetail(): void {
    this.set((state) => ({ detailHidden: !state.detailHidden }));
  }

  setTheme(theme: ThemeChoice): void {
    this.set({ theme });
    writeTheme(this.storage, theme);
    applyTheme(theme, this.prefersLight());
  }

  setAutomaticUpdates(on: boolean): void {
    this.set({ automaticUpdates: on });
    writeAutomaticUpdates(this.storage, on);
  }

  openOverlay(name: "palette" | "projectsDialog" | "newProjectDialog" | "firstLaunchGuide" | "closeDialog", open = true): void {
    this.set((state) => ({ overlays: { ...state.overlays, [name]: open } }));
  }

  introduce(path: string): void {
    this.set((state) => (state.introduced.includes(path) ? {} : { introduced: [...state.introduced, path] }));
  }
}
