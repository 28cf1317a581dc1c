import type { WorkspaceMemory } from "./memory";
import type { AppState } from "./types";
import { initialCalibration } from "../calibration/slice";
import { initialCombinations } from "../combinations/slice";
import { initialDialogs } from "../dialogs/slice";
import { initialEnvironment } from "../environment/slice";
import { initialLibrary } from "../library/slice";
import { initialSettings, type ThemeChoice } from "../settings/slice";
import { initialSetup } from "../setup/slice";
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
    banner: null,
    openingProject: null,
    page: "work",
    environmentFocus: "setup",

    projects: [],
    activeProject: null,
    recentProjects: [],

    sidebarHidden: facts.memory?.sidebarHidden ?? false,
    detailHidden: facts.memory?.detailHidden ?? false,
    introduced: facts.memory?.introduced ?? [],

    work: initialWork(),
    environment: initialEnvironment(),
    setup: initialSetup(),
    library: initialLibrary(),
    combinations: initialCombinations(),
    calibration: initialCalibration(),
    settings: initialSettings(facts),
    dialogs: initialDialogs(facts),
  };
}
