// The command-safety policy's questions: queued as they come, gone once
// answered or once their run ended them.
import type { EventData } from "../../../lib/coreClient";
import type { ApprovalRequest } from "../../../lib/protocol";
import { endedUnanswered, queueApprovals } from "../../dialogs/approvals";
import type { AppState } from "../types";
import { only, runLine, text, type EventFamily, type EventOutcome } from "./family";
import { mergeState } from "../store";

function requested(state: AppState, data: EventData, now: Date): EventOutcome {
  const requestId = text(data.request_id);
  const runId = text(data.run_id);
  // A question of a run that has ended can no longer be answered.
  if (!requestId || (runId && state.dialogs.endedRuns.includes(runId))) return only(state);
  const next = queueApprovals(state, [data as unknown as ApprovalRequest]);
  return only(
    runLine(
      next,
      runId,
      { taskId: text(data.task_id) ?? "", kind: "step", title: "Waiting for your approval", detail: String(data.command ?? ""), tone: "warning" },
      now,
    ),
  );
}

function resolved(state: AppState, data: EventData): EventOutcome {
  const request = data.request as { request_id?: string } | undefined;
  const requestId = request?.request_id;
  if (!requestId) return only(state);
  // One this page is not answering was ended by its run.
  const queued = state.dialogs.approvals.find((r) => r.request_id === requestId);
  const next = queued && state.dialogs.approvalResolving !== requestId ? endedUnanswered(state, queued) : state;
  return only(mergeState(next, { dialogs: { approvals: next.dialogs.approvals.filter((r) => r.request_id !== requestId) } }));
}

export const APPROVAL_EVENTS: EventFamily = {
  "command.approval_requested": requested,
  "command.approval_resolved": resolved,
};
