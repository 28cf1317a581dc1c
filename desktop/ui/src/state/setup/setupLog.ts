// The setup activity log: the newest 100 lines; a heartbeat line replaces the
// heartbeat line before it instead of piling up.
import type { Update } from "../shared/types";
import type { Tone } from "../shared/tone";
import type { SetupLogLine } from "./slice";
import { clockTime, keepLast } from "../work/workItems";
import { mergeState } from "../shared/store";

export const SETUP_LOG_LIMIT = 100;
const HEARTBEATS = ["Process active ·", "Fixture running ·"];

const isHeartbeat = (message: string) => HEARTBEATS.some((prefix) => message.startsWith(prefix));

export function appendSetupLog(log: SetupLogLine[], message: string, tone: Tone, now: Date = new Date()): SetupLogLine[] {
  const line: SetupLogLine = { time: clockTime(now), message, tone };
  const last = log[log.length - 1];
  if (last && isHeartbeat(message) && isHeartbeat(last.message)) return [...log.slice(0, -1), line];
  return keepLast([...log, line], SETUP_LOG_LIMIT);
}

export const logSetup =
  (message: string, tone: Tone = "info", now: Date = new Date()): Update =>
  (state) => mergeState(state, { setup: { setupLog: appendSetupLog(state.setup.setupLog, message, tone, now) } });
