// What the page's operations are given of the page: its state, the core, the
// native services, and the feedback any operation may give. Nothing more: an
// operation that builds on another imports it, so no module reaches the
// others through the page, and the page (app.ts) only puts them together.
import type { CoreClient } from "../../lib/coreClient";
import type { MessageKind, NativeServices } from "../../lib/native";
import type { AppState, StateChanges } from "./types";

export type StatePatch = StateChanges | ((state: AppState) => StateChanges);

export interface PageHost {
  readonly client: CoreClient;
  readonly native: NativeServices;
  readonly state: AppState;
  set(patch: StatePatch): void;
  // Shows an error's text in the banner, unless the user cancelled or the
  // core's own stop banner stands.
  showError(error: unknown): void;
  // A native OK/Cancel box.
  confirm(message: string, title: string, kind?: MessageKind): Promise<boolean>;
  notify(title: string, body: string): void;
}

// What a module keeps per page beside the page's state, such as the cancel
// handles of its requests in flight: the state holds only plain facts the
// page shows (whether a request can be stopped), never the handles.
export function perPage<T>(make: () => T): (app: PageHost) => T {
  const kept = new WeakMap<PageHost, T>();
  return (app) => {
    let value = kept.get(app);
    if (value === undefined) kept.set(app, (value = make()));
    return value;
  };
}
