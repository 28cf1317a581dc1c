// A small observable holder of the page state: views subscribe to it through
// React's external-store hook, the controller replaces items with `set`.
export class Store<S extends object> {
  private state: S;
  private readonly listeners = new Set<() => void>();

  constructor(initial: S) {
    this.state = initial;
  }

  get = (): S => this.state;

  set(patch: Partial<S> | ((state: S) => Partial<S>)): void {
    const changes = typeof patch === "function" ? patch(this.state) : patch;
    let changed = false;
    for (const key of Object.keys(changes) as Array<keyof S>) {
      if (!Object.is(this.state[key], changes[key])) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    this.state = { ...this.state, ...changes };
    for (const listener of [...this.listeners]) listener();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };
}
