// Views reach the page state through these hooks: `useApp` for the operations,
// `useAppState` for a slice of the state (re-rendering only when it changes).
import { createContext, useContext, useSyncExternalStore, type ReactNode } from "react";
import type { App } from "../state/app";
import type { AppState } from "../state/types";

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
