// Which of the environment's commands the core takes in the state the page
// is in, and why not when it refuses. A control whose command would be
// refused is disabled with this reason beside it (or as its tooltip), so
// that no button answers with the core's refusal.
import type { AppState } from "../shared/types";

// What the core's answer depends on.
export interface ControlFacts {
  // A project is open: the server commands and the verification act on one.
  project: boolean;
  // A run this page started or resumed has not ended: the core keeps the
  // environment as the run found it.
  runLive: boolean;
}

export const controlFacts = (state: AppState): ControlFacts => ({
  project: state.activeProject !== null,
  runLive: state.work.runsHere.length > 0,
});

// The core refuses these while any run is live ("A run is active. Stop it
// before …"); the bridge's contract test holds this list to the rows of the
// core's command table that carry that refusal, both ways.
export const REFUSED_WHILE_A_RUN_IS_LIVE = [
  "setup.repair_safe",
  "inference.configure",
  "model.download",
  "model.delete",
  "model.unload",
  "fleet.configure",
  "fleet.combination.select",
  "fleet.combination.unload",
  "fleet.reset",
] as const;

// The core refuses these without a project ("A project root is required.").
export const REFUSED_WITHOUT_A_PROJECT = [
  "inference.server.status",
  "inference.server.start",
  "inference.server.stop",
  "inference.server.restart",
  "smoke.start",
  "fleet.calibration.start",
] as const;

export const RUN_LIVE_REASON = "A run is active. Stop it or let it finish first.";
export const SERVER_NEEDS_PROJECT = "Open a project to start, stop or restart its server.";
export const VERIFY_NEEDS_PROJECT = "Open a project to verify setup.";
export const FLEET_CALIBRATION_NEEDS_PROJECT = "Open a project to measure its fleet layout.";

const among = (list: readonly string[], command: string) => list.includes(command);

// Why the core would refuse `command` now; null when it takes it.
export function refusal(command: string, facts: ControlFacts): string | null {
  if (facts.runLive && among(REFUSED_WHILE_A_RUN_IS_LIVE, command)) return RUN_LIVE_REASON;
  if (!facts.project && among(REFUSED_WITHOUT_A_PROJECT, command)) {
    if (command === "smoke.start") return VERIFY_NEEDS_PROJECT;
    return command === "fleet.calibration.start" ? FLEET_CALIBRATION_NEEDS_PROJECT : SERVER_NEEDS_PROJECT;
  }
  return null;
}
