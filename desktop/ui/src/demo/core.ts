// `DemoCore`: the core's stand-in inside the page in demo mode. It answers
// every command the page sends, after a short delay, from a table of
// handlers over the canned world and a little state of its own (see
// world.ts); it plays a run when one starts or resumes, refuses what the
// core refuses while a run is live, and touches no file and starts no
// process. Through the client it also says which commands it answers
// without carrying them out, and gives the few answers the page reads
// without asking.
import type { DemoCore } from "../lib/coreClient";
import { demoReport } from "./data";
import { taskLogs } from "./history";
import { ENVIRONMENT_ANSWERS } from "./answers/environment";
import { FLEET_ANSWERS } from "./answers/fleet";
import { cancelled, type DemoHandlers } from "./answers/handler";
import { PROJECT_ANSWERS } from "./answers/projects";
import { PLANNER_WORD, RUN_ANSWERS } from "./answers/runs";
import { DemoWorld, text, type Payload } from "./world";

export const ANSWER_DELAY_MS = 120;

export const DEMO_ANSWERS: DemoHandlers = { ...PROJECT_ANSWERS, ...ENVIRONMENT_ANSWERS, ...FLEET_ANSWERS, ...RUN_ANSWERS };

function notImplemented(command: string): Error {
  return new Error(`Demo command not implemented: ${command}`);
}

// What the core refuses while a run is live, in its words (the bridge's
// contract test holds them to the core's command table).
export const WHILE_A_RUN_IS_LIVE: Readonly<Record<string, string>> = {
  "inference.configure": "changing inference backend",
  "setup.repair_safe": "repairing the environment",
  "model.download": "downloading a model",
  "model.delete": "deleting a model",
  "model.unload": "unloading a model",
  "fleet.configure": "removing a loaded model from the fleet",
  "fleet.combination.select": "removing a loaded model from the fleet",
  "fleet.combination.unload": "unloading models",
  "fleet.reset": "resetting the model fleet",
};

// The sentence `command` is refused with while a run is live; null for a
// command served during runs.
export function refusalWhileLive(command: string): string | null {
  const what = Object.hasOwn(WHILE_A_RUN_IS_LIVE, command) ? WHILE_A_RUN_IS_LIVE[command] : null;
  return what ? `A run is active. Stop it before ${what}.` : null;
}

function refusedWhileLive(world: DemoWorld, command: string): void {
  const refusal = refusalWhileLive(command);
  if (refusal && world.live()) throw new Error(refusal);
}

// The commands the demo answers without carrying them out although the page
// has controls for them, each with the word the page shows on its disabled
// control.
export const NOT_CARRIED_OUT: Readonly<Record<string, string>> = {
  "calibration.start": "Not in the demo: measuring needs a running inference server.",
  "plan.save": "Not in the demo: plans are not written to disk.",
};

// What the demo says beside a control whose command it carries out its own way.
export const REMARKS: Readonly<Record<string, string>> = {
  "plan.generate": PLANNER_WORD,
};

// What the page shows of what the demo never did, read from the world at
// once with no command sent: the chart of a measurement, following the
// fleet in use, and each task's logs once the demo has validated its attempt.
type LocalAnswer = (world: DemoWorld, payload: Payload) => unknown;
const LOCAL_ANSWERS: Readonly<Record<string, LocalAnswer>> = {
  "report.get": (world) => ({ directory: null, report: demoReport(world.fleetStatus()) }),
  "task.artifacts": (world, payload) => {
    const task = world.runs.get(text(payload.run_id) ?? "")?.tasks[text(payload.task_id) ?? ""];
    return (task && taskLogs(task)) ?? { output: "", stderr: "", validation: "" };
  },
};

// A fresh demo core; its state lives as long as the function does (the page's life).
export function createDemoCore(delayMs: number = ANSWER_DELAY_MS): DemoCore {
  const world = new DemoWorld();
  const core: DemoCore = (command, payload, emit, install, signal) =>
    new Promise((resolve, reject) => {
      const onAbort = () => {
        clearTimeout(timer);
        reject(cancelled(command));
      };
      const timer = setTimeout(() => {
        signal?.removeEventListener("abort", onAbort);
        try {
          const handler = Object.hasOwn(DEMO_ANSWERS, command) ? DEMO_ANSWERS[command] : null;
          if (!handler) throw notImplemented(command);
          refusedWhileLive(world, command);
          resolve(handler(world, payload, { emit, install, signal }));
        } catch (error) {
          reject(error);
        }
      }, delayMs);
      if (signal?.aborted) onAbort();
      else signal?.addEventListener("abort", onAbort, { once: true });
    });
  core.notCarriedOut = NOT_CARRIED_OUT;
  core.remarks = REMARKS;
  core.localAnswer = (command, payload) => (Object.hasOwn(LOCAL_ANSWERS, command) ? LOCAL_ANSWERS[command](world, payload) : undefined);
  return core;
}
