// The work's part of the page state: the work items and the one on screen,
// the sidebar, which item each run and each planning root belongs to, the
// runs this page runs, and the project's past runs.
import type { Plan, ProjectInfo, RunRecord, RunState } from "../../lib/protocol";
import type { Tone } from "../shared/tone";

export interface ActivityLine {
  taskId: string;
  taskTitle: string;
  kind: "run" | "status" | "step";
  title: string;
  detail: string;
  tone: Tone;
  id: string;
  time: string;
}

export interface ControllerEntry {
  time: string;
  from: number;
  to: number;
  reason: string;
}

export interface WorkArchive {
  id: string;
  messages: string[];
  plan: Plan | null;
  run: RunState | null;
}

export interface WorkItem {
  id: string;
  project: ProjectInfo;
  title: string;
  updatedAt: number;
  goal: string;
  submittedGoal: string | null;
  messages: string[];
  archives: WorkArchive[];
  plan: Plan | null;
  activeRun: RunState | null;
  controllerEvents: ControllerEntry[];
  activity: ActivityLine[];
  busy: boolean;
  planProgress: string | null;
  planActivity: string[];
  planStartedAt: number | null;
  startingAgents: number | null;
  paused: boolean;
}

// "stopped": tasks are recorded active but nothing here executes the run (its
// core ended under it, or it was opened from past work).
export type WorkStatus = "planning" | "running" | "stopped" | "complete" | "idle";

export interface SidebarEntry {
  id: string;
  title: string;
  projectPath: string;
  status: WorkStatus;
  // A complete run that left tasks unmerged: its mark must not read as done.
  attention: boolean;
}

export interface WorkSlice {
  // The store of all work items, the one on screen, and the sidebar.
  workItems: Record<string, WorkItem>;
  currentWorkId: string | null;
  sidebar: SidebarEntry[];
  // Run id → the work item that started or opened the run, so its events find
  // it even while another item is on screen.
  runWork: Readonly<Record<string, string>>;
  // Runs this page created or resumed that have not ended.
  runsHere: readonly string[];
  // Project root → the work item planning there ("plan.progress" may carry
  // only the root).
  planningRoots: Readonly<Record<string, string>>;
  pastRuns: RunRecord[];
}

export function initialWork(): WorkSlice {
  return { workItems: {}, currentWorkId: null, sidebar: [], runWork: {}, runsHere: [], planningRoots: {}, pastRuns: [] };
}
