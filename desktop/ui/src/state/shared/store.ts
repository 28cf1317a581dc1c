// A small observable holder of the page state: views subscribe to it through
// React's external-store hook, the controller changes it with `set`.
import type { AppState, SliceName, StateChanges } from "./types";

// The features' slices: a change names the fields of a slice it changes, and
// the slice keeps the others.
const SLICE_NAMES: Record<SliceName, true> = {
  work: true,
  environment: true,
  setup: true,
  library: true,
  combinations: true,
  calibration: true,
  settings: true,
  dialogs: true,
};
const SLICES: ReadonlySet<string> = new Set(Object.keys(SLICE_NAMES));

// Every change of the page state goes through here: the frame's fields are
// replaced whole, a slice's fields are merged into it. Nothing that stays
// equal makes a new object, so the views of an unchanged slice keep theirs.
export function mergeState(state: AppState, changes: StateChanges): AppState {
  return mergeFields(state, changes, (key, value) => {
    const slice = SLICES.has(key) ? state[key as SliceName] : null;
    return slice && value !== slice ? mergeFields(slice, value as object, (_, field) => field) : value;
  });
}

function mergeFields<T extends object>(target: T, changes: object, valueOf: (key: string, value: unknown) => unknown): T {
  let next: T | null = null;
  for (const [key, change] of Object.entries(changes)) {
    // A change built apart from its call can name a field that moved into a
    // slice and still type-check; it would be dropped without a word.
    if (!(key in target)) throw new Error(`The page state has no field "${key}" here.`);
    const value = valueOf(key, change);
    if (Object.is(target[key as keyof T], value)) continue;
    next ??= { ...target };
    next[key as keyof T] = value as T[keyof T];
  }
  return next ?? target;
}

export class Store {
  private state: AppState;
  private readonly listeners = new Set<() => void>();

  constructor(initial: AppState) {
    this.state = initial;
  }

  get = (): AppState => this.state;

  set(patch: StateChanges | ((state: AppState) => StateChanges)): void {
    const next = mergeState(this.state, typeof patch === "function" ? patch(this.state) : patch);
    if (next === this.state) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}
