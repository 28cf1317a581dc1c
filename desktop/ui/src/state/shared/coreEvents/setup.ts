// The environment's set-up and its verification: the progress card, the
// setup log and the verification's steps.
import type { EventData } from "../../../lib/coreClient";
import { completedProgress } from "../../setup/slice";
import { logSetup } from "../../setup/setupLog";
import { finishedLine, stillRequired, type OutcomeRecord } from "../../setup/setupOutcome";
import type { AppState } from "../types";
import type { VerificationStep } from "../../setup/slice";
import { finite, only, text, type EventFamily, type EventOutcome } from "./family";
import { mergeState } from "../store";

function progress(state: AppState, data: EventData, now: Date): EventOutcome {
  const message = typeof data.message === "string" ? data.message : "";
  // Every event is a line of the log, one equal to the line before it too
  // (a notice given again, a download at the same point): only heartbeats
  // replace each other.
  const next = message ? logSetup(message, "info", now)(state) : state;
  if (next.setup.actionState !== "repairing" && next.setup.actionState !== "installing") return only(next);
  return only(mergeState(next, {
    setup: {
      setupProgress: {
        active: true,
        component: text(data.component) ?? null,
        stage: text(data.stage) ?? null,
        step: finite(data.step) ?? 1,
        totalSteps: finite(data.total_steps) ?? 5,
        percent: finite(data.percent),
        message: message || "Setting up environment…",
        detail: text(data.detail) ?? null,
        stillRequired: stillRequired(data),
      },
    },
  }));
}

function completed(state: AppState, data: EventData, now: Date): EventOutcome {
  const outcome = data.outcome as OutcomeRecord | undefined;
  const next = mergeState(state, {
    setup: {
      setupLogPath: text(data.log_path) ?? state.setup.setupLogPath,
      setupProgress: completedProgress(stillRequired(outcome)),
    },
  });
  const line = finishedLine(outcome);
  return only(logSetup(line.message, line.tone, now)(next));
}

function verificationStep(state: AppState, data: EventData, now: Date): EventOutcome {
  const step = data.step as VerificationStep | undefined;
  if (!step || typeof step !== "object") return only(state);
  const next = mergeState(state, { setup: { verificationSteps: [...state.setup.verificationSteps, step] } });
  return only(logSetup(`${step.success ? "Passed" : "Failed"} · ${step.name}: ${step.detail}`, step.success ? "success" : "error", now)(next));
}

function verificationProgress(state: AppState, data: EventData, now: Date): EventOutcome {
  const message = text(data.message);
  return only(message ? logSetup(message, "info", now)(state) : state);
}

export const SETUP_EVENTS: EventFamily = {
  "setup.progress": progress,
  "setup.completed": completed,
  "smoke.step": verificationStep,
  "smoke.progress": verificationProgress,
};
