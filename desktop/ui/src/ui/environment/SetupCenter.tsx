import { backendName } from "../../lib/protocol";
import { setupCenterProgress } from "../../state/setup/setupCenter";
import { useAppState } from "../context";
import { ActivityPanel } from "./setup/ActivityPanel";
import { BackendPanel } from "./setup/BackendPanel";
import { ChecksPanel } from "./setup/ChecksPanel";
import { NextActionCard } from "./setup/NextActionCard";
import { SetupProgressCard } from "./setup/SetupProgressCard";
import { SetupResultNote } from "./setup/SetupResultNote";
import { StageRail } from "./setup/StageRail";
import { VerifyChain } from "./setup/VerifyChain";

// The Setup tab: the next step, where the stages stand, the verification,
// the progress of a pass, the checks and the live log beside the backend.
export function SetupCenter() {
  const actionState = useAppState((state) => state.setup.actionState);
  const progress = useAppState((state) => state.setup.setupProgress);
  const log = useAppState((state) => state.setup.setupLog);
  const backend = useAppState((state) => state.environment.inference.backend);
  const shown = setupCenterProgress(actionState, progress, log);
  return (
    <div className="setup-center">
      <div className="setup-main">
        {actionState === "switching-backend" ? (
          <section className="next-action is-switching" aria-label="Next action">
            <div className="next-action-body">
              <h2>Switching to {backendName(backend)}…</h2>
              <p className="next-action-text">
                Connecting to local endpoint, checking runtime status, and discovering available models.
              </p>
            </div>
          </section>
        ) : (
          <>
            <NextActionCard />
            <StageRail />
            <VerifyChain />
          </>
        )}
        {shown ? <SetupProgressCard progress={shown} /> : <SetupResultNote />}
        <ChecksPanel />
      </div>
      <aside className="setup-side">
        <BackendPanel />
        <ActivityPanel />
      </aside>
    </div>
  );
}
