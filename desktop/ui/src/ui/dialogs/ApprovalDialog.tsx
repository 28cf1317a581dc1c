import { approvalDescription, resolveApproval } from "../../state/dialogs/approvals";
import { useApp, useAppState } from "../context";
import { DialogFrame } from "./DialogFrame";

// Shown while any question of the command-safety policy waits; always the first.
export function ApprovalDialog() {
  const app = useApp();
  const request = useAppState((state) => state.dialogs.approvals[0] ?? null);
  const queued = useAppState((state) => state.dialogs.approvals.length);
  const resolving = useAppState((state) => state.dialogs.approvalResolving !== null);
  const failure = useAppState((state) =>
    state.dialogs.approvalFailure && state.dialogs.approvalFailure.requestId === state.dialogs.approvals[0]?.request_id
      ? state.dialogs.approvalFailure.message
      : null,
  );
  if (!request) return null;
  const answer = (decision: "deny" | "once" | "always") => void resolveApproval(app, request, decision);
  return (
    <DialogFrame
      title="Allow this command?"
      description={approvalDescription(queued)}
      onClose={resolving ? null : () => answer("deny")}
      className="approval-dialog"
    >
      <pre className="approval-command">
        <code>{request.command}</code>
      </pre>
      <p className="dialog-note">
        Approving allows exactly this command in this project. It runs on the task's next attempt — the blocked call has
        already been refused. Host-wide destructive commands are never offered here.
      </p>
      {failure && (
        <p className="dialog-failure" role="status">
          <span>Your answer was not taken: {failure}</span> <span>The command is still waiting for an answer.</span>
        </p>
      )}
      <footer className="dialog-actions">
        <button type="button" className="button" disabled={resolving} onClick={() => answer("deny")}>
          Deny
        </button>
        <button type="button" className="button" disabled={resolving} onClick={() => answer("once")}>
          Allow for this run
        </button>
        <button type="button" className="button button-primary" disabled={resolving} onClick={() => answer("always")}>
          Always allow
        </button>
      </footer>
    </DialogFrame>
  );
}
