// The model combinations editor as pure functions: the selection being
// edited (one entry per model), the instance changes beside it, the fleet
// document that goes to the core, and the load plan that brings LM Studio's
// instances in line after a save. The core owns the fleet logic; these only
// decide what to send and in which order.
import {
  ROLES,
  TIERS,
  type CombinationModel,
  type FleetStatus,
  type ModelCombination,
  type ModelInstance,
  type Role,
  type Tier,
} from "../../lib/protocol";
import type { LoadPlan } from "./combinations";
import { lastKeyPart } from "../work/runFacts";

export type { Role, Tier };
export const ROLE_LIST: Role[] = Object.values(ROLES);
export const ROLE_NAMES: Record<Role, string> = { planner: "Planner", worker: "Coder", reviewer: "Reviewer" };

// A planning request needs this much context; smaller models cannot join.
export const PLANNING_CONTEXT = 32_768;
export const DEFAULT_STRONG_CONTEXT = 65_536;
export const NAME_LIMIT = 80;

export interface SelectionEntry {
  name: string;
  model: string;
  tier: Tier;
  planner: boolean;
  worker: boolean;
  reviewer: boolean;
  instances: number;
  contextLength: number;
  parallelLimit: null;
}

// Per model key, the change of its instance count that a save applies.
export type InstanceChanges = Readonly<Record<string, number>>;

// Who the chooser edits: the active fleet, a new combination, or another
// saved combination.
export type EditTarget = { kind: "active" } | { kind: "new" } | { kind: "other"; id: string };

export interface Draft {
  selection: SelectionEntry[];
  changes: InstanceChanges;
}

export interface DownloadedModel {
  model_key: string;
  display_name?: string;
  size_bytes?: number;
  max_context_length?: number;
  format?: string;
}

export const downloadedModels = (fleet: FleetStatus | null): DownloadedModel[] =>
  (fleet?.downloaded_models ?? []).filter(
    (model): model is Record<string, unknown> & DownloadedModel => typeof model.model_key === "string",
  );

export const loadedInstances = (fleet: FleetStatus | null, key: string): ModelInstance[] =>
  (fleet?.loaded_instances ?? []).filter((instance) => instance.model_key === key);

const loadedCount = (fleet: FleetStatus | null, key: string) => loadedInstances(fleet, key).length;

function maxContext(fleet: FleetStatus | null, key: string): number | null {
  const value = downloadedModels(fleet).find((model) => model.model_key === key)?.max_context_length;
  return typeof value === "number" && value > 0 ? value : null;
}

export const contextTooSmall = (model: DownloadedModel) =>
  typeof model.max_context_length === "number" && model.max_context_length < PLANNING_CONTEXT;

function entryFrom(row: CombinationModel, missingInstances: (key: string) => number): SelectionEntry {
  const roles = Array.isArray(row.roles) ? (row.roles as unknown[]) : [];
  const tier: Tier = row.tier === TIERS.strong ? TIERS.strong : TIERS.fast;
  const configured = typeof row.instances === "number" && row.instances > 0 ? Math.round(row.instances) : null;
  return {
    name: typeof row.name === "string" && row.name ? row.name : row.model,
    model: row.model,
    tier,
    planner: roles.includes(ROLES.planner),
    worker: roles.includes(ROLES.worker),
    reviewer: roles.includes(ROLES.reviewer),
    instances: configured ?? missingInstances(row.model),
    contextLength:
      typeof row.context_length === "number" && row.context_length > 0
        ? row.context_length
        : tier === TIERS.strong
          ? DEFAULT_STRONG_CONTEXT
          : PLANNING_CONTEXT,
    parallelLimit: null,
  };
}

// Only the first entry flagged planner keeps the flag.
function onePlanner(selection: SelectionEntry[]): SelectionEntry[] {
  let seen = false;
  return selection.map((entry) => {
    if (!entry.planner) return entry;
    if (seen) return { ...entry, planner: false };
    seen = true;
    return entry;
  });
}

// The fleet as configured: missing instance counts are the loaded ones (at least 1).
export function baseSelection(fleet: FleetStatus | null): SelectionEntry[] {
  const rows = (fleet?.configured_models ?? []).filter((row) => typeof row.model === "string");
  return onePlanner(rows.map((row) => entryFrom(row, (key) => Math.max(1, loadedCount(fleet, key)))));
}

