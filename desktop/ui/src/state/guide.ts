// What the first-launch guide's last page says of this machine.
import type { AppState } from "./types";

export type GuideEnvironment =
  | { kind: "progress"; component: string; stage: string; step: number; total: number; message: string; detail: string }
  | { kind: "opencode" }
  | { kind: "lms" }
  | { kind: "ready" }
  // Checks not loaded yet: nothing is said.
  | { kind: "unknown" };

export type GuideFacts = Pick<AppState, "actionState" | "setupProgress" | "checks"> & { backend: string };

export function guideEnvironment(state: GuideFacts): GuideEnvironment {
  const progress = state.setupProgress;
  if (state.actionState === "installing" || progress.active) {
    return {
      kind: "progress",
      component: progress.component ?? "OpenCode",
      stage: progress.stage ?? "downloading",
      step: progress.component ? progress.step : 2,
      total: progress.component ? progress.totalSteps : 4,
      message: progress.component ? progress.message : "Installing OpenCode…",
      detail: progress.detail ?? "Downloading packages…",
    };
  }
  if (state.checks.length === 0) return { kind: "unknown" };
  const passes = (name: string) => state.checks.some((check) => check.name === name && check.level === "PASS");
  if (!passes("OpenCode")) return { kind: "opencode" };
  if (state.backend === "lmstudio" && !passes("lms CLI")) return { kind: "lms" };
  return { kind: "ready" };
}
