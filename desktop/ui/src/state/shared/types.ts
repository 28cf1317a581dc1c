// The page's one top-level state. Every item is replaced whole; views read it
// through the store and change it only through the controller's operations.
import type {
  Plan,
  ProjectInfo,
  RecentProject,
  RunRecord,
  RunState,
} from "../../lib/protocol";
import type { CalibrationSlice } from "../calibration/slice";
import type { CombinationsSlice } from "../combinations/slice";
import type { DialogsSlice } from "../dialogs/slice";
import type { EnvironmentSlice } from "../environment/slice";
import type { LibrarySlice } from "../library/slice";
import type { SettingsSlice } from "../settings/slice";
import type { SetupSlice } from "../setup/slice";
import type { Tone } from "./tone";

export type Page = "work" | "plan" | "run" | "environment" | "settings";
export type EnvironmentFocus = "setup" | "library" | "models";
export interface ActivityLine {
  taskId: string;
  taskTitle: string;
  kind: "run" | "status" | "step";
  title: string;
  detail: string;
  tone: Tone;
  id: string;
  time: string;
}

export interface ControllerEntry {
  time: string;
  from: number;
  to: number;
  reason: string;
}

export interface WorkArchive {
  id: string;
  messages: string[];
  plan: Plan | null;
  run: RunState | null;
}

export interface WorkItem {
  id: string;
  project: ProjectInfo;
  title: string;
  updatedAt: number;
  goal: string;
  submittedGoal: string | null;
  messages: string[];
  archives: WorkArchive[];
  plan: Plan | null;
  activeRun: RunState | null;
  controllerEvents: ControllerEntry[];
  activity: ActivityLine[];
  busy: boolean;
  planProgress: string | null;
  planActivity: string[];
  planStartedAt: number | null;
  startingAgents: number | null;
  paused: boolean;
}

// "stopped": tasks are recorded active but nothing here executes the run (its
// core ended under it, or it was opened from past work).
export type WorkStatus = "planning" | "running" | "stopped" | "complete" | "idle";

export interface SidebarEntry {
  id: string;
  title: string;
  projectPath: string;
  status: WorkStatus;
  // A complete run that left tasks unmerged: its mark must not read as done.
  attention: boolean;
}

export interface AppState {
  // Shows the title bar's "DEMO" pill; nothing else on the page reads it.
  demo: boolean;
  connected: boolean;
  booting: boolean;
  bootStep: string;
  banner: string | null;
  // The folder a project is being opened from, while the core inspects it.
  openingProject: string | null;
  page: Page;
  environmentFocus: EnvironmentFocus;

  projects: ProjectInfo[];
  activeProject: ProjectInfo | null;
  recentProjects: RecentProject[];

  pastRuns: RunRecord[];



  library: LibrarySlice;
  settings: SettingsSlice;
  setup: SetupSlice;
  calibration: CalibrationSlice;
  combinations: CombinationsSlice;
  dialogs: DialogsSlice;
  environment: EnvironmentSlice;


  // Work: the store of all work items, the one on screen, and the sidebar.
  workItems: Record<string, WorkItem>;
  currentWorkId: string | null;
  sidebar: SidebarEntry[];
  // Run id → the work item that started or opened the run, so its events find
  // it even while another item is on screen.
  runWork: Readonly<Record<string, string>>;
  // Runs this page created or resumed that have not ended.
  runsHere: readonly string[];
  // Project root → the work item planning there ("plan.progress" may carry
  // only the root).
  planningRoots: Readonly<Record<string, string>>;

  sidebarHidden: boolean;
  detailHidden: boolean;
  introduced: string[];
}

// The features' slices of the state, each changed by its own feature.
export type SliceName = "library" | "settings" | "setup" | "calibration" | "combinations" | "dialogs" | "environment";

// A change of the page state: a frame field whole, or some fields of a slice.
export type StateChanges = { [K in keyof AppState]?: K extends SliceName ? Partial<AppState[K]> : AppState[K] };

// A change of the page state, as a function from one state to the next.
export type Update = (state: AppState) => AppState;
