// Where the demo's run places a task, as the core's fleet router does: a
// tier from the task's preference, the routing policy or the pools' live
// pressure, then the least pressured instance of that tier with room, or of
// the other tier as a fallback, or none at all, in which case the task waits.
// Only the instances the run was made with take work.
import { ACTIVE_STATUSES, ANY_TIER, ROLES, TIERS, type ModelInstance, type TaskRuntime, type TaskSpec, type Tier } from "../lib/protocol";

export type { Tier };

export interface Placement {
  instance: string;
  model: string;
  tier: Tier;
  reason: string;
}

// The core's default `[fleet.routing]` policy.
const POLICY: Record<"high" | "low" | "medium", Tier | typeof ANY_TIER> = { high: TIERS.strong, low: TIERS.fast, medium: ANY_TIER };

// The run's tasks on each instance: those that hold it while they work.
export function assignmentCounts(tasks: Iterable<TaskRuntime>): Map<string, number> {
  const counts = new Map<string, number>();
  for (const task of tasks) {
    const instance = task.assigned_instance;
    if (instance && ACTIVE_STATUSES.includes(String(task.status))) counts.set(instance, (counts.get(instance) ?? 0) + 1);
  }
  return counts;
}

const positive = (value: unknown): number | null => (typeof value === "number" && value > 0 ? Math.trunc(value) : null);

// How many tasks an instance may run at once: its admission target, else its
// parallel slots, else four.
export function effectiveLimit(instance: ModelInstance): number {
  return Math.max(1, positive(instance.admission_target) ?? positive(instance.parallel_limit) ?? 4);
}

const AVAILABLE = ["ready", "idle", "busy"];

const running = (counts: Map<string, number>, instance: ModelInstance) => counts.get(instance.instance_id) ?? 0;

function pressure(instance: ModelInstance, counts: Map<string, number>): number {
  const limit = effectiveLimit(instance);
  const queued = typeof instance.queued_requests === "number" ? instance.queued_requests : 0;
  return running(counts, instance) / limit + queued / limit + (instance.generation_status === true ? 0.15 : 0);
}

function candidates(instances: ModelInstance[], tier: Tier, counts: Map<string, number>): ModelInstance[] {
  return instances.filter(
    (instance) =>
      instance.capability_tier === tier &&
      (instance.roles ?? []).includes(ROLES.worker) &&
      AVAILABLE.includes(String(instance.status ?? "ready")) &&
      !(typeof instance.queued_requests === "number" && instance.queued_requests > 0) &&
      running(counts, instance) < effectiveLimit(instance),
  );
}

function leastPressured(pool: ModelInstance[], counts: Map<string, number>): ModelInstance {
  return [...pool].sort((a, b) => pressure(a, counts) - pressure(b, counts) || a.instance_id.localeCompare(b.instance_id))[0];
}

function tierChoice(spec: TaskSpec, instances: ModelInstance[], counts: Map<string, number>): { tier: Tier; basis: string } {
  const preferred = spec.preferred_tier;
  if (preferred === TIERS.fast || preferred === TIERS.strong) return { tier: preferred, basis: `preferred_tier=${preferred}` };
  const [weight, basis] =
    spec.complexity === "high" || spec.risk === "high"
      ? (["high", "high complexity or risk"] as const)
      : spec.complexity === "low" && spec.risk === "low"
        ? (["low", "low complexity and risk"] as const)
        : (["medium", ""] as const);
  const policy = POLICY[weight];
  if (policy !== "auto") return { tier: policy, basis: weight === "medium" ? `medium policy=${policy}` : basis };
  const auto = weight === "medium" ? "medium policy=auto" : `${weight} complexity policy=auto`;
  const fast = candidates(instances, TIERS.fast, counts);
  const strong = candidates(instances, TIERS.strong, counts);
  if (fast.length > 0 && strong.length > 0) {
    const tier: Tier = pressure(leastPressured(fast, counts), counts) <= pressure(leastPressured(strong, counts), counts) ? TIERS.fast : TIERS.strong;
    return { tier, basis: `${auto}; ${tier} pool had lower measured pressure` };
  }
  if (fast.length > 0) return { tier: TIERS.fast, basis: `${auto}; only fast capacity available` };
  if (strong.length > 0) return { tier: TIERS.strong, basis: `${auto}; only strong capacity available` };
  return { tier: TIERS.strong, basis: `${auto}; compatible fallback required` };
}

// The instance that takes `spec` now, or none while every instance that
// could is full.
export function route(spec: TaskSpec, instances: ModelInstance[], counts: Map<string, number>): Placement | null {
  const { tier, basis } = tierChoice(spec, instances, counts);
  const other: Tier = tier === TIERS.fast ? TIERS.strong : TIERS.fast;
  const own = candidates(instances, tier, counts);
  const pool = own.length > 0 ? own : candidates(instances, other, counts);
  if (pool.length === 0) return null;
  const chosen = leastPressured(pool, counts);
  const fallback = own.length === 0 ? `; requested pool unavailable, fell back to ${other}` : "";
  return {
    instance: chosen.instance_id,
    model: chosen.model_key,
    tier: chosen.capability_tier === TIERS.strong ? TIERS.strong : TIERS.fast,
    reason: `${basis}; ${tier} pool selected${fallback}; instance had lowest normalized pressure`,
  };
}

// The slots of the instances that code: a fleet run's parallel limit.
export function workerSlots(instances: ModelInstance[]): number {
  return instances.filter((instance) => (instance.roles ?? []).includes(ROLES.worker)).reduce((sum, instance) => sum + effectiveLimit(instance), 0);
}
