// One command's answer in the demo: read from the shared world (and changed
// there), with the page's event stream at hand for a command that reports
// as it goes, and the request's cancellation for one that takes its time.
import type { DemoWorld, Emit, InstallStop, Payload } from "../world";

export interface DemoIo {
  emit: Emit;
  // Takes the stop function of a run that now plays.
  install: InstallStop;
  // Aborted when the page cancels the request.
  signal?: AbortSignal;
}

export type DemoHandler = (world: DemoWorld, payload: Payload, io: DemoIo) => unknown;

export type DemoHandlers = Readonly<Record<string, DemoHandler>>;

// The text the page reads a cancelled request by, as the core answers one.
export const cancelled = (command: string) => new Error(`${command} cancelled`);

// Waits `ms` on the page's clock, or fails as `command` cancelled once `signal` aborts.
export function pause(ms: number, command: string, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(cancelled(command));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(cancelled(command));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}
