// The page's one top-level state: the frame's own fields, and one slice per
// feature whose type and first value live in that feature's folder. Every
// item is replaced whole; views read it through the store and change it only
// through the controller's operations, each feature its own slice.
import type { ProjectInfo, RecentProject } from "../../lib/protocol";
import type { CalibrationSlice } from "../calibration/slice";
import type { CombinationsSlice } from "../combinations/slice";
import type { DialogsSlice } from "../dialogs/slice";
import type { EnvironmentSlice } from "../environment/slice";
import type { LibrarySlice } from "../library/slice";
import type { SettingsSlice } from "../settings/slice";
import type { SetupSlice } from "../setup/slice";
import type { WorkSlice } from "../work/slice";

export type Page = "work" | "plan" | "run" | "environment" | "settings";
export type EnvironmentFocus = "setup" | "library" | "models";

// The frame: the connection to the core, boot, the banner, navigation, the
// projects, and the layout the workspace memory keeps.
export interface FrameState {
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

  sidebarHidden: boolean;
  detailHidden: boolean;
  introduced: string[];
}

// The features' slices, by name.
export interface Slices {
  work: WorkSlice;
  environment: EnvironmentSlice;
  setup: SetupSlice;
  library: LibrarySlice;
  combinations: CombinationsSlice;
  calibration: CalibrationSlice;
  settings: SettingsSlice;
  dialogs: DialogsSlice;
}

export type SliceName = keyof Slices;

export interface AppState extends FrameState, Slices {}

// A change of the page state: a frame field whole, or some fields of a slice.
export type StateChanges = { [K in keyof AppState]?: K extends SliceName ? Partial<AppState[K]> : AppState[K] };

// A change of the page state, as a function from one state to the next.
export type Update = (state: AppState) => AppState;
