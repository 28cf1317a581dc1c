// Boot: the core's first answers, the recent projects, the remembered
// projects reopened, and the first full refresh.
import type { ApprovalRequest, ProjectInfo, RecentProject } from "../../lib/protocol";
import { queueApprovals } from "../dialogs/approvals";
import type { PageHost } from "./host";
import type { WorkspaceMemory } from "./memory";
import { openProject } from "../work/projects";
import { asList, refreshEnvironment, refreshProject } from "../environment/refresh";

export interface BootHost extends PageHost {
  // The memory as the page found it at start; boot reopens its projects.
  readonly memoryAtStart: WorkspaceMemory | null;
  // The page's `first-launch` query flag.
  readonly firstLaunchFlag: boolean;
  markFirstLaunchSeen(): void;
  // From the end of boot on, every change of the remembered values is
  // written; after a failed boot only a change is, and the remembered
  // projects it did not reopen stay remembered until the user opens them.
  startWritingMemory(failed?: FailedBoot | null): void;
}

export interface FailedBoot {
  // The remembered projects the boot did not reopen.
  waiting: readonly string[];
}

// The core's open questions join the queue (not awaited; a failure leaves
// it as it is). Joining rather than replacing keeps a question that arrived
// by its event meanwhile, and a run that ended meanwhile keeps none.
export function listApprovals(app: PageHost): void {
  app.client
    .command<{ approvals?: ApprovalRequest[] }>("command.approvals.list")
    .then((answer) => app.set((state) => queueApprovals(state, asList<ApprovalRequest>(answer?.approvals))))
    .catch(() => {});
}

export async function bootPage(app: BootHost): Promise<void> {
  const { client } = app;
  const activeAtStart = app.state.activeProject?.path ?? null;
  const reopened: ProjectInfo[] = [];
  try {
    await client.command("app.ping");
    app.set({ connected: true });

    listApprovals(app);

    app.set({ bootStep: "Looking up your recent projects…" });
    const recent = asList<RecentProject>(await client.command("projects.recent"));
    app.set({ recentProjects: recent });
    if (recent.length > 0 && !app.firstLaunchFlag) app.markFirstLaunchSeen();

    // A remembered list, even an empty one, is the user's choice; without any
    // memory only the newest recent project comes back.
    const toReopen = app.memoryAtStart ? app.memoryAtStart.projects : recent.slice(0, 1).map((row) => row.path);
    if (toReopen.length > 0) {
      app.set({ bootStep: toReopen.length === 1 ? "Reopening your project…" : "Reopening your projects…" });
      const inspected = await Promise.all(
        toReopen.map((root) => client.command<ProjectInfo>("project.inspect", { root }).catch(() => null)),
      );
      const seen = new Set(app.state.projects.map((project) => project.path));
      for (const project of inspected) {
        if (!project || seen.has(project.path)) continue;
        seen.add(project.path);
        reopened.push(project);
      }
      app.set((state) => ({ projects: [...state.projects, ...reopened] }));
    }
  } catch (error) {
    // Boot ends all the same, and what the user changes from here on is
    // remembered; a core that failed to answer must not make the page
    // forget the projects it could not reopen, so they stay remembered.
    app.set({ connected: false, booting: false });
    app.showError(error);
    app.startWritingMemory({ waiting: app.memoryAtStart?.projects ?? [] });
    return;
  }
  app.set({ booting: false });
  app.startWritingMemory();

  const active = app.state.activeProject;
  if ((active?.path ?? null) !== activeAtStart) return;
  const remembered = app.memoryAtStart?.active;
  const target = reopened.find((project) => project.path === remembered) ?? reopened[0] ?? null;
  try {
    if (target && target.path !== active?.path) await openProject(app, target.path, target, false);
    else if (active) await refreshProject(app, app.state.activeProject);
    else await refreshEnvironment(app);
  } catch (error) {
    app.showError(error);
  }
}
