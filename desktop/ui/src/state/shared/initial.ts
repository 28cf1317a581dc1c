import { BACKEND_ADDRESSES, type InferenceConfig } from "../../lib/protocol";
import type { WorkspaceMemory } from "./memory";
import type { AppState, SetupProgress } from "./types";
import type { ThemeChoice } from "../settings/slice";
import { initialLibrary } from "../library/slice";
import { initialSettings } from "../settings/slice";

export const DEFAULT_INFERENCE: InferenceConfig = { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: null };

export const IDLE_PROGRESS: SetupProgress = {
  active: false,
  component: null,
  stage: null,
  step: 1,
  totalSteps: 5,
  percent: null,
  message: "",
  detail: null,
  stillRequired: [],
};

// The progress card once a repair or installation pass has finished; it
// names what the pass left, if anything.
export function completedProgress(stillRequired: string[] = []): SetupProgress {
  const message =
    stillRequired.length > 0 ? `Setup finished; still required: ${stillRequired.join(", ")}.` : "Setup completed successfully.";
  return { ...IDLE_PROGRESS, percent: 100, stage: "completed", message, stillRequired };
}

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
    report: null,
    reportFolder: null,
    serverStatus: null,
    combinationId: null,

    settings: initialSettings(facts),

    actionState: "idle",
    setupLog: [],
    setupProgress: IDLE_PROGRESS,
    setupResult: null,
    verificationSteps: [],
    setupLogPath: null,

    serverBusy: false,

    library: initialLibrary(),
    switchingCombination: false,
    calibrationRunning: false,
    calibrationStatus: null,
    measurementCountdown: null,
    measurementReason: null,
    savingCombination: false,
    measurementSignature: null,
    fleetChoices: {},

    approvals: [],
    endedRuns: [],
    approvalResolving: null,
    approvalFailure: null,
    overlays: {
      palette: false,
      projectsDialog: false,
      newProjectDialog: false,
      wizard: null,
      firstLaunchGuide: !facts.firstLaunchSeen,
      closeDialog: false,
    },
    closeStep: null,
    firstLaunchSeen: facts.firstLaunchSeen,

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
