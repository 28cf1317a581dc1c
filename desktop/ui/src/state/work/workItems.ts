// Work items: one conversation each, with its plan and run, kept in page
// memory only. Pure helpers; the controller applies them to the store.
import { ACTIVE_STATUSES, TERMINAL_STATUSES, type ProjectInfo, type RunState } from "../../lib/protocol";
import type { ActivityLine, ControllerEntry, SidebarEntry, WorkItem, WorkStatus } from "./slice";

export const UNTITLED = "Untitled work";
export const ACTIVITY_LIMIT = 200;
export const TIMELINE_LIMIT = 50;
export const PLAN_STEPS_LIMIT = 6;

// Local wall-clock time as two-digit hours, minutes and seconds.
export function clockTime(date: Date = new Date()): string {
  const two = (value: number) => String(value).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

export function newWorkItemId(now: number = Date.now()): string {
  return `chat-${now}-${Math.random().toString(36).slice(2, 9)}`;
}

export function createWorkItem(project: ProjectInfo, now: number = Date.now()): WorkItem {
  return {
    id: newWorkItemId(now),
    project,
    title: UNTITLED,
    updatedAt: now,
    goal: "",
    submittedGoal: null,
    messages: [],
    archives: [],
    plan: null,
    activeRun: null,
    controllerEvents: [],
    activity: [],
    busy: false,
    planProgress: null,
    planActivity: [],
    planStartedAt: null,
    startingAgents: null,
    paused: false,
  };
}

export function hasContent(item: WorkItem): boolean {
  return item.plan !== null || item.activeRun !== null || item.messages.length > 0 || item.archives.length > 0;
}

// An item with nothing in it is dropped when the user leaves it.
export function isEmptyWorkItem(item: WorkItem): boolean {
  return !hasContent(item) && item.goal.trim() === "";
}

// `runningHere`: this page started or resumed the item's run and it has not ended.
export function workStatus(item: WorkItem, runningHere: boolean): WorkStatus {
  if (item.planStartedAt !== null) return "planning";
  const tasks = item.activeRun ? Object.values(item.activeRun.tasks ?? {}) : [];
  if (tasks.some((task) => ACTIVE_STATUSES.includes(String(task.status)))) return runningHere ? "running" : "stopped";
  if (item.activeRun && tasks.every((task) => TERMINAL_STATUSES.includes(String(task.status)))) return "complete";
  return "idle";
}

export function chooseTitle(item: WorkItem): string {
  const candidates = [
    item.title === UNTITLED ? "" : item.title,
    item.messages[item.messages.length - 1],
    item.activeRun?.goal,
    item.plan?.goal,
  ];
  for (const candidate of candidates) if (candidate && candidate.trim() !== "") return candidate;
  return UNTITLED;
}

export function sidebarEntry(item: WorkItem, runningHere: boolean): SidebarEntry {
  const status = workStatus(item, runningHere);
  const { merged, total } = mergedCounts(item.activeRun);
  return {
    id: item.id,
    title: item.title || UNTITLED,
    projectPath: item.project.path,
    status,
    attention: status === "complete" && merged < total,
  };
}

// The sidebar list is replaced only when an entry's summary really changed, so
// frequent run updates do not redraw it. A new entry goes to the head.
export function upsertSidebar(sidebar: SidebarEntry[], entry: SidebarEntry): SidebarEntry[] {
  const index = sidebar.findIndex((existing) => existing.id === entry.id);
  if (index < 0) return [entry, ...sidebar];
  if (JSON.stringify(sidebar[index]) === JSON.stringify(entry)) return sidebar;
  const next = sidebar.slice();
  next[index] = entry;
  return next;
}

export function keepLast<T>(list: T[], limit: number): T[] {
  return list.length > limit ? list.slice(list.length - limit) : list;
}

export interface ActivityInput {
  taskId?: string;
  taskTitle?: string;
  kind: ActivityLine["kind"];
  title: string;
  detail?: string;
  tone: ActivityLine["tone"];
}

function taskTitleIn(run: RunState | null, taskId: string): string | undefined {
  const task = run?.tasks?.[taskId];
  const title = task?.spec?.title;
  return typeof title === "string" && title !== "" ? title : undefined;
}

export function activityLine(item: WorkItem, input: ActivityInput, now: Date = new Date()): ActivityLine {
  const taskId = input.taskId ?? "";
  return {
    taskId,
    taskTitle: input.taskTitle || taskTitleIn(item.activeRun, taskId) || taskId,
    kind: input.kind,
    title: input.title,
    detail: input.detail ?? "",
    tone: input.tone,
    id: `${now.getTime()}-${item.activity.length}`,
    time: clockTime(now),
  };
}

export function appendActivity(item: WorkItem, line: ActivityLine): ActivityLine[] {
  return keepLast([...item.activity, line], ACTIVITY_LIMIT);
}

export function appendTimeline(item: WorkItem, entry: ControllerEntry): ControllerEntry[] {
  return keepLast([...item.controllerEvents, entry], TIMELINE_LIMIT);
}

export function appendPlanStep(item: WorkItem, message: string): string[] {
  return keepLast([...item.planActivity, message], PLAN_STEPS_LIMIT);
}

// The most recently updated work item of a project, if any.
export function latestWorkItem(items: Iterable<WorkItem>, projectPath: string): WorkItem | null {
  let latest: WorkItem | null = null;
  for (const item of items) {
    if (item.project.path !== projectPath) continue;
    if (!latest || item.updatedAt > latest.updatedAt) latest = item;
  }
  return latest;
}

export function mergedCounts(run: RunState | null | undefined): { merged: number; total: number } {
  const tasks = run ? Object.values(run.tasks ?? {}) : [];
  return { merged: tasks.filter((task) => task.status === "merged").length, total: tasks.length };
}

export function projectName(project: Pick<ProjectInfo, "name" | "path"> | null | undefined): string {
  if (!project) return "";
  return project.name || lastPathComponent(project.path);
}

export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}