// A saved combination other than the active one: missing instances count 1.
export function combinationSelection(combination: ModelCombination): SelectionEntry[] {
  const rows = (combination.models ?? []).filter((row) => typeof row.model === "string");
  return onePlanner(rows.map((row) => entryFrom(row, () => 1)));
}

function withTier(entry: SelectionEntry, tier: Tier): SelectionEntry {
  return tier === TIERS.strong
    ? { ...entry, tier, planner: true, worker: true, reviewer: true }
    : { ...entry, tier, planner: false, worker: true, reviewer: false };
}

// Adds a downloaded model as Primary or Helper; a Primary becomes the only
// planner. A model without a loaded instance gets one pending load.
export function addModel(draft: Draft, fleet: FleetStatus | null, key: string, tier: Tier): Draft {
  if (draft.selection.some((entry) => entry.model === key)) return draft;
  const max = maxContext(fleet, key);
  const entry = withTier(
    {
      name: `${tier}-${draft.selection.length + 1}`,
      model: key,
      tier,
      planner: false,
      worker: false,
      reviewer: false,
      instances: 1,
      contextLength: max === null ? DEFAULT_STRONG_CONTEXT : Math.min(max, DEFAULT_STRONG_CONTEXT),
      parallelLimit: null,
    },
    tier,
  );
  const others = tier === TIERS.strong ? draft.selection.map((other) => ({ ...other, planner: false })) : draft.selection;
  const changes = loadedCount(fleet, key) === 0 ? { ...draft.changes, [key]: (draft.changes[key] ?? 0) + 1 } : draft.changes;
  return { selection: [...others, entry], changes };
}

export function setTier(selection: SelectionEntry[], key: string, tier: Tier): SelectionEntry[] {
  return selection.map((entry) => {
    if (entry.model === key) return withTier(entry, tier);
    return tier === TIERS.strong ? { ...entry, planner: false } : entry;
  });
}

// Setting "Planner" clears every other entry's planner.
export function setRole(selection: SelectionEntry[], key: string, role: Role, on: boolean): SelectionEntry[] {
  return selection.map((entry) => {
    if (entry.model === key) return { ...entry, [role]: on };
    return role === ROLES.planner && on ? { ...entry, planner: false } : entry;
  });
}

// A whole number from 1 up to the model's maximum context.
export function setContext(selection: SelectionEntry[], fleet: FleetStatus | null, key: string, text: string): SelectionEntry[] {
  const value = Math.round(Number(text));
  if (!Number.isFinite(value)) return selection;
  const max = maxContext(fleet, key);
  const capped = Math.max(1, max === null ? value : Math.min(max, value));
  return selection.map((entry) => (entry.model === key ? { ...entry, contextLength: capped } : entry));
}

// What the context field says of the length it holds: below what planning
// needs, or below what coding agents are given; nothing from there up.
export function contextAdvice(length: number): { text: string; tone: "error" | "warning" } | null {
  if (length < PLANNING_CONTEXT) {
    return { text: `Below the ${PLANNING_CONTEXT.toLocaleString("en-US")} tokens a planning request needs.`, tone: "error" };
  }
  if (length < DEFAULT_STRONG_CONTEXT) {
    return { text: `Enough to plan; ${DEFAULT_STRONG_CONTEXT.toLocaleString("en-US")} is recommended for coding agents.`, tone: "warning" };
  }
  return null;
}

export function removeModel(draft: Draft, key: string): Draft {
  const changes = { ...draft.changes };
  delete changes[key];
  return { selection: draft.selection.filter((entry) => entry.model !== key), changes };
}

// One more or one fewer instance; never below minus the loaded count.
export function changeInstances(changes: InstanceChanges, fleet: FleetStatus | null, key: string, delta: number): InstanceChanges {
  const next = Math.max(-loadedCount(fleet, key), (changes[key] ?? 0) + delta);
  const result = { ...changes };
  if (next === 0) delete result[key];
  else result[key] = next;
  return result;
}

// The first strong entry (else the first) becomes the only planner.
export function autoAssignPlanner(selection: SelectionEntry[]): SelectionEntry[] {
  const chosen = selection.find((entry) => entry.tier === TIERS.strong) ?? selection[0];
  return selection.map((entry) => ({ ...entry, planner: entry === chosen }));
}

export function roleProblem(selection: SelectionEntry[]): string | null {
  if (selection.length === 0) return null;
  if (!selection.some((entry) => entry.planner)) return "Assign one planner before this fleet can run.";
  if (!selection.some((entry) => entry.worker)) return "Assign at least one coding model before this fleet can run.";
  return null;
}

