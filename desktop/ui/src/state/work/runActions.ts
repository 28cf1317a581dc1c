// The run board's actions: admissions, abort, resume and retry, apply, a
// task's log tails, and reopening a past run as its own conversation.
import { LIMITS } from "../../lib/coreClient";
import type { RunRecord, RunState } from "../../lib/protocol";
import { endRunApprovals } from "../dialogs/approvals";
import { alreadyRunningText, followRun } from "./conversation";
import type { PageHost } from "../shared/host";
import { openWorkItem } from "./projects";
import type { WorkItem } from "./slice";
import { createWorkItem } from "./workItems";
import { addWorkActivity, adoptRun, currentWorkItem, mapRun, releaseRun, runningElsewhere, updateWork, workItemOfRun } from "./workState";

export const NOT_EXECUTING = "This run is not executing in this session. Use Resume run to pick it up again.";

const rootOf = (item: WorkItem) => item.project.path;

export async function toggleAdmissions(app: PageHost, workId: string): Promise<void> {
  const item = app.state.work.workItems[workId];
  const run = item?.activeRun;
  if (!item || !run) return;
  const command = item.paused ? "run.resume_admissions" : "run.pause_admissions";
  let answer: { changed?: boolean } | undefined;
  try {
    answer = await app.client.command<{ changed?: boolean }>(command, { root: rootOf(item), run_id: run.run_id });
  } catch (error) {
    app.showError(error);
    return;
  }
  if (answer?.changed === false) {
    app.set(releaseRun(run.run_id));
    app.set({ banner: NOT_EXECUTING });
    return;
  }
  app.set(updateWork(workId, (current) => ({ paused: !current.paused })));
}

export function abortQuestion(stopModelsOnStop: boolean): string {
  return stopModelsOnStop
    ? "Stop this run? Running workers stop generating, and the run's models are unloaded to free memory."
    : "Stop this run? Running workers stop generating. Your models stay loaded and ready.";
}

export async function abortRun(app: PageHost, workId: string): Promise<void> {
  const item = app.state.work.workItems[workId];
  const run = item?.activeRun;
  if (!item || !run) return;
  if (!(await app.confirm(abortQuestion(app.state.settings.stopModelsOnStop), "Stop run", "warning"))) return;
  let answer: { unloaded?: unknown[] } | undefined;
  try {
    // Without `stop_models` the core follows the project's own preference.
    answer = await app.client.command<{ unloaded?: unknown[] }>("run.abort", { root: rootOf(item), run_id: run.run_id });
  } catch (error) {
    app.showError(error);
    return;
  }
  app.set((state) => endRunApprovals(state, run.run_id));
  const unloaded = Array.isArray(answer?.unloaded) && answer.unloaded.length > 0;
  app.notify("Korvane", unloaded ? "Run stopped and models unloaded." : "Run stopped. Models stay loaded.");
}

export async function resumeRun(app: PageHost, retry: boolean): Promise<void> {
  const project = app.state.activeProject;
  const item = currentWorkItem(app.state);
  const shown = item?.activeRun;
  if (!project || !item || !shown) return;
  const other = runningElsewhere(app.state, item);
  if (other) {
    app.set({ banner: alreadyRunningText(other, "Wait for it to finish before resuming this run in the same folder.") });
    return;
  }
  const id = item.id;
  app.set(updateWork(id, { busy: true }));
  app.set({ banner: null });
  let state: RunState;
  try {
    state = await app.client.command<RunState>("run.status", { root: project.path, run_id: shown.run_id });
  } catch (error) {
    app.showError(error);
    app.set(updateWork(id, { busy: false }));
    return;
  }
  const runId = state.run_id;
  app.set(adoptRun(id, state));
  app.set(
    addWorkActivity(id, {
      kind: "run",
      title: retry ? "Retrying unfinished tasks" : "Resuming run",
      detail: retry ? "Reopened with a fresh retry budget" : "Picking up where it stopped",
      tone: "info",
    }),
  );
  const request = app.client.command<RunState>(
    "run.resume",
    { root: project.path, run_id: runId, retry_failed: retry },
    LIMITS.runResume,
  );
  followRun(app, id, project, runId, request);
}

