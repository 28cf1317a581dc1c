// One command's answer in the demo: read from the shared world (and changed
// there), with the page's event stream at hand for a command that reports
// as it goes.
import type { DemoWorld, Emit, InstallStop, Payload } from "../world";

export interface DemoIo {
  emit: Emit;
  // Takes the stop function of a scripted run that now plays.
  install: InstallStop;
}

export type DemoHandler = (world: DemoWorld, payload: Payload, io: DemoIo) => unknown;

export type DemoHandlers = Readonly<Record<string, DemoHandler>>;
