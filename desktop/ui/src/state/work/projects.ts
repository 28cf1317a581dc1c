// Project operations: opening projects and work items, starting new work,
// closing, forgetting and creating projects, and picking folders.
import { LIMITS } from "../../lib/coreClient";
import { DEFAULT_SCHEDULER, type Check, type ProjectInfo, type RecentProject, type RunRecord } from "../../lib/protocol";
import type { PageHost } from "../shared/host";
import { DEFAULT_INFERENCE } from "../environment/slice";
import { DEFAULT_AGENT_LIMIT } from "../settings/slice";
import { refreshEnvironment, refreshProject } from "../environment/refresh";
import type { WorkItem } from "./slice";
import { introduce, openOverlay } from "../shared/view";
import { createWorkItem, hasContent, isEmptyWorkItem, lastPathComponent, latestWorkItem } from "./workItems";
import { currentWorkItem, removeWork, runsHereIn, storeWork } from "./workState";

function inspect(app: PageHost, root: string): Promise<ProjectInfo> {
  return app.client.command<ProjectInfo>("project.inspect", { root });
}

// A project needs its set-up wizard when it is not a repository, or when it
// has no configuration and the tool connection is not in order.
export function needsSetup(project: ProjectInfo, checks: Check[]): boolean {
  if (!project.is_git) return true;
  if (project.has_config) return false;
  return checks.some((check) => (check.id === "opencode_provider" || check.id === "korvane_config") && check.level !== "PASS");
}

export async function openProject(app: PageHost, path: string, info: ProjectInfo | null, forceWizard: boolean): Promise<void> {
  app.set({ banner: null, openingProject: info?.path ?? path });
  try {
    await openInspectedProject(app, path, info, forceWizard);
  } finally {
    app.set((state) => (state.openingProject === (info?.path ?? path) ? { openingProject: null } : {}));
  }
  await refreshRecentProjects(app);
}

async function openInspectedProject(app: PageHost, path: string, info: ProjectInfo | null, forceWizard: boolean): Promise<void> {
  let project: ProjectInfo;
  try {
    project = info ?? (await inspect(app, path));
  } catch (error) {
    app.showError(error);
    return;
  }
  let applied = false;
  try {
    await app.client.command("environment.apply", { root: project.path });
    applied = true;
  } catch (error) {
    // The project opens all the same; the banner says what went wrong.
    app.showError(error);
  }
  // Once the project stands in the list, it no longer needs the opening row.
  app.set((state) => {
    const index = state.projects.findIndex((open) => open.path === project.path);
    if (index < 0) return { projects: [project, ...state.projects], openingProject: null };
    const projects = state.projects.slice();
    projects[index] = project;
    return { projects, openingProject: null };
  });
  const item = latestWorkItem(Object.values(app.state.work.workItems), project.path) ?? createWorkItem(project);
  await openWorkItem(app, item, project, forceWizard);
  // The set-up decision above reads the folder as it was found; what the
  // apply wrote into it (its configuration files) shows from here on.
  if (applied) {
    try {
      replaceProjectInfo(app, await inspect(app, project.path));
    } catch {
      // The facts shown stay those of the first inspection.
    }
  }
}

export async function openWorkItem(app: PageHost, item: WorkItem, info: ProjectInfo | null, forceWizard: boolean): Promise<void> {
  const current = currentWorkItem(app.state);
  if (current && current.id !== item.id && isEmptyWorkItem(current)) app.set(removeWork(new Set([current.id])));

  let project: ProjectInfo;
  try {
    project = info ?? (await inspect(app, item.project.path));
  } catch (error) {
    app.showError(error);
    return;
  }
  const stored = app.state.work.workItems[item.id];
  app.set(storeWork({ ...stored, ...item, project, updatedAt: Date.now() }));
  app.set({ work: { currentWorkId: item.id }, page: "work" });

  if (app.state.activeProject?.path === project.path) {
    replaceProjectInfo(app, project);
    return;
  }
  app.set({
    environment: {
      checks: [],
      fleet: null,
      inference: DEFAULT_INFERENCE,
    },
    work: { pastRuns: [] },
    calibration: { report: null, reportFolder: null },
    settings: {
      schedulerMode: DEFAULT_SCHEDULER,
      agentLimit: DEFAULT_AGENT_LIMIT,
    },
    activeProject: project,
  });
  let checks: Check[] = [];
  try {
    checks = (await refreshProject(app, project)) ?? app.state.environment.checks;
  } catch (error) {
    app.showError(error);
  }
  if (forceWizard || (!app.state.introduced.includes(project.path) && needsSetup(project, checks))) {
    app.set((state) => ({ dialogs: { overlays: { ...state.dialogs.overlays, wizard: project.path } } }));
  } else {
    app.set(introduce(project.path));
  }
}

