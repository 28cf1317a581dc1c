// How core events change the page state: a pure function of the state and
// the event. Each event finds its own work item (by run id, chat id or root),
// never simply the one on screen. What an event asks beyond the state (a
// notification, a fresh list of past runs) comes back as effects for the
// page to carry out. Each family of events has its handlers in coreEvents/;
// an event no family names leaves the state as it is.
import type { CoreEvent } from "../../lib/coreClient";
import type { AppState } from "./types";
import { APPROVAL_EVENTS } from "./coreEvents/approvals";
import { CLIENT_EVENT_HANDLERS } from "./coreEvents/client";
import { only, type EventFamily, type EventHandler, type EventOutcome } from "./coreEvents/family";
import { MODEL_EVENTS } from "./coreEvents/models";
import { PLAN_EVENTS } from "./coreEvents/plans";
import { RUN_EVENTS } from "./coreEvents/runs";
import { SETUP_EVENTS } from "./coreEvents/setup";
import { TASK_EVENTS } from "./coreEvents/tasks";

export { CORE_STOPPED_BANNER } from "./coreEvents/client";
export type { EventEffect, EventOutcome } from "./coreEvents/family";

// One handler per name: a name two families claim is a mistake to find at
// once, not an order in which one of them silently wins.
function handlerTable(families: readonly EventFamily[]): ReadonlyMap<string, EventHandler> {
  const table = new Map<string, EventHandler>();
  for (const family of families) {
    for (const [name, handler] of Object.entries(family)) {
      if (table.has(name)) throw new Error(`Two event families handle ${name}`);
      table.set(name, handler);
    }
  }
  return table;
}

const HANDLERS = handlerTable([
  RUN_EVENTS,
  TASK_EVENTS,
  APPROVAL_EVENTS,
  PLAN_EVENTS,
  SETUP_EVENTS,
  MODEL_EVENTS,
  CLIENT_EVENT_HANDLERS,
]);

// Every event name the page acts on (the page's event contract test reads them).
export const HANDLED_EVENTS: readonly string[] = [...HANDLERS.keys()];

export function applyCoreEvent(state: AppState, event: CoreEvent, now: Date): EventOutcome {
  const handle = HANDLERS.get(event.event);
  return handle ? handle(state, event.data ?? {}, now) : only(state);
}
