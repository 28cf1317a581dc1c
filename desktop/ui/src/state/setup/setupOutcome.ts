// What a finished repair or installation pass left: the core names what is
// still required (with the step that clears it) and what failed, and the
// page says so rather than that setup completed.
import { CHECK_IDS, type Check, type CheckId } from "../../lib/protocol";
import type { Tone } from "../shared/tone";
import type { LeftCheck, SetupResult } from "./slice";

export interface OutcomeRecord {
  messages?: unknown;
  failures?: unknown;
  still_required?: unknown;
}

const texts = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];

export const outcomeMessages = (outcome: OutcomeRecord | null | undefined) => texts(outcome?.messages);
export const outcomeFailures = (outcome: OutcomeRecord | null | undefined) => texts(outcome?.failures);

const rowsLeft = (outcome: OutcomeRecord | null | undefined): Array<Partial<Check> | string> =>
  Array.isArray(outcome?.still_required) ? (outcome.still_required as Array<Partial<Check> | string>) : [];

// The names of the items the pass left (the doctor's checks it sends).
export function stillRequired(outcome: OutcomeRecord | null | undefined): string[] {
  return rowsLeft(outcome)
    .map((row) => (typeof row === "string" ? row : row?.name))
    .filter((name): name is string => typeof name === "string");
}

const isCheckId = (value: unknown): value is CheckId => (CHECK_IDS as readonly unknown[]).includes(value);

// The checks the pass left; one the pass sent by name alone has no id.
function checksLeft(outcome: OutcomeRecord | null | undefined): LeftCheck[] {
  return rowsLeft(outcome).flatMap((row): LeftCheck[] => {
    if (typeof row === "string") return [{ id: null, name: row }];
    if (typeof row?.name !== "string") return [];
    return [{ id: isCheckId(row.id) ? row.id : null, name: row.name, backend: row.backend ?? null }];
  });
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
  const left = checksLeft(outcome);
  const leftNames = left.map((check) => check.name).join(", ");
  const names = components.map((component) => DISPLAY[component] ?? component).join(", ");
  const remaining = left.length > 0 ? `Still required: ${leftNames}.` : "Nothing else is required.";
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
  const passed = (item: LeftCheck) =>
    item.id !== null && checks.some((check) => check.level === "PASS" && check.id === item.id && (check.backend ?? null) === (item.backend ?? null));
  const still = left.filter((item) => !passed(item));
  if (still.length === left.length) return result;
  return still.length > 0
    ? { ...result, detail: `Still required: ${still.map((item) => item.name).join(", ")}.`, stillRequired: still }
    : { ...result, detail: "Nothing else is required now.", tone: "success", stillRequired: [] };
}
