// A run's life on its work item: its state as it changes, its start and end,
// what its epilogue committed or pushed, and the controller's target.
import type { EventData } from "../../../lib/coreClient";
import type { RunState } from "../../../lib/protocol";
import { endRunApprovals, reopenRunApprovals } from "../../dialogs/approvals";
import type { AppState } from "../types";
import { appendTimeline, clockTime, mergedCounts, projectName } from "../../work/workItems";
import { addWorkActivity, eventWorkItem, releaseRun, updateWork } from "../../work/workState";
import { notify, only, runLine, runOf, text, type EventEffect, type EventFamily, type EventOutcome } from "./family";

// Puts a run's new state on its work item; returns that item's id.
function storeRun(state: AppState, run: RunState, now: Date): { state: AppState; id: string | null } {
  const item = eventWorkItem(state, run.run_id);
  if (!item) return { state, id: null };
  return { state: updateWork(item.id, { activeRun: run }, now.getTime())(state), id: item.id };
}

function updated(state: AppState, data: EventData, now: Date): EventOutcome {
  const run = runOf(data);
  return only(run ? storeRun(state, run, now).state : state);
}

function started(state: AppState, data: EventData, now: Date): EventOutcome {
  const run = runOf(data);
  if (!run) return only(state);
  const stored = storeRun(reopenRunApprovals(state, run.run_id), run, now);
  if (!stored.id) return only(stored.state);
  const tasks = Object.keys(run.tasks ?? {}).length;
  return only(
    addWorkActivity(stored.id, { kind: "run", title: "Run started", detail: `${tasks} tasks planned`, tone: "info" }, now)(stored.state),
  );
}

function runEnded(state: AppState, run: RunState, complete: boolean, now: Date): EventOutcome {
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

const ended =
  (complete: boolean) =>
  (state: AppState, data: EventData, now: Date): EventOutcome => {
    const run = runOf(data);
    return run ? runEnded(state, run, complete, now) : only(state);
  };

function autoCommitted(state: AppState, data: EventData, now: Date): EventOutcome {
  const branch = text(data.branch) ?? "current branch";
  const commit = text(data.commit);
  const next = runLine(
    state,
    text(data.run_id),
    { kind: "run", title: "Committed automatically", detail: commit ? `${branch} · ${commit.slice(0, 12)}` : branch, tone: "success" },
    now,
  );
  return { state: next, effects: [notify("Korvane", `Completed work was committed to ${branch}.`)] };
}

function autoCommitFailed(state: AppState, data: EventData, now: Date): EventOutcome {
  const message = text(data.message) ?? "Automatic commit could not be completed.";
  const next = runLine(state, text(data.run_id), { kind: "run", title: "Automatic commit needs attention", detail: message, tone: "warning" }, now);
  return only({
    ...next,
    banner: `${message} The reviewed commits remain safe on ${text(data.integration_branch) ?? "the integration branch"}.`,
  });
}

function autoPushed(state: AppState, data: EventData, now: Date): EventOutcome {
  const target = `${text(data.remote) ?? "origin"}/${text(data.branch) ?? "current branch"}`;
  const next = runLine(state, text(data.run_id), { kind: "run", title: "Pushed automatically", detail: target, tone: "success" }, now);
  return { state: next, effects: [notify("Korvane", `Completed work was pushed to ${target}.`)] };
}

function autoPushFailed(state: AppState, data: EventData, now: Date): EventOutcome {
  const message = text(data.message) ?? "Origin could not be updated.";
  const next = runLine(state, text(data.run_id), { kind: "run", title: "Automatic push needs attention", detail: message, tone: "warning" }, now);
  return only({ ...next, banner: message });
}

function targetChanged(state: AppState, data: EventData, now: Date): EventOutcome {
  const item = eventWorkItem(state, text(data.run_id));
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

export const RUN_EVENTS: EventFamily = {
  "run.updated": updated,
  "run.resuming": (state, data) => {
    const runId = text(data.run_id);
    return only(runId ? reopenRunApprovals(state, runId) : state);
  },
  "run.started": started,
  "run.completed": ended(true),
  "run.failed": ended(false),
  "run.aborted": (state, data) => {
    const runId = text(data.run_id);
    return only(runId ? endRunApprovals(state, runId) : state);
  },
  "run.auto_committed": autoCommitted,
  "run.auto_commit_failed": autoCommitFailed,
  "run.auto_pushed": autoPushed,
  "run.auto_push_failed": autoPushFailed,
  "controller.target_changed": targetChanged,
};
