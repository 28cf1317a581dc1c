import type { WorkspaceMemory } from "./memory";
import type { AppState } from "./types";
import { initialSetup } from "../setup/slice";
import type { ThemeChoice } from "../settings/slice";
import { initialCalibration } from "../calibration/slice";
import { initialCombinations } from "../combinations/slice";
import { initialDialogs } from "../dialogs/slice";
import { initialEnvironment } from "../environment/slice";
import { initialLibrary } from "../library/slice";
import { initialSettings } from "../settings/slice";
import { initialWork } from "../work/slice";


export interface InitialFacts {
  memory: WorkspaceMemory | null;
  theme: ThemeChoice;
  automaticUpdates: boolean;
  firstLaunchSeen: boolean;
}

export function initialState(facts: InitialFacts): AppState {
  return {
    demo: false,
    connected: false,
    booting: true,
    bootStep: "Starting the local core…",
    environment: initialEnvironment(),

    banner: null,
    openingProject: null,
    page: "work",
    environmentFocus: "setup",

    projects: [],
    activeProject: null,
    recentProjects: [],
    work: initialWork(),

    calibration: initialCalibration(),
    combinations: initialCombinations(),

    settings: initialSettings(facts),

    setup: initialSetup(),

    library: initialLibrary(),

    dialogs: initialDialogs(facts),

    sidebarHidden: facts.memory?.sidebarHidden ?? false,
    detailHidden: facts.memory?.detailHidden ?? false,
    introduced: facts.memory?.introduced ?? [],
  };
}
