// The work items in the page state: which item holds which run, which runs
// this page drives, and which item plans where. Queries read a state; the
// updaters are functions from one state to the next, so the event handling
// and the operations keep work items by one account.
import type { RunState } from "../../lib/protocol";
import type { AppState, Update } from "../shared/types";
import type { WorkItem } from "./slice";
import { activityLine, appendActivity, chooseTitle, sidebarEntry, upsertSidebar, type ActivityInput } from "./workItems";
import { mergeState } from "../shared/store";

export type WorkChange = Partial<WorkItem> | ((item: WorkItem) => Partial<WorkItem>);

// ------------------------------------------------------------ queries

export function currentWorkItem(state: AppState): WorkItem | null {
  const { work: { currentWorkId, workItems } } = state;
  return currentWorkId ? (workItems[currentWorkId] ?? null) : null;
}

// The work item a run belongs to: the mapped one, else a stored item whose
// run has that id.
export function workItemOfRun(state: AppState, runId: string | undefined): WorkItem | null {
  if (!runId) return null;
  const { work: { workItems } } = state;
  const mapped = state.work.runWork[runId];
  if (mapped && workItems[mapped]) return workItems[mapped];
  return Object.values(workItems).find((item) => item.activeRun?.run_id === runId) ?? null;
}

// An event's work item: the one its run belongs to, else the one on screen.
export function eventWorkItem(state: AppState, runId: string | undefined): WorkItem | null {
  return workItemOfRun(state, runId) ?? currentWorkItem(state);
}

// Whether a work item holds a run this page started or resumed that has not ended.
export function runsHereIn(state: AppState, item: WorkItem): boolean {
  const run: RunState | null = item.activeRun;
  return run !== null && state.work.runsHere.includes(run.run_id);
}

// Another piece of work of the same project whose run this page drives.
// Two runs in one folder would share its branches and worktrees.
export function runningElsewhere(state: AppState, item: WorkItem): WorkItem | null {
  return (
    Object.values(state.work.workItems).find(
      (other) => other.id !== item.id && other.project.path === item.project.path && runsHereIn(state, other),
    ) ?? null
  );
}

// ------------------------------------------------------------ work items

// Stores a work item (new or changed) with its title rule applied and its
// sidebar entry brought up to date.
export const storeWork =
  (item: WorkItem): Update =>
  (state) => {
    const stored = { ...item, title: chooseTitle(item) };
    return mergeState(state, {
      work: {
        workItems: { ...state.work.workItems, [stored.id]: stored },
        sidebar: upsertSidebar(state.work.sidebar, sidebarEntry(stored, runsHereIn(state, stored))),
      },
    });
  };

// Changes a stored work item; a state without it stays as it is.
export const updateWork =
  (id: string, change: WorkChange, now: number = Date.now()): Update =>
  (state) => {
    const item = state.work.workItems[id];
    if (!item) return state;
    const patch = typeof change === "function" ? change(item) : change;
    return storeWork({ ...item, ...patch, updatedAt: now })(state);
  };

export const addWorkActivity = (id: string, input: ActivityInput, now: Date = new Date()): Update =>
  updateWork(id, (item) => ({ activity: appendActivity(item, activityLine(item, input, now)) }), now.getTime());

export const removeWork =
  (ids: ReadonlySet<string>): Update =>
  (state) => {
    if (ids.size === 0) return state;
    const workItems = { ...state.work.workItems };
    for (const id of ids) delete workItems[id];
    return mergeState(state, {
      work: {
        workItems,
        sidebar: state.work.sidebar.filter((entry) => !ids.has(entry.id)),
        currentWorkId: state.work.currentWorkId && ids.has(state.work.currentWorkId) ? null : state.work.currentWorkId,
        runWork: withoutValues(state.work.runWork, ids),
        planningRoots: withoutValues(state.work.planningRoots, ids),
      },
    });
  };

function withoutValues(record: Readonly<Record<string, string>>, values: ReadonlySet<string>): Record<string, string> {
  return Object.fromEntries(Object.entries(record).filter(([, value]) => !values.has(value)));
}

// ------------------------------------------------------------ runs

export const mapRun =
  (runId: string, workId: string): Update =>
  (state) =>
    state.work.runWork[runId] === workId ? state : mergeState(state, { work: { runWork: { ...state.work.runWork, [runId]: workId } } });

// A run this page has just created or resumed: its work item shows it (the
// lines of the run it already showed stay, another run's go), its events find
// the item, it counts as running here until it ends, and the board comes up
// when the item is on screen.
export const adoptRun =
  (workId: string, run: RunState, change: Partial<WorkItem> = {}): Update =>
  (state) => {
    const runId = run.run_id;
    let next = mapRun(runId, workId)(state);
    if (!next.work.runsHere.includes(runId)) next = mergeState(next, { work: { runsHere: [...next.work.runsHere, runId] } });
    next = updateWork(workId, (current) => {
      const same = current.activeRun?.run_id === runId;
      return {
        activeRun: run,
        controllerEvents: same ? current.controllerEvents : [],
        activity: same ? current.activity : [],
        paused: false,
        busy: false,
        ...change,
      };
    })(next);
    return next.work.currentWorkId === workId ? { ...next, page: "run" } : next;
  };

// The run no longer runs from this page; the sidebar stops showing it running.
export const releaseRun =
  (runId: string): Update =>
  (state) => {
    if (!state.work.runsHere.includes(runId)) return state;
    const next = mergeState(state, { work: { runsHere: state.work.runsHere.filter((id) => id !== runId) } });
    const item = workItemOfRun(next, runId);
    return item && item.activeRun?.run_id === runId ? storeWork(item)(next) : next;
  };

// ------------------------------------------------------------ planning turns

export const beginPlanning =
  (workId: string, root: string): Update =>
  (state) => mergeState(state, { work: { planningRoots: { ...state.work.planningRoots, [root]: workId } } });

// Ends the turn of `workId` at `root`; a newer turn at the root keeps it.
export const endPlanning =
  (workId: string, root: string): Update =>
  (state) => {
    const planningRoots = { ...state.work.planningRoots };
    if (planningRoots[root] === workId) delete planningRoots[root];
    return mergeState(state, { work: { planningRoots } });
  };
