// How many agents a demo run wants at once, as the core's schedulers decide
// it: a fixed run holds its concurrency, a naive one its ceiling, and an
// adaptive one starts where its combination was measured (or where the user
// said, or at 1 unmeasured) and moves one step at a time within its safe
// maximum. The demo's server never keeps a queue, so an adaptive run only
// ever rises, and only while ready work waits for a slot.
import { SCHEDULERS, type SchedulerName } from "../lib/protocol";

export interface Capacity {
  // What the combination in use was measured at; none unmeasured.
  recommendedStart: number | null;
  safeMaximum: number | null;
}

export interface SchedulerSpec {
  scheduler: SchedulerName;
  target: number;
  // The adaptive scheduler's bound; the target itself otherwise.
  safeMaximum: number;
  // The start the user gave an adaptive run, none otherwise.
  startingConcurrency: number | null;
}

const whole = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? Math.trunc(value) : null);

// The run's scheduler as run creation builds it. `mode` "serial" is a fixed
// run of one; a fixed run takes `concurrency` (the page sends its agent
// limit), an adaptive run takes it as its start.
export function buildScheduler(mode: unknown, concurrency: unknown, ceiling: number, parallel: number, capacity: Capacity): SchedulerSpec {
  const given = mode === "serial" ? 1 : whole(concurrency);
  if (mode === "serial" || mode === SCHEDULERS.fixed) {
    if (given === null) throw new Error("--concurrency is required with --scheduler fixed");
    const target = Math.min(given, ceiling, parallel);
    return { scheduler: SCHEDULERS.fixed, target, safeMaximum: target, startingConcurrency: null };
  }
  if (mode === SCHEDULERS.naive) {
    const target = Math.min(ceiling, parallel);
    return { scheduler: SCHEDULERS.naive, target, safeMaximum: target, startingConcurrency: null };
  }
  const starting = given ?? capacity.recommendedStart ?? 1;
  const safe = Math.max(capacity.safeMaximum ?? parallel, given ?? 0);
  const safeMaximum = Math.max(1, Math.min(safe, ceiling, parallel));
  return { scheduler: SCHEDULERS.adaptive, target: Math.max(1, Math.min(starting, ceiling, parallel)), safeMaximum, startingConcurrency: given };
}

// The core's controller settings: a change waits out the cooldown, and a
// rise needs this many healthy samples in a row.
export const COOLDOWN_MS = 10_000;
export const HEALTHY_SAMPLES = 3;
export const RAISE_REASON = "Queue depth fell and headroom is available.";

export interface Decision {
  previous: number;
  target: number;
  reason: string;
}

// The adaptive controller of one run, fed one sample per step of the run.
export class AdaptiveController {
  private samples = 0;
  private lastChange = Number.NEGATIVE_INFINITY;

  constructor(private readonly safeMaximum: number) {}

  // One sample: the server's queue stays clear, so a ready backlog raises
  // the target by one once enough samples agree and the cooldown is over.
  observe(target: number, ready: number, now: number): Decision | null {
    this.samples += 1;
    if (now - this.lastChange < COOLDOWN_MS) return null;
    if (this.samples < HEALTHY_SAMPLES || ready === 0 || target >= this.safeMaximum) return null;
    this.lastChange = now;
    return { previous: target, target: target + 1, reason: RAISE_REASON };
  }
}
