// `DemoCore`: the core's stand-in inside the page in demo mode. It answers
// every command the page sends, after a short delay, from a table of
// handlers over the canned world and a little state of its own (see
// world.ts); it plays the scripted run when a run starts or resumes, and
// touches no file and starts no process. Through the client it also says
// which commands it answers without carrying them out, and gives the few
// answers the page reads without asking.
import type { DemoCore } from "../lib/coreClient";
import { DEMO_CHANGES, demoReport, demoTaskArtifacts } from "./data";
import { ENVIRONMENT_ANSWERS } from "./answers/environment";
import { FLEET_ANSWERS } from "./answers/fleet";
import type { DemoHandlers } from "./answers/handler";
import { PROJECT_ANSWERS } from "./answers/projects";
import { RUN_ANSWERS } from "./answers/runs";
import { DemoWorld, text, type Payload } from "./world";

export const ANSWER_DELAY_MS = 120;

export const DEMO_ANSWERS: DemoHandlers = { ...PROJECT_ANSWERS, ...ENVIRONMENT_ANSWERS, ...FLEET_ANSWERS, ...RUN_ANSWERS };

function notImplemented(command: string): Error {
  return new Error(`Demo command not implemented: ${command}`);
}

// The commands the demo answers without carrying them out although the page
// has controls for them, each with the word the page shows on its disabled
// control.
export const NOT_CARRIED_OUT: Readonly<Record<string, string>> = {
  "calibration.start": "Not in the demo: measuring needs a running inference server.",
};

// What the page shows of what the demo never did, read from the world at
// once with no command sent: the chart of a measurement, following the
// fleet in use, and each task's logs once the demo has validated its attempt.
type LocalAnswer = (world: DemoWorld, payload: Payload) => unknown;
const LOCAL_ANSWERS: Readonly<Record<string, LocalAnswer>> = {
  "report.get": (world) => ({ directory: null, report: demoReport(world.fleetStatus()) }),
  "task.artifacts": (world, payload) => {
    const task = world.runs.get(text(payload.run_id) ?? "")?.tasks[text(payload.task_id) ?? ""];
    const logs = task ? demoTaskArtifacts(task) : null;
    return logs ? { ...logs, changes: DEMO_CHANGES } : { output: "", stderr: "", validation: "" };
  },
};

// A fresh demo core; its state lives as long as the function does (the page's life).
export function createDemoCore(delayMs: number = ANSWER_DELAY_MS): DemoCore {
  const world = new DemoWorld();
  const core: DemoCore = (command, payload, emit, install) =>
    new Promise((resolve, reject) => {
      setTimeout(() => {
        try {
          const handler = Object.hasOwn(DEMO_ANSWERS, command) ? DEMO_ANSWERS[command] : null;
          if (!handler) throw notImplemented(command);
          resolve(handler(world, payload, { emit, install }));
        } catch (error) {
          reject(error);
        }
      }, delayMs);
    });
  core.notCarriedOut = NOT_CARRIED_OUT;
  core.localAnswer = (command, payload) => (Object.hasOwn(LOCAL_ANSWERS, command) ? LOCAL_ANSWERS[command](world, payload) : undefined);
  return core;
}