export async function applyRun(app: PageHost, workId: string): Promise<void> {
  const item = app.state.work.workItems[workId];
  const run = item?.activeRun;
  if (!item || !run) return;
  app.set({ banner: null });
  app.set(updateWork(workId, { busy: true }));
  try {
    const answer = await app.client.command<{ branch?: string; commit?: string }>("run.apply", {
      root: rootOf(item),
      run_id: run.run_id,
    });
    app.set(
      updateWork(workId, (current) =>
        current.activeRun?.run_id === run.run_id
          ? {
              activeRun: {
                ...current.activeRun,
                applied_branch: answer?.branch ?? null,
                applied_commit: answer?.commit ?? null,
                applied_at: new Date().toISOString(),
              },
            }
          : {},
      ),
    );
    app.notify("Korvane", "Run changes applied to your workspace.");
  } catch (error) {
    app.showError(error);
  } finally {
    app.set(updateWork(workId, { busy: false }));
  }
}

// What an attempt changed, when an answer says: lines added and removed, and the files.
export interface ChangeSummary {
  added: number;
  removed: number;
  files: string[];
}

export interface Artifacts {
  output: string;
  stderr: string;
  validation: string;
  changes?: ChangeSummary | null;
  // The attempt the logs are of, when the core says.
  attempt?: number;
}

function changeSummary(value: unknown): ChangeSummary | null {
  const changes = value as Partial<ChangeSummary> | null | undefined;
  if (typeof changes?.added !== "number" || typeof changes.removed !== "number" || !Array.isArray(changes.files)) return null;
  return { added: changes.added, removed: changes.removed, files: changes.files.filter((file) => typeof file === "string") };
}

function artifactsOf(answer: Partial<Artifacts> | null | undefined): Artifacts {
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const attempt = typeof answer?.attempt === "number" ? { attempt: answer.attempt } : {};
  return {
    output: text(answer?.output),
    stderr: text(answer?.stderr),
    validation: text(answer?.validation),
    changes: changeSummary(answer?.changes),
    ...attempt,
  };
}

const artifactsPayload = (root: string, runId: string, taskId: string) => ({ root, run_id: runId, task_id: taskId });

// The latest attempt's log tails; none when the core cannot give them.
export async function loadArtifacts(app: PageHost, root: string, runId: string, taskId: string): Promise<Artifacts | null> {
  try {
    return artifactsOf(await app.client.command<Partial<Artifacts>>("task.artifacts", artifactsPayload(root, runId, taskId)));
  } catch {
    return null;
  }
}

// The artifacts the client holds for the task, which then are not asked
// for; undefined when they are to be loaded.
export function heldArtifacts(app: PageHost, root: string, runId: string, taskId: string): Artifacts | undefined {
  const held = app.client.localAnswer<Partial<Artifacts>>("task.artifacts", artifactsPayload(root, runId, taskId));
  return held === undefined ? undefined : artifactsOf(held);
}

export const NO_PROJECT_FOR_SAVED_RUN = "Open a project before loading saved work.";

export async function loadSavedRun(app: PageHost, runId: string): Promise<RunState> {
  const project = app.state.activeProject;
  if (!project) throw new Error(NO_PROJECT_FOR_SAVED_RUN);
  return app.client.command<RunState>("run.status", { root: project.path, run_id: runId });
}

// "Open as its own chat": restores the run in a conversation of its own.
// Nothing is started.
export async function openSavedRun(app: PageHost, record: RunRecord): Promise<void> {
  const holder = workItemOfRun(app.state, record.run_id);
  if (holder) {
    await openWorkItem(app, holder, holder.project, false);
    app.set({ page: "run" });
    return;
  }
  const project = app.state.activeProject;
  if (!project) return;
  let state: RunState;
  try {
    state = await loadSavedRun(app, record.run_id);
  } catch (error) {
    app.showError(error);
    return;
  }
  const updated = Date.parse(String(state.updated_at ?? ""));
  const base = createWorkItem(project);
  const item: WorkItem = {
    ...base,
    id: `saved-${state.run_id}`,
    title: state.goal,
    submittedGoal: state.goal,
    messages: [state.goal],
    plan: { goal: state.goal, tasks: Object.values(state.tasks ?? {}).map((task) => task.spec) },
    activeRun: state,
    updatedAt: Number.isFinite(updated) ? updated : Date.now(),
  };
  app.set(mapRun(state.run_id, item.id));
  await openWorkItem(app, item, project, false);
  app.set({ page: "run" });
}
