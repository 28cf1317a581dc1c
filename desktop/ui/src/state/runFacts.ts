// What the run board, the inspector and the run rail show, derived from the
// run state the core sends whole. Pure functions; the views only lay them out.
import {
  ACTIVE_STATUSES,
  TERMINAL_STATUSES,
  runComplete,
  runTasks,
  type FleetStatus,
  type ModelInstance,
  type RunRecord,
  type RunState,
  type TaskRuntime,
} from "../lib/protocol";
import type { Tone } from "./types";

export const UNFINISHED_STATUSES = ["failed", "needs_manual_resolution", "blocked"];
export const STAGES = ["pending", "ready", "running", "validating", "reviewing", "merged"] as const;
export const STAGE_LABELS: Record<string, string> = { merged: "merge" };

export type BadgeTone = Tone | "accent" | "neutral";

export const isActive = (task: TaskRuntime) => ACTIVE_STATUSES.includes(String(task.status));
export const isTerminal = (task: TaskRuntime) => TERMINAL_STATUSES.includes(String(task.status));
export const spacedStatus = (status: string) => status.replace(/_/g, " ");

export function statusTone(status: string): BadgeTone {
  if (status === "merged" || status === "COMPLETED") return "success";
  if (status === "failed" || status === "FAILED") return "error";
  if (ACTIVE_STATUSES.includes(status) || status === "RUNNING") return "accent";
  if (status === "blocked") return "warning";
  return "neutral";
}

export function allMerged(run: RunState | null | undefined): boolean {
  const tasks = runTasks(run);
  return tasks.length > 0 && tasks.every((task) => task.status === "merged");
}

// The page decides whether a run can be picked up again: something is left
// to do and this page is not already running it.
export function runResumable(run: RunState | null | undefined, runningHere: boolean): boolean {
  if (!run || runningHere) return false;
  return runTasks(run).some((task) => !["merged", "failed", "needs_manual_resolution"].includes(String(task.status)));
}

export interface RunFacts {
  complete: boolean;
  allMerged: boolean;
  stopped: boolean;
  total: number;
  merged: number;
  active: number;
  ready: number;
  unfinished: number;
}

export function runFacts(run: RunState | null | undefined, runningHere: boolean): RunFacts {
  const tasks = runTasks(run);
  const complete = runComplete(run);
  return {
    complete,
    allMerged: allMerged(run),
    stopped: !complete && runResumable(run, runningHere),
    total: tasks.length,
    merged: tasks.filter((task) => task.status === "merged").length,
    active: tasks.filter(isActive).length,
    ready: tasks.filter((task) => task.status === "ready").length,
    unfinished: tasks.filter((task) => UNFINISHED_STATUSES.includes(String(task.status))).length,
  };
}

// ------------------------------------------------------------ waves

// A task's depth is one more than the deepest task of this run it waits for;
// dependencies outside the run are ignored and a cycle counts as depth 0 for
// the task met again, so a damaged plan still draws.
export function dependencyWaves(run: RunState | null | undefined): TaskRuntime[][] {
  const tasks = run?.tasks ?? {};
  const depth = new Map<string, number>();
  const visiting = new Set<string>();
  const depthOf = (id: string): number => {
    const known = depth.get(id);
    if (known !== undefined) return known;
    if (visiting.has(id)) return 0;
    visiting.add(id);
    let value = 0;
    for (const dependency of tasks[id]?.spec?.depends_on ?? []) {
      if (dependency in tasks) value = Math.max(value, depthOf(dependency) + 1);
    }
    visiting.delete(id);
    depth.set(id, value);
    return value;
  };
  const waves: TaskRuntime[][] = [];
  for (const [id, task] of Object.entries(tasks)) {
    const level = depthOf(id);
    (waves[level] ??= []).push(task);
  }
  return waves.filter((wave) => wave !== undefined && wave.length > 0);
}

export function waveHead(wave: TaskRuntime[], index: number): { title: string; detail: string } {
  const title = `${wave.length === 1 ? "1 task" : `${wave.length} tasks`} eligible for parallel work`;
  let detail = index === 0 ? "no dependencies" : `waits for wave ${index}`;
  if (wave.length > 1) detail += " · starts follow current target";
  const running = wave.filter(isActive).length;
  if (running > 0) detail += ` · ${running} running now`;
  if (wave.every(isTerminal)) detail += " · complete";
  return { title, detail };
}

