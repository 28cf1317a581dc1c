// What every family of core events shares: a family is a table from event
// name to a pure handler of the page state and the event's data; what a
// handler asks beyond the state comes back as effects.
import type { EventData } from "../../../lib/coreClient";
import type { ProjectInfo, RunState } from "../../../lib/protocol";
import type { AppState } from "../types";
import type { ActivityInput } from "../../work/workItems";
import { addWorkActivity, eventWorkItem } from "../../work/workState";

export type EventEffect =
  | { kind: "notify"; title: string; body: string }
  | { kind: "refreshPastRuns"; project: ProjectInfo };

export interface EventOutcome {
  state: AppState;
  effects: EventEffect[];
}

export type EventHandler = (state: AppState, data: EventData, now: Date) => EventOutcome;
export type EventFamily = Readonly<Record<string, EventHandler>>;

export const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);
export const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export const only = (state: AppState): EventOutcome => ({ state, effects: [] });

export function notify(title: string, body: string): EventEffect {
  return { kind: "notify", title, body };
}

export function runOf(data: EventData): RunState | null {
  const state = data.state;
  return state && typeof state === "object" ? (state as RunState) : null;
}

// An activity line on the work item of an event's run (else the one on screen).
export function runLine(state: AppState, runId: string | undefined, input: ActivityInput, now: Date): AppState {
  const item = eventWorkItem(state, runId);
  return item ? addWorkActivity(item.id, input, now)(state) : state;
}