// Why the selection cannot be saved as a combination: one needs its
// Primary model, and a runnable set of roles.
export function saveProblem(selection: SelectionEntry[]): string | null {
  if (selection.length === 0) return "Pick a Primary model before saving this combination.";
  return roleProblem(selection);
}

export interface FleetDocument {
  enabled: boolean;
  topology: "explicit";
  max_loaded_instances: number;
  models: Array<{
    name: string;
    model: string;
    tier: Tier;
    roles: Role[];
    instances: number;
    context_length: number;
    parallel_limit: null;
  }>;
}

// With a pending change an entry asks for its loaded count plus the change.
function wantedInstances(entry: SelectionEntry, changes: InstanceChanges, fleet: FleetStatus | null): number {
  const change = changes[entry.model];
  if (change === undefined || change === 0) return entry.instances;
  return Math.max(1, loadedCount(fleet, entry.model) + change);
}

export function fleetDocument(draft: Draft, fleet: FleetStatus | null): FleetDocument {
  const models = draft.selection.map((entry) => ({
    name: entry.name,
    model: entry.model,
    tier: entry.tier,
    roles: ROLE_LIST.filter((role) => entry[role]),
    instances: wantedInstances(entry, draft.changes, fleet),
    context_length: entry.contextLength,
    parallel_limit: null,
  }));
  return {
    enabled: models.length > 0,
    topology: "explicit",
    max_loaded_instances: Math.max(1, models.reduce((sum, model) => sum + model.instances, 0)),
    models,
  };
}

export function selectionChanged(draft: Draft, fleet: FleetStatus | null): boolean {
  const base = fleetDocument({ selection: baseSelection(fleet), changes: {} }, fleet);
  return JSON.stringify(fleetDocument(draft, fleet)) !== JSON.stringify(base);
}

export const pendingLoads = (changes: InstanceChanges, key: string) => Math.max(0, changes[key] ?? 0);
export const pendingUnloads = (changes: InstanceChanges, key: string) => Math.max(0, -(changes[key] ?? 0));

