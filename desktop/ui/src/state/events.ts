// How core events change the page state: a pure function of the state and
// the event. Each event finds its own work item (by run id, chat id or root),
// never simply the one on screen. What an event asks beyond the state (a
// notification, a fresh list of past runs) comes back as effects for the
// page to carry out.
import type { CoreEvent, EventData } from "../lib/coreClient";
import type { ApprovalRequest, ProjectInfo, RunState, TaskRuntime } from "../lib/protocol";
import { endRunApprovals, queueApprovals, reopenRunApprovals } from "./approvals";
import { completedProgress } from "./initial";
import { applyDownloadProgress } from "./library";
import { logSetup } from "./setupLog";
import { finishedLine, stillRequired, type OutcomeRecord } from "./setupOutcome";
import type { AppState, Tone, VerificationStep } from "./types";
import { appendPlanStep, appendTimeline, clockTime, mergedCounts, projectName, type ActivityInput } from "./workItems";
import { addWorkActivity, currentWorkItem, eventWorkItem, releaseRun, updateWork } from "./workState";

export const CORE_STOPPED_BANNER = "The Korvane core stopped. Reconnect to continue; durable run state remains on disk.";

export type EventEffect =
  | { kind: "notify"; title: string; body: string }
  | { kind: "refreshPastRuns"; project: ProjectInfo };

export interface EventOutcome {
  state: AppState;
  effects: EventEffect[];
}

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);
const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const spaced = (status: string) => status.replace(/_/g, " ");

function runOf(data: EventData): RunState | null {
  const state = data.state;
  return state && typeof state === "object" ? (state as RunState) : null;
}

function statusTone(status: string): Tone {
  if (status === "merged") return "success";
  if (status === "failed" || status === "needs_manual_resolution") return "error";
  if (status === "blocked") return "warning";
  return "info";
}

function notify(title: string, body: string): EventEffect {
  return { kind: "notify", title, body };
}

// Puts a run's new state on its work item; returns that item's id.
function storeRun(state: AppState, run: RunState, now: Date): { state: AppState; id: string | null } {
  const item = eventWorkItem(state, run.run_id);
  if (!item) return { state, id: null };
  return { state: updateWork(item.id, { activeRun: run }, now.getTime())(state), id: item.id };
}

function runEnded(state: AppState, event: CoreEvent, run: RunState, now: Date): EventOutcome {
  const complete = event.event === "run.completed";
  const item = eventWorkItem(state, run.run_id);
  let next = endRunApprovals(releaseRun(run.run_id)(state), run.run_id);
  const effects: EventEffect[] = [];
  const { merged, total } = mergedCounts(run);
  if (item) {
    next = updateWork(item.id, { activeRun: run }, now.getTime())(next);
    next = addWorkActivity(
      item.id,
      {
        kind: "run",
        title: complete ? "Run complete" : "Run finished with problems",
        detail: `${merged}/${total} tasks merged`,
        tone: complete ? "success" : "warning",
      },
      now,
    )(next);
    effects.push({ kind: "refreshPastRuns", project: item.project });
  }
  const body = [item ? projectName(item.project) : "", `${merged}/${total} merged`, run.goal].filter((part) => part);
  effects.push(notify(complete ? "Korvane run complete" : "Korvane run needs attention", body.join(" · ")));
  return { state: next, effects };
}

function planProgress(state: AppState, data: EventData, now: Date): AppState {
  const message = text(data.message);
  if (!message) return state;
  const { workItems } = state;
  const chat = text(data.chat);
  const root = text(data.root);
  const byRoot = root ? state.planningRoots[root] : undefined;
  const item = (chat && workItems[chat]) || (byRoot && workItems[byRoot]) || currentWorkItem(state);
  if (!item) return state;
  return updateWork(
    item.id,
    (current) => ({
      planProgress: message,
      planActivity: data.tool !== undefined && data.tool !== null ? appendPlanStep(current, message) : current.planActivity,
    }),
    now.getTime(),
  )(state);
}

function setupProgress(state: AppState, data: EventData, now: Date): AppState {
  const message = typeof data.message === "string" ? data.message : "";
  // Each line of a running command comes with the notice it runs under: the
  // notice goes to the log once, not once per line.
  const repeated = state.setupLog.at(-1)?.message === message;
  const next = message && !repeated ? logSetup(message, "info", now)(state) : state;
  if (next.actionState !== "repairing" && next.actionState !== "installing") return next;
  return {
    ...next,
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
  };
}

// An activity line on the work item of an event's run (else the one on screen).
function runLine(state: AppState, runId: string | undefined, input: ActivityInput, now: Date): AppState {
  const item = eventWorkItem(state, runId);
  return item ? addWorkActivity(item.id, input, now)(state) : state;
}

const only = (state: AppState): EventOutcome => ({ state, effects: [] });

