// A task's status changes and the steps its agent takes, as lines on its run's
// work item.
import type { EventData } from "../../../lib/coreClient";
import { inGroup, type TaskRuntime } from "../../../lib/protocol";
import type { AppState } from "../types";
import type { Tone } from "../tone";
import { only, runLine, text, type EventFamily, type EventOutcome } from "./family";

const spaced = (status: string) => status.replace(/_/g, " ");

function statusTone(status: string): Tone {
  if (status === "merged") return "success";
  if (inGroup("failed", status)) return "error";
  if (status === "blocked") return "warning";
  return "info";
}

function statusChanged(state: AppState, data: EventData, now: Date): EventOutcome {
  const status = text(data.status);
  if (!status) return only(state);
  const previous = text(data.previous);
  const task = data.task as TaskRuntime | undefined;
  return only(
    runLine(
      state,
      text(data.run_id),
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

function activity(state: AppState, data: EventData, now: Date): EventOutcome {
  const kind = String(data.kind ?? "");
  return only(
    runLine(
      state,
      text(data.run_id),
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

export const TASK_EVENTS: EventFamily = {
  "task.status_changed": statusChanged,
  "task.activity": activity,
};
