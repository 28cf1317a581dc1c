// A plan being written: its latest progress line and the planner's steps, on
// the work item of the chat or root it was asked for.
import type { EventData } from "../../../lib/coreClient";
import type { AppState } from "../types";
import { appendPlanStep } from "../../work/workItems";
import { currentWorkItem, updateWork } from "../../work/workState";
import { only, text, type EventFamily, type EventOutcome } from "./family";

function progress(state: AppState, data: EventData, now: Date): EventOutcome {
  const message = text(data.message);
  if (!message) return only(state);
  const { work: { workItems } } = state;
  const chat = text(data.chat);
  const root = text(data.root);
  const byRoot = root ? state.work.planningRoots[root] : undefined;
  const item = (chat && workItems[chat]) || (byRoot && workItems[byRoot]) || currentWorkItem(state);
  if (!item) return only(state);
  return only(
    updateWork(
      item.id,
      (current) => ({
        planProgress: message,
        planActivity: data.tool !== undefined && data.tool !== null ? appendPlanStep(current, message) : current.planActivity,
      }),
      now.getTime(),
    )(state),
  );
}

export const PLAN_EVENTS: EventFamily = {
  "plan.progress": progress,
};
