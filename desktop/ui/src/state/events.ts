// How core events change the page state. Each event finds its own work item
// (by run id, chat id or root), never simply the one on screen.
import type { CoreEvent, EventData } from "../lib/coreClient";
import type { ApprovalRequest, RunState, TaskRuntime } from "../lib/protocol";
import type { App } from "./app";
import { IDLE_PROGRESS } from "./initial";
import type { Tone, VerificationStep } from "./types";
import { appendPlanStep, appendTimeline, clockTime, mergedCounts, projectName, type ActivityInput } from "./workItems";

export const CORE_STOPPED_BANNER = "The Korvane core stopped. Reconnect to continue; durable run state remains on disk.";

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);
const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const spaced = (status: string) => status.replace(/_/g, " ");

function runOf(data: EventData): RunState | null {
  const state = data.state;
  return state && typeof state === "object" ? (state as RunState) : null;
}

// Puts a run's new state on its work item; returns that item's id.
function storeRun(app: App, state: RunState): string | null {
  const item = app.eventWorkItem(state.run_id);
  if (!item) return null;
  app.updateWorkItem(item.id, { activeRun: state });
  return item.id;
}

function statusTone(status: string): Tone {
  if (status === "merged") return "success";
  if (status === "failed" || status === "needs_manual_resolution") return "error";
  if (status === "blocked") return "warning";
  return "info";
}

function runEnded(app: App, event: CoreEvent, state: RunState): void {
  const complete = event.event === "run.completed";
  const item = app.eventWorkItem(state.run_id);
  app.runsHere.delete(state.run_id);
  const { merged, total } = mergedCounts(state);
  if (item) {
    app.updateWorkItem(item.id, { activeRun: state });
    app.addActivity(item.id, {
      kind: "run",
      title: complete ? "Run complete" : "Run finished with problems",
      detail: `${merged}/${total} tasks merged`,
      tone: complete ? "success" : "warning",
    });
    void app.refreshPastRuns(item.project);
  }
  const body = [item ? projectName(item.project) : "", `${merged}/${total} merged`, state.goal].filter((part) => part);
  app.notify(complete ? "Korvane run complete" : "Korvane run needs attention", body.join(" · "));
}

function planProgress(app: App, data: EventData): void {
  const message = text(data.message);
  if (!message) return;
  const { workItems } = app.state;
  const chat = text(data.chat);
  const root = text(data.root);
  const byRoot = root ? app.planningRoots.get(root) : undefined;
  const item =
    (chat && workItems[chat]) || (byRoot && workItems[byRoot]) || app.currentWorkItem();
  if (!item) return;
  app.updateWorkItem(item.id, (current) => ({
    planProgress: message,
    planActivity: data.tool !== undefined && data.tool !== null ? appendPlanStep(current, message) : current.planActivity,
  }));
}

function setupProgress(app: App, data: EventData): void {
  const message = typeof data.message === "string" ? data.message : "";
  if (message) app.logSetup(message, "info");
  const { actionState } = app.state;
  if (actionState !== "repairing" && actionState !== "installing") return;
  app.set({
    setupProgress: {
      active: true,
      component: text(data.component) ?? null,
      stage: text(data.stage) ?? null,
      step: finite(data.step) ?? 1,
      totalSteps: finite(data.total_steps) ?? 5,
      percent: finite(data.percent),
      message: message || "Setting up environment…",
      detail: text(data.detail) ?? null,
    },
  });
}

export function completedProgress() {
  return { ...IDLE_PROGRESS, percent: 100, stage: "completed", message: "Setup completed successfully." };
}

// An activity line on the work item of an event's run (else the one on screen).
function runLine(app: App, runId: string | undefined, input: ActivityInput): void {
  const item = app.eventWorkItem(runId);
  if (item) app.addActivity(item.id, input);
}

