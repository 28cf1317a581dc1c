// The page's one top-level state. Every item is replaced whole; views read it
// through the store and change it only through the controller's operations.
import type {
  ProjectInfo,
  RecentProject,
} from "../../lib/protocol";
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




  library: LibrarySlice;
  settings: SettingsSlice;
  setup: SetupSlice;
  calibration: CalibrationSlice;
  combinations: CombinationsSlice;
  dialogs: DialogsSlice;
  environment: EnvironmentSlice;
  work: WorkSlice;



  sidebarHidden: boolean;
  detailHidden: boolean;
  introduced: string[];
}

// The features' slices of the state, each changed by its own feature.
export type SliceName = "library" | "settings" | "setup" | "calibration" | "combinations" | "dialogs" | "environment" | "work";

// A change of the page state: a frame field whole, or some fields of a slice.
export type StateChanges = { [K in keyof AppState]?: K extends SliceName ? Partial<AppState[K]> : AppState[K] };

// A change of the page state, as a function from one state to the next.
export type Update = (state: AppState) => AppState;
