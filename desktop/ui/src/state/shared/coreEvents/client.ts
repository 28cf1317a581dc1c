// The events the page's client raises itself, about the window and the core's
// connection rather than from the core.
import { CLIENT_EVENTS } from "../../../lib/coreClient";
import { only, type EventFamily } from "./family";
import { mergeState } from "../store";

export const CORE_STOPPED_BANNER = "The Korvane core stopped. Reconnect to continue; durable run state remains on disk.";

export const CLIENT_EVENT_HANDLERS: EventFamily = {
  [CLIENT_EVENTS.closeRequested]: (state) =>
    only(mergeState(state, { dialogs: { overlays: { ...state.dialogs.overlays, closeDialog: true } } })),
  [CLIENT_EVENTS.malformed]: (state) => only({ ...state, banner: "The core sent an unreadable event. Open logs for details." }),
  // The questions lived in the core that stopped: nothing can answer them now.
  [CLIENT_EVENTS.disconnected]: (state) =>
    only(mergeState(state, { connected: false, banner: CORE_STOPPED_BANNER, dialogs: { approvals: [], approvalFailure: null } })),
  [CLIENT_EVENTS.reconnected]: (state) => only({ ...state, connected: true }),
};