export function handleCoreEvent(app: App, event: CoreEvent): void {
  const data = event.data ?? {};
  const runId = text(data.run_id);
  switch (event.event) {
    case "app.close_requested":
      app.openOverlay("closeDialog");
      return;
    case "run.updated": {
      const state = runOf(data);
      if (state) storeRun(app, state);
      return;
    }
    case "run.started": {
      const state = runOf(data);
      if (!state) return;
      const id = storeRun(app, state);
      if (id) {
        const tasks = Object.keys(state.tasks ?? {}).length;
        app.addActivity(id, { kind: "run", title: "Run started", detail: `${tasks} tasks planned`, tone: "info" });
      }
      return;
    }
    case "run.completed":
    case "run.failed": {
      const state = runOf(data);
      if (state) runEnded(app, event, state);
      return;
    }
    case "task.status_changed": {
      const status = text(data.status);
      if (!status) return;
      const previous = text(data.previous);
      const task = data.task as TaskRuntime | undefined;
      runLine(app, runId, {
        taskId: text(data.task_id) ?? "",
        taskTitle: text(task?.spec?.title),
        kind: "status",
        title: spaced(status),
        detail: previous ? `from ${spaced(previous)}` : "",
        tone: statusTone(status),
      });
      return;
    }
    case "task.activity": {
      const kind = String(data.kind ?? "");
      runLine(app, runId, {
        taskId: text(data.task_id) ?? "",
        kind: "step",
        title: text(data.title) ?? "step",
        detail: typeof data.detail === "string" ? data.detail : "",
        tone: kind.includes("error") || kind.includes("blocked") ? "warning" : "info",
      });
      return;
    }
    case "command.approval_requested": {
      const requestId = text(data.request_id);
      if (!requestId) return;
      app.set((state) =>
        state.approvals.some((request) => request.request_id === requestId)
          ? {}
          : { approvals: [...state.approvals, data as unknown as ApprovalRequest] },
      );
      runLine(app, runId, {
        taskId: text(data.task_id) ?? "",
        kind: "step",
        title: "Waiting for your approval",
        detail: String(data.command ?? ""),
        tone: "warning",
      });
      return;
    }
    case "command.approval_resolved": {
      const request = data.request as { request_id?: string } | undefined;
      const requestId = request?.request_id;
      if (requestId) app.set((state) => ({ approvals: state.approvals.filter((r) => r.request_id !== requestId) }));
      return;
    }
    case "run.auto_committed": {
      const branch = text(data.branch) ?? "current branch";
      const commit = text(data.commit);
      runLine(app, runId, {
        kind: "run",
        title: "Committed automatically",
        detail: commit ? `${branch} · ${commit.slice(0, 12)}` : branch,
        tone: "success",
      });
      app.notify("Korvane", `Completed work was committed to ${branch}.`);
      return;
    }
    case "run.auto_commit_failed": {
      const message = text(data.message) ?? "Automatic commit could not be completed.";
      runLine(app, runId, { kind: "run", title: "Automatic commit needs attention", detail: message, tone: "warning" });
      app.set({
        banner: `${message} The reviewed commits remain safe on ${text(data.integration_branch) ?? "the integration branch"}.`,
      });
      return;
    }
    case "run.auto_pushed": {
      const target = `${text(data.remote) ?? "origin"}/${text(data.branch) ?? "current branch"}`;
      runLine(app, runId, { kind: "run", title: "Pushed automatically", detail: target, tone: "success" });
      app.notify("Korvane", `Completed work was pushed to ${target}.`);
      return;
    }
    case "run.auto_push_failed": {
      const message = text(data.message) ?? "Origin could not be updated.";
      runLine(app, runId, { kind: "run", title: "Automatic push needs attention", detail: message, tone: "warning" });
      app.set({ banner: message });
      return;
    }
    case "controller.target_changed": {
      const item = app.eventWorkItem(runId);
      if (!item) return;
      app.updateWorkItem(item.id, (current) => ({
        controllerEvents: appendTimeline(current, {
          time: clockTime(),
          from: Number(data.previous ?? 0),
          to: Number(data.target ?? 0),
          reason: text(data.reason) ?? "Controller target adjusted",
        }),
      }));
      return;
    }
    case "plan.progress":
      planProgress(app, data);
      return;
    case "setup.progress":
      setupProgress(app, data);
      return;
    case "setup.completed":
      app.set({ setupLogPath: text(data.log_path) ?? app.state.setupLogPath, setupProgress: completedProgress() });
      app.logSetup("Safe repair pass completed. Refreshing environment checks…", "success");
      return;
    case "smoke.step": {
      const step = data.step as VerificationStep | undefined;
      if (!step || typeof step !== "object") return;
      app.set((state) => ({ verificationSteps: [...state.verificationSteps, step] }));
      app.logSetup(`${step.success ? "Passed" : "Failed"} · ${step.name}: ${step.detail}`, step.success ? "success" : "error");
      return;
    }
    case "smoke.progress": {
      const message = text(data.message);
      if (message) app.logSetup(message, "info");
      return;
    }
    case "bridge.malformed":
      app.set({ banner: "The core sent an unreadable event. Open logs for details." });
      return;
    case "bridge.disconnected":
      app.set({
        connected: false,
        banner: CORE_STOPPED_BANNER,
      });
      return;
    case "bridge.reconnected":
      app.set({ connected: true });
      return;
    default:
      return;
  }
}
