// Small changes of what the window shows, as state updates the page and the
// operations share.
import type { Update } from "./types";
import type { Overlays } from "../dialogs/slice";
import { mergeState } from "./store";

export type OverlayName = Exclude<keyof Overlays, "wizard">;

export const openOverlay =
  (name: OverlayName, open = true): Update =>
  (state) => mergeState(state, { dialogs: { overlays: { ...state.dialogs.overlays, [name]: open } } });

// A project the user has been shown its set-up wizard for (or did not need it).
export const introduce =
  (path: string): Update =>
  (state) => (state.introduced.includes(path) ? state : { ...state, introduced: [...state.introduced, path] });
