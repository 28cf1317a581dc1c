// The only module that touches the desktop shell's page bridge. Everything the
// page asks of the shell (its own commands, the plugin commands the capability
// grants, shell events) goes through here, so a browser test can stand in for
// the shell by providing the same `window.__KORVANE_IPC__`.

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __KORVANE_IPC__?: ShellBridge;
  }
}

function bridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KORVANE_IPC__;
}

// Whether the page runs inside the desktop shell (or a stand-in for it).
export function inShell(): boolean {
  return bridge() !== undefined;
}

export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = bridge();
  if (!ipc) return Promise.reject(new Error("The desktop shell is not available."));
  return ipc.invoke(command, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const ipc = bridge();
  if (!ipc) return Promise.reject(new Error("The desktop shell is not available."));
  return ipc.listen(event, handler as (event: ShellEvent) => void);
}

// The shell as one value, for code that takes its bridge as a parameter.
export const shell: ShellBridge = { invoke, listen };
