// What the first-launch guide's last page says of this machine.
import { passes } from "../../lib/protocol";
import { placeholderProgress } from "../setup/setupCenter";
import type { EnvironmentSlice } from "../environment/slice";
import type { SetupProgress, SetupSlice } from "../setup/slice";

export type GuideEnvironment =
  | { kind: "progress"; progress: SetupProgress }
  | { kind: "opencode" }
  | { kind: "lms" }
  | { kind: "ready" }
  // Checks not loaded yet: nothing is said.
  | { kind: "unknown" };

export type GuideFacts = Pick<SetupSlice, "actionState" | "setupProgress"> & Pick<EnvironmentSlice, "checks"> & { backend: string };

export function guideEnvironment(state: GuideFacts): GuideEnvironment {
  const progress = state.setupProgress;
  if (state.actionState === "installing" || progress.active) {
    // Before the pass reports, the installation the guide offers is what runs.
    return {
      kind: "progress",
      progress: progress.active
        ? progress
        : placeholderProgress({
            component: "OpenCode",
            stage: "downloading",
            step: 2,
            totalSteps: 4,
            message: "Installing OpenCode…",
            detail: "Downloading packages…",
          }),
    };
  }
  if (state.checks.length === 0) return { kind: "unknown" };
  if (!passes(state.checks, "opencode")) return { kind: "opencode" };
  if (state.backend === "lmstudio" && !passes(state.checks, "backend_cli", "lmstudio")) return { kind: "lms" };
  return { kind: "ready" };
}
