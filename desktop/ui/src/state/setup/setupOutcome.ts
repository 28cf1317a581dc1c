// What a finished repair or installation pass left: the core names what is
// still required (with the step that clears it) and what failed, and the
// page says so rather than that setup completed.
import type { Check } from "../../lib/protocol";
import type { SetupResult, Tone } from "../shared/types";

export interface OutcomeRecord {
  messages?: unknown;
  failures?: unknown;
  still_required?: unknown;
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

export const outcomeMessages = (outcome: OutcomeRecord | null | undefined) => texts(outcome?.messages);
export const outcomeFailures = (outcome: OutcomeRecord | null | undefined) => texts(outcome?.failures);

// The names of the items the pass left (the doctor's checks it sends).
export function stillRequired(outcome: OutcomeRecord | null | undefined): string[] {
  const rows = Array.isArray(outcome?.still_required) ? (outcome.still_required as Array<Partial<Check> | string>) : [];
  return rows.map((row) => (typeof row === "string" ? row : row?.name)).filter((name): name is string => typeof name === "string");
}

// The pass's line for the setup log once it ended.
export function finishedLine(outcome: OutcomeRecord | null | undefined): { message: string; tone: Tone } {
  const left = stillRequired(outcome);
  if (left.length > 0) {
    return { message: `Safe repair pass finished; still required: ${left.join(", ")}. Refreshing environment checks…`, tone: "warning" };
  }
  if (outcomeFailures(outcome).length > 0) {
    return { message: "Safe repair pass finished with failures. Refreshing environment checks…", tone: "error" };
  }
  return { message: "Safe repair pass completed. Refreshing environment checks…", tone: "success" };
}

const WARNING_WORDS = /cancelled|still required|no local llm|install /i;

// A message's tone: a warning when it says something is left (by its words,
// or as the remedy line of an item still required), else a success.
export function messageTone(line: string, left: string[]): Tone {
  if (WARNING_WORDS.test(line) || left.some((name) => line.startsWith(`${name}: `))) return "warning";
  return "success";
}

const DISPLAY: Record<string, string> = { lms: "lms CLI" };

// What the page says once the pass is over, where the progress card stood.
export function setupResult(components: string[], outcome: OutcomeRecord | null | undefined): SetupResult {
  const failures = outcomeFailures(outcome);
  const left = stillRequired(outcome);
  const names = components.map((component) => DISPLAY[component] ?? component).join(", ");
  const remaining = left.length > 0 ? `Still required: ${left.join(", ")}.` : "Nothing else is required.";
  if (failures.length > 0) {
    return { title: components.length > 0 ? `${names} did not install` : "Safe repair needs attention", detail: failures[0], tone: "error" };
  }
  const tone: Tone = left.length > 0 ? "warning" : "success";
  if (components.length === 0) return { title: "Safe repair finished", detail: remaining, tone, stillRequired: left };
  const installed = outcomeMessages(outcome).some((line) => line.endsWith(" installer completed."));
  return { title: installed ? `${names} installed` : `${names} needed no installation`, detail: remaining, tone, stillRequired: left };
}

// The note as the checks stand now: an item left by the pass that passes
// since (a model loaded, the agent connected) is no longer named, and once
// none is left the note says so. An item the checks no longer show (its
// server does not answer) is still named.
export function setupResultNow(result: SetupResult, checks: Check[]): SetupResult {
  const left = result.stillRequired ?? [];
  if (left.length === 0) return result;
  const passing = new Set(checks.filter((check) => check.level === "PASS").map((check) => check.name));
  const still = left.filter((name) => !passing.has(name));
  if (still.length === left.length) return result;
  return still.length > 0
    ? { ...result, detail: `Still required: ${still.join(", ")}.`, stillRequired: still }
    : { ...result, detail: "Nothing else is required now.", tone: "success", stillRequired: [] };
}