// The fresh facts of an open project, in the open list and, when active, as the active one.
export function replaceProjectInfo(app: PageHost, project: ProjectInfo): void {
  app.set((state) => ({
    activeProject: state.activeProject?.path === project.path ? project : state.activeProject,
    projects: state.projects.map((open) => (open.path === project.path ? project : open)),
  }));
}

export async function newWork(app: PageHost, projectPath: string): Promise<void> {
  const project = app.state.projects.find((open) => open.path === projectPath);
  if (project) await openWorkItem(app, createWorkItem(project), project, false);
}

export async function selectWorkItem(app: PageHost, id: string): Promise<void> {
  const item = app.state.work.workItems[id];
  if (!item || id === app.state.work.currentWorkId) {
    app.set({ page: "work" });
    return;
  }
  await openWorkItem(app, item, null, false);
}

// The folder pickers' titles.
export const OPEN_PROJECT_TITLE = "Open a project folder";
const PARENT_FOLDER_TITLE = "Choose a parent folder";

export async function openProjectFolder(app: PageHost): Promise<void> {
  let path: string | null;
  try {
    path = await app.native.pickFolder(OPEN_PROJECT_TITLE);
  } catch (error) {
    app.showError(error);
    return;
  }
  if (path) await openProject(app, path, null, false);
}

export async function chooseParentFolder(app: PageHost): Promise<string | null> {
  try {
    return await app.native.pickFolder(PARENT_FOLDER_TITLE);
  } catch (error) {
    app.showError(error);
    return null;
  }
}

export function closeConfirmation(name: string, pieces: number): string {
  const what = pieces === 1 ? "One piece of work" : `${pieces} pieces of work`;
  return `Close ${name}? ${what} will be cleared from the sidebar. Commits and run state already written to the folder stay on disk.`;
}

export async function closeProject(app: PageHost, path: string): Promise<void> {
  const project = app.state.projects.find((open) => open.path === path);
  const name = project?.name || lastPathComponent(path);
  const items = Object.values(app.state.work.workItems).filter((item) => item.project.path === path);
  const running = items.find((item) => runsHereIn(app.state, item));
  if (running) {
    app.set({
      banner: `“${running.title}” is still running in ${name}. Wait for it to finish or abort it before closing the project.`,
    });
    return;
  }
  const withContent = items.filter(hasContent).length;
  if (withContent > 0 && !(await app.confirm(closeConfirmation(name, withContent), "Close project", "warning"))) return;

  app.set(removeWork(new Set(items.map((item) => item.id))));
  const wasActive = app.state.activeProject?.path === path;
  app.set((state) => ({ projects: state.projects.filter((open) => open.path !== path) }));
  if (!wasActive) return;
  const next = app.state.projects[0];
  if (next) {
    await openProject(app, next.path, next, false);
    return;
  }
  app.set({ work: { currentWorkId: null, pastRuns: [] }, activeProject: null, page: "work" });
  try {
    await refreshEnvironment(app);
  } catch (error) {
    app.showError(error);
  }
}

export async function forgetRecentProject(app: PageHost, path: string): Promise<void> {
  const message = `Remove ${lastPathComponent(path)} from the recent list? The project folder, its files, and any work open on it stay exactly as they are.`;
  if (!(await app.confirm(message, "Remove recent project", "warning"))) return;
  app.set({ banner: null });
  try {
    const answer = await app.client.command<{ projects?: RecentProject[] }>("project.forget", { path });
    app.set({ recentProjects: Array.isArray(answer?.projects) ? answer.projects : [] });
  } catch (error) {
    app.showError(error);
  }
}

// Returns whether the project was created (the dialog closes then).
export async function createProject(app: PageHost, parent: string, name: string): Promise<boolean> {
  app.set({ banner: null });
  let project: ProjectInfo;
  try {
    project = await app.client.command<ProjectInfo>("project.create", { parent, name }, LIMITS.projectCreate);
  } catch (error) {
    app.showError(error);
    return false;
  }
  app.set(openOverlay("newProjectDialog", false));
  await openProject(app, project.path, project, true);
  return true;
}

export async function refreshRecentProjects(app: PageHost): Promise<void> {
  try {
    const recent = await app.client.command<RecentProject[]>("projects.recent");
    if (Array.isArray(recent)) app.set({ recentProjects: recent });
  } catch {
    // The list on screen stays as it was.
  }
}

// The past-work list of a project, kept only while it is the active one.
export async function refreshPastRuns(app: PageHost, project: ProjectInfo): Promise<void> {
  try {
    const runs = await app.client.command<RunRecord[]>("runs.list", { root: project.path, projects: [project.path] });
    if (app.state.activeProject?.path === project.path) app.set({ work: { pastRuns: Array.isArray(runs) ? runs : [] } });
  } catch (error) {
    app.showError(error);
  }
}
