// The settings' part of the page state: the project's run preferences, the
// window's theme and the self-update's state.
import { DEFAULT_SCHEDULER, type SchedulerName } from "../../lib/protocol";

export type ThemeChoice = "system" | "dark" | "light";
// The core's modes, and "serial", which the bridge takes as fixed.
export type SchedulerMode = SchedulerName | "serial";
export type CompletionAction = "none" | "commit" | "commit_and_push";

export interface UpdateState {
  status: "idle" | "checking" | "current" | "available" | "installing" | "installed" | "error";
  message: string;
}

export const DEFAULT_AGENT_LIMIT = 8;
export const UPDATE_IDLE_MESSAGE = "Check the signed release feed. Packages are verified before installation.";

export interface SettingsSlice {
  schedulerMode: SchedulerMode;
  agentLimit: number;
  // The adaptive scheduler's chosen start, or none to start where calibration measured.
  startCount: number | null;
  completionAction: CompletionAction;
  autoStartPlans: boolean;
  stopModelsOnFinish: boolean;
  stopModelsOnStop: boolean;
  update: UpdateState;
  // Whether this build of the shell has an updater (a release feed and its
  // key); null until the shell has answered, and outside the shell.
  updaterConfigured: boolean | null;
  theme: ThemeChoice;
  automaticUpdates: boolean;
}

// The preferences until the project's are read; the theme and the automatic
// checks are the window's own, kept in its storage.
export function initialSettings(facts: { theme: ThemeChoice; automaticUpdates: boolean }): SettingsSlice {
  return {
    schedulerMode: DEFAULT_SCHEDULER,
    agentLimit: DEFAULT_AGENT_LIMIT,
    startCount: null,
    completionAction: "commit",
    autoStartPlans: false,
    stopModelsOnFinish: false,
    stopModelsOnStop: false,
    update: { status: "idle", message: UPDATE_IDLE_MESSAGE },
    updaterConfigured: null,
    theme: facts.theme,
    automaticUpdates: facts.automaticUpdates,
  };
}