export function applyCoreEvent(state: AppState, event: CoreEvent, now: Date): EventOutcome {
  const data = event.data ?? {};
  const runId = text(data.run_id);
  switch (event.event) {
    case "app.close_requested":
      return only({ ...state, overlays: { ...state.overlays, closeDialog: true } });
    case "run.updated": {
      const run = runOf(data);
      return only(run ? storeRun(state, run, now).state : state);
    }
    case "run.resuming":
      return only(runId ? reopenRunApprovals(state, runId) : state);
    case "run.started": {
      const run = runOf(data);
      if (!run) return only(state);
      const stored = storeRun(reopenRunApprovals(state, run.run_id), run, now);
      if (!stored.id) return only(stored.state);
      const tasks = Object.keys(run.tasks ?? {}).length;
      return only(
        addWorkActivity(stored.id, { kind: "run", title: "Run started", detail: `${tasks} tasks planned`, tone: "info" }, now)(
          stored.state,
        ),
      );
    }
    case "run.completed":
    case "run.failed": {
      const run = runOf(data);
      return run ? runEnded(state, event, run, now) : only(state);
    }
    case "task.status_changed": {
      const status = text(data.status);
      if (!status) return only(state);
      const previous = text(data.previous);
      const task = data.task as TaskRuntime | undefined;
      return only(
        runLine(
          state,
          runId,
          {
            taskId: text(data.task_id) ?? "",
            taskTitle: text(task?.spec?.title),
            kind: "status",
            title: spaced(status),
            detail: previous ? `from ${spaced(previous)}` : "",
            tone: statusTone(status),
          },
          now,
        ),
      );
    }
    case "task.activity": {
      const kind = String(data.kind ?? "");
      return only(
        runLine(
          state,
          runId,
          {
            taskId: text(data.task_id) ?? "",
            kind: "step",
            title: text(data.title) ?? "step",
            detail: typeof data.detail === "string" ? data.detail : "",
            tone: kind.includes("error") || kind.includes("blocked") ? "warning" : "info",
          },
          now,
        ),
      );
    }
    case "command.approval_requested": {
      const requestId = text(data.request_id);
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
    case "run.aborted":
      return only(runId ? endRunApprovals(state, runId) : state);
    case "command.approval_resolved": {
      const request = data.request as { request_id?: string } | undefined;
      const requestId = request?.request_id;
      if (!requestId) return only(state);
      return only({ ...state, approvals: state.approvals.filter((r) => r.request_id !== requestId) });
    }
    case "run.auto_committed": {
      const branch = text(data.branch) ?? "current branch";
      const commit = text(data.commit);
      const next = runLine(
        state,
        runId,
        { kind: "run", title: "Committed automatically", detail: commit ? `${branch} · ${commit.slice(0, 12)}` : branch, tone: "success" },
        now,
      );
      return { state: next, effects: [notify("Korvane", `Completed work was committed to ${branch}.`)] };
    }
    case "run.auto_commit_failed": {
      const message = text(data.message) ?? "Automatic commit could not be completed.";
      const next = runLine(state, runId, { kind: "run", title: "Automatic commit needs attention", detail: message, tone: "warning" }, now);
      return only({
        ...next,
        banner: `${message} The reviewed commits remain safe on ${text(data.integration_branch) ?? "the integration branch"}.`,
      });
    }
    case "run.auto_pushed": {
      const target = `${text(data.remote) ?? "origin"}/${text(data.branch) ?? "current branch"}`;
      const next = runLine(state, runId, { kind: "run", title: "Pushed automatically", detail: target, tone: "success" }, now);
      return { state: next, effects: [notify("Korvane", `Completed work was pushed to ${target}.`)] };
    }
    case "run.auto_push_failed": {
      const message = text(data.message) ?? "Origin could not be updated.";
      const next = runLine(state, runId, { kind: "run", title: "Automatic push needs attention", detail: message, tone: "warning" }, now);
      return only({ ...next, banner: message });
    }
    case "controller.target_changed": {
      const item = eventWorkItem(state, runId);
      if (!item) return only(state);
      return only(
        updateWork(
          item.id,
          (current) => ({
            controllerEvents: appendTimeline(current, {
              time: clockTime(now),
              from: Number(data.previous ?? 0),
              to: Number(data.target ?? 0),
              reason: text(data.reason) ?? "Controller target adjusted",
            }),
          }),
          now.getTime(),
        )(state),
      );
    }
    case "plan.progress":
      return only(planProgress(state, data, now));
    case "setup.progress":
      return only(setupProgress(state, data, now));
    case "setup.completed": {
      const outcome = data.outcome as OutcomeRecord | undefined;
      const next = {
        ...state,
        setupLogPath: text(data.log_path) ?? state.setupLogPath,
        setupProgress: completedProgress(stillRequired(outcome)),
      };
      const line = finishedLine(outcome);
      return only(logSetup(line.message, line.tone, now)(next));
    }
    case "smoke.step": {
      const step = data.step as VerificationStep | undefined;
      if (!step || typeof step !== "object") return only(state);
      const next = { ...state, verificationSteps: [...state.verificationSteps, step] };
      return only(
        logSetup(`${step.success ? "Passed" : "Failed"} · ${step.name}: ${step.detail}`, step.success ? "success" : "error", now)(next),
      );
    }
    case "smoke.progress": {
      const message = text(data.message);
      return only(message ? logSetup(message, "info", now)(state) : state);
    }
    // The calibration panel's status line follows the running calibration.
    case "calibration.sample": {
      const message = text(data.message);
      return only(message ? { ...state, calibrationStatus: message } : state);
    }
    case "calibration.completed":
      return only({ ...state, calibrationStatus: null });
    // Model library: a download's progress on its transfer row.
    case "model.download.progress":
      return only(applyDownloadProgress(state, data));
    case "bridge.malformed":
      return only({ ...state, banner: "The core sent an unreadable event. Open logs for details." });
    case "bridge.disconnected":
      // The questions lived in the core that stopped: nothing can answer them now.
      return only({ ...state, connected: false, banner: CORE_STOPPED_BANNER, approvals: [], approvalFailure: null });
    case "bridge.reconnected":
      return only({ ...state, connected: true });
    default:
      return only(state);
  }
}
