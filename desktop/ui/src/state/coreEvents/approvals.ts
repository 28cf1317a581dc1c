// The command-safety policy's questions: queued as they come, gone once
// answered.
import type { EventData } from "../../lib/coreClient";
import type { ApprovalRequest } from "../../lib/protocol";
import { queueApprovals } from "../approvals";
import type { AppState } from "../types";
import { only, runLine, text, type EventFamily, type EventOutcome } from "./family";

function requested(state: AppState, data: EventData, now: Date): EventOutcome {
  const requestId = text(data.request_id);
  const runId = text(data.run_id);
  // A question of a run that has ended can no longer be answered.
  if (!requestId || (runId && state.endedRuns.includes(runId))) return only(state);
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
  return only({ ...state, approvals: state.approvals.filter((r) => r.request_id !== requestId) });
}

export const APPROVAL_EVENTS: EventFamily = {
  "command.approval_requested": requested,
  "command.approval_resolved": resolved,
};
