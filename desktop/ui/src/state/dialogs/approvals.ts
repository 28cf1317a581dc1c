// Answers to the command-safety policy's questions. The page keeps the
// questions in arrival order and shows the first; an answer the core did not
// take keeps its question shown, with the reason, for as long as the core
// still waits for it. A question lives only as long as its run: the run's
// end takes its questions away, and one that comes in for a run that has
// ended (a late event, a list answered before the end) is never shown.
import { LIMITS } from "../../lib/coreClient";
import { errorText } from "../../lib/errors";
import type { ApprovalDecision, ApprovalRequest } from "../../lib/protocol";
import type { PageHost } from "../shared/host";
import type { AppState, StateChanges } from "../shared/types";
import type { Tone } from "../shared/tone";
import { addWorkActivity, eventWorkItem } from "../work/workState";
import { mergeState } from "../shared/store";

// Adds the questions not queued yet, in order, except those of ended runs.
export function queueApprovals(state: AppState, requests: readonly ApprovalRequest[]): AppState {
  const known = new Set(state.dialogs.approvals.map((request) => request.request_id));
  const added = requests.filter((request) => {
    if (known.has(request.request_id) || state.dialogs.endedRuns.includes(request.run_id)) return false;
    known.add(request.request_id);
    return true;
  });
  return added.length === 0 ? state : mergeState(state, { dialogs: { approvals: [...state.dialogs.approvals, ...added] } });
}

// A question that goes without an answer from this page: the feed that
// showed it waiting says it ended unanswered.
export function endedUnanswered(state: AppState, request: ApprovalRequest): AppState {
  const item = eventWorkItem(state, request.run_id);
  if (!item) return state;
  return addWorkActivity(item.id, {
    taskId: request.task_id,
    kind: "step",
    title: "Question ended unanswered",
    detail: request.command,
    tone: "warning",
  })(state);
}

// A run ended (completed, failed, aborted): its questions go, and none of
// it is shown again until the run starts anew.
export function endRunApprovals(ended: AppState, runId: string): AppState {
  const state = ended.dialogs.approvals
    .filter((request) => request.run_id === runId && request.request_id !== ended.dialogs.approvalResolving)
    .reduce(endedUnanswered, ended);
  const approvals = state.dialogs.approvals.filter((request) => request.run_id !== runId);
  const endedRuns = state.dialogs.endedRuns.includes(runId) ? state.dialogs.endedRuns : [...state.dialogs.endedRuns, runId];
  const failure = state.dialogs.approvalFailure;
  const failureGone = failure !== null && !approvals.some((r) => r.request_id === failure.requestId);
  return mergeState(state, { dialogs: { approvals, endedRuns, approvalFailure: failureGone ? null : failure } });
}

// A run that starts or resumes may ask again.
export function reopenRunApprovals(state: AppState, runId: string): AppState {
  const { endedRuns } = state.dialogs;
  return endedRuns.includes(runId) ? mergeState(state, { dialogs: { endedRuns: endedRuns.filter((id) => id !== runId) } }) : state;
}

export function approvalDescription(queued: number): string {
  const more = queued - 1;
  if (more <= 0) return "A coding worker was blocked by Korvane's command safety policy.";
  return `A coding worker was blocked. ${more} more ${more === 1 ? "command is" : "commands are"} waiting.`;
}

const OUTCOME: Record<ApprovalDecision, { title: string; tone: Tone }> = {
  deny: { title: "Command denied", tone: "warning" },
  once: { title: "Command allowed for this run", tone: "success" },
  always: { title: "Command always allowed", tone: "success" },
};

const withoutRequest =
  (requestId: string) =>
  (state: AppState): StateChanges => ({
    dialogs: {
      approvals: state.dialogs.approvals.filter((request) => request.request_id !== requestId),
      approvalResolving: null,
      approvalFailure: null,
    },
  });

// Whether the core still waits for an answer to `request`; unknown (true)
// when it cannot say.
async function stillWaiting(host: PageHost, request: ApprovalRequest): Promise<boolean> {
  try {
    const root = host.state.activeProject?.path;
    const answer = await host.client.command<{ approvals?: ApprovalRequest[] }>("command.approvals.list", {
      ...(root ? { root } : {}),
      run_id: request.run_id,
    });
    return (answer.approvals ?? []).some((waiting) => waiting.request_id === request.request_id);
  } catch {
    return true;
  }
}

export async function resolveApproval(host: PageHost, request: ApprovalRequest, decision: ApprovalDecision): Promise<void> {
  if (host.state.dialogs.approvalResolving !== null) return;
  host.set({ dialogs: { approvalResolving: request.request_id, approvalFailure: null } });
  const root = host.state.activeProject?.path;
  try {
    await host.client.command(
      "command.approval.resolve",
      { ...(root ? { root } : {}), run_id: request.run_id, request_id: request.request_id, decision },
      LIMITS.default,
    );
  } catch (error) {
    host.showError(error);
    if (await stillWaiting(host, request)) {
      host.set({ dialogs: { approvalResolving: null, approvalFailure: { requestId: request.request_id, message: errorText(error) } } });
    } else {
      // Nothing waits for this answer any more (its run ended, or it was
      // answered elsewhere): the question goes.
      host.set(withoutRequest(request.request_id));
    }
    return;
  }
  const outcome = OUTCOME[decision];
  host.set((state) => {
    const item = eventWorkItem(state, request.run_id);
    const next = item
      ? addWorkActivity(item.id, { taskId: request.task_id, kind: "step", title: outcome.title, detail: request.command, tone: outcome.tone })(state)
      : state;
    return { ...next, ...withoutRequest(request.request_id)(next) };
  });
}