// The save's plan: each selected model's pending loads at its context, and
// for its pending unloads that many of its loaded instances from the end.
export function editorLoadPlan(draft: Draft, fleet: FleetStatus | null): LoadPlan {
  const plan: LoadPlan = { load: [], unload: [] };
  for (const entry of draft.selection) {
    for (let i = 0; i < pendingLoads(draft.changes, entry.model); i += 1) {
      plan.load.push({ model: entry.model, contextLength: entry.contextLength });
    }
    const unloads = pendingUnloads(draft.changes, entry.model);
    if (unloads > 0) {
      const mine = loadedInstances(fleet, entry.model);
      for (const instance of mine.slice(Math.max(0, mine.length - unloads))) plan.unload.push(instance.instance_id);
    }
  }
  return plan;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// The pending bar's headline: loads and unloads, where the unloads also
// count every loaded instance of a base model that left the selection.
export function pendingHeadline(draft: Draft, fleet: FleetStatus | null): string {
  const selected = new Set(draft.selection.map((entry) => entry.model));
  let loads = 0;
  let unloads = 0;
  for (const entry of draft.selection) {
    loads += pendingLoads(draft.changes, entry.model);
    unloads += pendingUnloads(draft.changes, entry.model);
  }
  for (const entry of baseSelection(fleet)) {
    if (!selected.has(entry.model)) unloads += loadedCount(fleet, entry.model);
  }
  const parts: string[] = [];
  if (loads > 0) parts.push(loads === 1 ? "1 model loads" : `${loads} models load`);
  if (unloads > 0) parts.push(unloads === 1 ? "1 instance unloads" : `${unloads} instances unload`);
  if (parts.length > 0) return parts.join(" · ");
  return draft.selection.length > 0 ? "Model settings changed" : "No models selected";
}

export function pendingLine(draft: Draft): string {
  if (draft.selection.some((entry) => pendingLoads(draft.changes, entry.model) > 0)) {
    return "Save loads them, then measures the whole set.";
  }
  if (draft.selection.length > 0) return "Save applies this and re-measures the set.";
  return "Save empties this project's fleet and releases what it is holding.";
}

export const hasPendingInstances = (draft: Draft) => Object.values(draft.changes).some((change) => change !== 0);

// The base selection's model names joined, or the generic name.
export function defaultName(base: SelectionEntry[]): string {
  return base.length > 0 ? base.map((entry) => lastKeyPart(entry.model)).join(" + ") : "My model combination";
}

export function contextText(model: DownloadedModel): string {
  return typeof model.max_context_length === "number" && model.max_context_length > 0
    ? `${model.max_context_length.toLocaleString("en-US")} ctx`
    : "Context unknown";
}

// A chooser row's state badge: the first that applies.
export function rowState(model: DownloadedModel, draft: Draft, fleet: FleetStatus | null): string {
  const key = model.model_key;
  const loaded = loadedCount(fleet, key);
  const selected = draft.selection.some((entry) => entry.model === key);
  const inBase = baseSelection(fleet).some((entry) => entry.model === key);
  const loads = pendingLoads(draft.changes, key);
  if (loads > 0) return loads === 1 ? "Will load" : `${loads} will load`;
  if (pendingUnloads(draft.changes, key) > 0 || (loaded > 0 && !selected && inBase)) return "Will unload";
  if (loaded > 0 && !selected) return "Loaded, not in fleet";
  if (loaded > 0) return `${loaded} loaded`;
  if (contextTooSmall(model)) return "Context too small";
  if (selected) return "Not loaded";
  return "Not in fleet";
}

// Loaded models first, then selected ones, then the rest; each group keeps
// the server's order.
export function chooserRows(models: DownloadedModel[], draft: Draft, fleet: FleetStatus | null, filter: string): DownloadedModel[] {
  const needle = filter.trim().toLowerCase();
  const rank = (model: DownloadedModel) =>
    loadedCount(fleet, model.model_key) > 0 ? 0 : draft.selection.some((entry) => entry.model === model.model_key) ? 1 : 2;
  return models
    .filter(
      (model) =>
        needle === "" ||
        model.model_key.toLowerCase().includes(needle) ||
        (model.display_name ?? "").toLowerCase().includes(needle),
    )
    .map((model, index) => ({ model, index }))
    .sort((a, b) => rank(a.model) - rank(b.model) || a.index - b.index)
    .map(({ model }) => model);
}

export function roleLine(entry: SelectionEntry): string {
  return ROLE_LIST.filter((role) => entry[role])
    .map((role) => ROLE_NAMES[role])
    .join(" · ");
}

export type LoadedShare = "all" | "some" | "none";

export function loadedShare(combination: ModelCombination, fleet: FleetStatus | null): LoadedShare {
  const models = combination.models ?? [];
  const loaded = models.filter((model) => loadedCount(fleet, model.model) > 0).length;
  if (models.length > 0 && loaded === models.length) return "all";
  return loaded > 0 ? "some" : "none";
}

export function cardBadge(combination: ModelCombination, fleet: FleetStatus | null, active: boolean): string | null {
  const share = loadedShare(combination, fleet);
  if (active) return share === "all" ? "In use · Loaded" : share === "some" ? "In use · Partial" : "Selected · Not loaded";
  return share === "all" ? "Loaded" : share === "some" ? "Partial" : null;
}

export function cardModels(combination: ModelCombination): string {
  const models = combination.models ?? [];
  return models.length > 0 ? models.map((model) => lastKeyPart(model.model)).join(" · ") : "No models";
}

// What is loaded counts whatever holds it, selected or not, as the status
// bar counts it: a model loaded outside the selection is loaded all the same.
export function selectionCount(draft: Draft, fleet: FleetStatus | null): string {
  const n = draft.selection.length;
  const loaded = (fleet?.loaded_instances ?? []).length;
  return `${plural(n, "model", "models")} selected · ${loaded} loaded now`;
}

// "Loading <k> of <total> model(s)" and the percent done.
export function loadHeadline(progress: { done: number; total: number; model: string | null }): string {
  const k = Math.min(progress.total, progress.done + (progress.model ? 1 : 0));
  return `Loading ${k} of ${progress.total} ${progress.total === 1 ? "model" : "models"}`;
}

export const loadPercent = (progress: { done: number; total: number }) =>
  progress.total > 0 ? Math.round((progress.done / progress.total) * 100) : 0;

// The name a save sends: a new combination (or one without a target) takes
// the field, else the default; over a target, the field, else its name.
export function nameToSend(field: string, target: ModelCombination | null, base: SelectionEntry[]): string {
  const trimmed = field.trim().slice(0, NAME_LIMIT);
  if (!target) return trimmed || defaultName(base);
  return trimmed || target.name || defaultName(base);
}