// ------------------------------------------------------------ a task's row

export type StageMark = "done" | "active" | "todo" | "failed";

// One mark per stage, or null for a blocked task (which shows a note instead).
export function stageStrip(status: string): StageMark[] | null {
  if (status === "blocked") return null;
  if (status === "merged") return STAGES.map(() => "done");
  if (status === "failed" || status === "needs_manual_resolution") return STAGES.map((_, i) => (i === 0 ? "failed" : "todo"));
  const position = (STAGES as readonly string[]).indexOf(status);
  return STAGES.map((_, i) => (position < 0 ? "todo" : i < position ? "done" : i === position ? "active" : "todo"));
}

// Seconds spent on a task: the finished attempts' wall time plus, while an
// attempt runs, the time since it started.
export function elapsedSeconds(task: TaskRuntime, now: number): number | null {
  const wall = typeof task.wall_seconds === "number" ? task.wall_seconds : null;
  if (task.status === "running" || task.status === "retrying") {
    const started = task.attempt_started_at ? Date.parse(task.attempt_started_at) : Number.NaN;
    if (Number.isFinite(started)) return (wall ?? 0) + Math.max(0, (now - started) / 1000);
  }
  return wall;
}

export function durationText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "—";
  const whole = Math.round(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export function validationVerdict(task: TaskRuntime): boolean | null {
  if (typeof task.validation_passed === "boolean") return task.validation_passed;
  if (typeof task.validation_exit_code !== "number") return null;
  return task.validation_exit_code === 0;
}

// The inspector's Validation tab: its heading and the line beneath it.
export function validationSummary(task: TaskRuntime): { title: string; detail: string } {
  const verdict = validationVerdict(task);
  if (verdict === null) return { title: "Validation pending", detail: "The project validator has not finished." };
  const title = verdict ? "Validation passed" : "Validation failed";
  const command = (task.validation_command ?? []).join(" ");
  if (command) {
    const reason = task.validation_detail || (typeof task.validation_exit_code === "number" ? `exit ${task.validation_exit_code}` : "");
    return { title, detail: verdict || !reason ? `Ran ${command}.` : `Ran ${command} — ${reason}.` };
  }
  return { title, detail: task.validation_detail || "No automated test suite was detected in this project." };
}

export function reviewText(task: TaskRuntime): string {
  if (task.review_approved === true) return "Approved";
  if (task.review_approved === false) return "Rejected";
  return "Pending";
}

export function attemptLines(task: TaskRuntime): string[] {
  return (task.attempt_history ?? []).map(
    (entry, index) => `Attempt ${entry.attempt ?? index + 1} · ${entry.outcome || "recorded"}`,
  );
}

export function place(index: number): string {
  return String(index + 1).padStart(2, "0");
}

// ------------------------------------------------------------ the board's head

export function boardTitle(facts: RunFacts): string {
  if (facts.complete) return facts.allMerged ? "All work merged" : "Run finished with tasks needing attention";
  return facts.stopped ? "Stopped" : "Running";
}

export function boardCounts(facts: RunFacts): string {
  let text = `${facts.merged}/${facts.total} merged`;
  if (facts.active > 0) text += ` · ${facts.active} active`;
  if (facts.ready > 0) text += ` · ${facts.ready} ready`;
  if (facts.stopped) text += " · not running";
  return text;
}

export type BoardAction =
  | { kind: "resume" }
  | { kind: "retry"; label: string }
  | { kind: "pause"; label: "Pause" | "Resume" }
  | { kind: "abort" }
  | { kind: "applied"; label: string }
  | { kind: "apply" };

export function boardActions(run: RunState, facts: RunFacts, paused: boolean): BoardAction[] {
  const actions: BoardAction[] = [];
  if (facts.stopped) actions.push({ kind: "resume" });
  if (facts.complete && facts.unfinished > 0) {
    const noun = facts.unfinished === 1 ? "task" : "tasks";
    actions.push({ kind: "retry", label: `Retry ${facts.unfinished} unfinished ${noun}` });
  }
  if (!facts.complete && !facts.stopped) {
    actions.push({ kind: "pause", label: paused ? "Resume" : "Pause" }, { kind: "abort" });
  }
  if (run.applied_commit) actions.push({ kind: "applied", label: appliedBadge(run) });
  else if (facts.allMerged) actions.push({ kind: "apply" });
  return actions;
}

export function appliedBadge(run: RunState): string {
  const commit = String(run.applied_commit ?? "").slice(0, 8);
  if (run.pushed_remote) {
    const branch = run.pushed_branch || run.applied_branch || "branch";
    return `Pushed to ${run.pushed_remote}/${branch} · ${commit}`;
  }
  return `Applied to ${run.applied_branch || "workspace"} · ${commit}`;
}

// ------------------------------------------------------------ the rail

export interface Gauge {
  backendMax: number;
  target: number;
  running: number;
  ready: number;
  targetWidth: number;
  runningWidth: number;
  measuringHeadroom: boolean;
}

export function capacityGauge(run: RunState, running: number, ready: number): Gauge {
  const backendMax = Number(run.parallel_limit) || 0;
  const target = Number(run.target_concurrency) || 0;
  return {
    backendMax,
    target,
    running,
    ready,
    targetWidth: backendMax > 0 ? Math.min(100, (target / backendMax) * 100) : 0,
    runningWidth: Math.min(100, (running / Math.max(1, target)) * 100),
    measuringHeadroom: run.scheduler === "adaptive" && ready > 0 && running >= target && target < backendMax,
  };
}

export interface ModelLane {
  instanceId: string;
  model: string;
  tier: string;
  running: number;
  target: number;
  roles: string[];
  fill: number;
  state: string;
  queued: number | null;
}

const ROLE_LABELS: Record<string, string> = { planner: "Planning", worker: "Coding", reviewer: "Review" };

export const lastKeyPart = (key: string | null | undefined) => String(key ?? "").split("/").pop() ?? "";

export function modelLanes(run: RunState, fleet: FleetStatus | null): ModelLane[] {
  const loaded = fleet?.loaded_instances ?? [];
  const instances: ModelInstance[] = loaded.length > 0 ? loaded : (run.fleet_topology?.instances ?? []);
  const activeTasks = runTasks(run).filter(isActive);
  return instances.map((instance) => {
    const roles = instance.roles ?? [];
    const running = activeTasks.filter((task) => task.assigned_instance === instance.instance_id).length;
    const target = Number(instance.admission_target) || Number(instance.parallel_limit) || 1;
    let state = "Planning only";
    if (running > 0) state = "Writing code";
    else if (roles.includes("worker")) state = "Ready to code";
    else if (roles.includes("reviewer")) state = "Ready to review";
    return {
      instanceId: instance.instance_id,
      model: lastKeyPart(instance.model_key),
      tier: String(instance.capability_tier ?? ""),
      running,
      target,
      roles: ["planner", "worker", "reviewer"].filter((role) => roles.includes(role)).map((role) => ROLE_LABELS[role]),
      fill: Math.min(100, (running / target) * 100),
      state,
      queued: typeof instance.queued_requests === "number" ? instance.queued_requests : null,
    };
  });
}

export function plannerModel(run: RunState): string {
  return run.planner_model || "Default model";
}

export function reviewerModel(run: RunState): string {
  return run.reviewer_model || run.planner_model || "Default model";
}

// ------------------------------------------------------------ past work

export function fullyCompleted(record: RunRecord): boolean {
  const tasks = Number(record.tasks) || 0;
  return String(record.status ?? "").toLowerCase() === "completed" || (tasks > 0 && Number(record.merged) === tasks);
}

export interface PastWorkSummary {
  badge: string;
  line: string;
}

export function pastWorkSummary(records: RunRecord[]): PastWorkSummary {
  const completed = records.filter(fullyCompleted).length;
  const merged = records.reduce((sum, record) => sum + (Number(record.merged) || 0), 0);
  const tasks = records.reduce((sum, record) => sum + (Number(record.tasks) || 0), 0);
  const runs = records.length === 1 ? "1 run" : `${records.length} runs`;
  return {
    badge: completed === records.length ? "All merged" : `${completed}/${records.length} successful`,
    line: `${runs} · ${merged}/${tasks} tasks merged · ${completed} fully completed`,
  };
}

export function oldestFirst(records: RunRecord[]): RunRecord[] {
  return [...records].sort((a, b) => String(a.created_at ?? "").localeCompare(String(b.created_at ?? "")));
}
