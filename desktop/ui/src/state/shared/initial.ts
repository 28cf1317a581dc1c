import { BACKEND_ADDRESSES, type InferenceConfig } from "../../lib/protocol";
import type { WorkspaceMemory } from "./memory";
import type { AppState } from "./types";
import { initialSetup } from "../setup/slice";
import type { ThemeChoice } from "../settings/slice";
import { initialCalibration } from "../calibration/slice";
import { initialCombinations } from "../combinations/slice";
import { initialDialogs } from "../dialogs/slice";
import { initialLibrary } from "../library/slice";
import { initialSettings } from "../settings/slice";

export const DEFAULT_INFERENCE: InferenceConfig = { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: null };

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
    environmentLoading: true,
    banner: null,
    openingProject: null,
    page: "work",
    environmentFocus: "setup",

    projects: [],
    activeProject: null,
    recentProjects: [],

    checks: [],
    fleet: null,
    inference: DEFAULT_INFERENCE,
    pastRuns: [],
    calibration: initialCalibration(),
    serverStatus: null,
    combinations: initialCombinations(),

    settings: initialSettings(facts),

    setup: initialSetup(),

    library: initialLibrary(),

    dialogs: initialDialogs(facts),

    workItems: {},
    currentWorkId: null,
    sidebar: [],
    runWork: {},
    runsHere: [],
    planningRoots: {},
    refreshGeneration: 0,

    sidebarHidden: facts.memory?.sidebarHidden ?? false,
    detailHidden: facts.memory?.detailHidden ?? false,
    introduced: facts.memory?.introduced ?? [],
  };
}
