// Views reach the page state through these hooks: `useApp` for the operations,
// `useAppState` for a slice of the state (re-rendering only when it changes).
import { createContext, useContext, useMemo, useSyncExternalStore, type ReactNode } from "react";
import type { App } from "../state/app";
import { controlFacts, refusal, type ControlFacts } from "../state/environment/controls";
import type { AppState } from "../state/shared/types";

const AppContext = createContext<App | null>(null);

export function AppProvider({ app, children }: { app: App; children: ReactNode }) {
  return <AppContext.Provider value={app}>{children}</AppContext.Provider>;
}

export function useApp(): App {
  const app = useContext(AppContext);
  if (!app) throw new Error("useApp outside AppProvider");
  return app;
}

export function useAppState<T>(select: (state: AppState) => T): T {
  const app = useApp();
  const read = () => select(app.store.get());
  // The same read serves markup rendered outside a browser (the view tests).
  return useSyncExternalStore(app.store.subscribe, read, read);
}

// Why the core would refuse `command` in the page's state now (none when it
// takes it): the reason a control shows while it waits.
export function useRefusal(command: string): string | null {
  return useAppState((state) => refusal(command, controlFacts(state)));
}

export function useControlFacts(): ControlFacts {
  const project = useAppState((state) => controlFacts(state).project);
  const runLive = useAppState((state) => controlFacts(state).runLive);
  return useMemo(() => ({ project, runLive }), [project, runLive]);
}
