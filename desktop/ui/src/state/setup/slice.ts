// The Setup Center's part of the page state: the pass under way and its
// progress, the log, the last pass's outcome, the verification's steps and a
// server start or stop under way.
import type { CheckId } from "../../lib/protocol";
import type { Tone } from "../shared/tone";

export type ActionState = "idle" | "checking" | "repairing" | "installing" | "testing" | "switching-backend";

export interface SetupLogLine {
  time: string;
  message: string;
  tone: Tone;
}

export interface SetupProgress {
  active: boolean;
  component: string | null;
  stage: string | null;
  step: number;
  totalSteps: number;
  percent: number | null;
  message: string;
  detail: string | null;
  // What a finished pass left for the user (the core's names): a finished
  // card is not a ready one while any remain.
  stillRequired: string[];
}

// A check a pass left: what tells it (its id, and the backend it is about;
// none for an item sent by name alone) and what is shown (its name).
export interface LeftCheck {
  id: CheckId | null;
  name: string;
  backend?: string | null;
}

// What the page says where a pass's progress card stood, once it is over.
export interface SetupResult {
  title: string;
  detail: string;
  tone: Tone;
  // The checks the pass left, as they then stood.
  stillRequired?: LeftCheck[];
}

export interface VerificationStep {
  name: string;
  success: boolean;
  detail: string;
  layer?: string | null;
  remedy?: string | null;
}

export interface SetupSlice {
  actionState: ActionState;
  setupLog: SetupLogLine[];
  setupProgress: SetupProgress;
  // The last pass's outcome, until the user dismisses it or starts another.
  setupResult: SetupResult | null;
  verificationSteps: VerificationStep[];
  setupLogPath: string | null;

  // A server start, stop or restart is under way.
  serverBusy: boolean;
}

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

export function initialSetup(): SetupSlice {
  return {
    actionState: "idle",
    setupLog: [],
    setupProgress: IDLE_PROGRESS,
    setupResult: null,
    verificationSteps: [],
    setupLogPath: null,
    serverBusy: false,
  };
}
