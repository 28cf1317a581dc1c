// Boot and the full refreshes of the environment facts.
import { LIMITS } from "../lib/coreClient";
import type {
  ApprovalRequest,
  Check,
  FleetStatus,
  InferenceConfig,
  ProjectInfo,
  ProjectPreferences,
  RecentProject,
  RunRecord,
} from "../lib/protocol";
import type { App } from "./app";
import { DEFAULT_AGENT_LIMIT } from "./initial";
import type { CompletionAction, SchedulerMode } from "./types";

const SCHEDULER_MODES: SchedulerMode[] = ["adaptive", "serial", "fixed", "naive"];
const COMPLETION_ACTIONS: CompletionAction[] = ["none", "commit", "commit_and_push"];

function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

export async function bootPage(app: App): Promise<void> {
  const { client } = app;
  const activeAtStart = app.state.activeProject?.path ?? null;
  const reopened: ProjectInfo[] = [];
  try {
    await client.command("app.ping");
    app.set({ connected: true });

    client
      .command<{ approvals?: ApprovalRequest[] }>("command.approvals.list")
      .then((answer) => app.set({ approvals: asList<ApprovalRequest>(answer?.approvals) }))
      .catch(() => {});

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
    // The memory stays as stored: a core that failed to answer must not
    // make the page forget the projects it could not reopen.
    app.set({ connected: false, booting: false });
    app.showError(error);
    return;
  }
  app.set({ booting: false });
  app.startWritingMemory();

  const active = app.state.activeProject;
  if ((active?.path ?? null) !== activeAtStart) return;
  const remembered = app.memoryAtStart?.active;
  const target = reopened.find((project) => project.path === remembered) ?? reopened[0] ?? null;
  try {
    if (target && target.path !== active?.path) await app.openProject(target.path, target);
    else if (active) await app.refreshProject();
    else await app.refreshEnvironment();
  } catch (error) {
    app.showError(error);
  }
}

export async function refreshEnvironment(app: App): Promise<void> {
  const { client } = app;
  const generation = app.nextRefresh();
  app.set({ environmentLoading: true });
  try {
    const [checks, fleet, inference] = await Promise.all([
      client.command<Check[]>("doctor", {}, LIMITS.doctor),
      client.command<FleetStatus>("fleet.status", {}, LIMITS.fleetStatus).catch(() => null),
      client.command<InferenceConfig>("inference.config"),
    ]);
    if (!app.isLatestRefresh(generation)) return;
    app.set((state) => ({
      checks: asList<Check>(checks),
      fleet,
      inference,
      combinationId: state.combinationId ?? fleet?.active_combination_id ?? null,
    }));
    followWithReport(app, generation, {});
  } finally {
    if (app.isLatestRefresh(generation)) app.set({ environmentLoading: false });
  }
}

interface Settings {
  worker?: { default_scheduler?: unknown; max_agents?: unknown };
}

// Returns the checks, or nothing when there is no project or a newer refresh
// took over.
export async function refreshProject(app: App, project: ProjectInfo | null): Promise<Check[] | undefined> {
  if (!project) return undefined;
  const { client } = app;
  const root = project.path;
  const generation = app.nextRefresh();
  app.set({ environmentLoading: true });
  try {
    const [checks, fleet, runs, inference, settings, preferences] = await Promise.all([
      client.command<Check[]>("doctor", { root }, LIMITS.doctor),
      client.command<FleetStatus>("fleet.status", { root }, LIMITS.fleetStatus).catch(() => null),
      client.command<RunRecord[]>("runs.list", { root, projects: [root] }),
      client.command<InferenceConfig>("inference.config", { root }),
      client.command<Settings>("settings.get", { root }).catch(() => null),
      client.command<ProjectPreferences>("project.preferences.get", { root }).catch(() => null),
    ]);
    if (!app.isLatestRefresh(generation)) return undefined;

    const worker = settings?.worker ?? {};
    const mode = SCHEDULER_MODES.find((value) => value === worker.default_scheduler) ?? "adaptive";
    const maxAgents = typeof worker.max_agents === "number" ? Math.round(worker.max_agents) : DEFAULT_AGENT_LIMIT;
    const completion = COMPLETION_ACTIONS.find((value) => value === preferences?.completion_action) ?? "commit";
    const chosenByProject = preferences?.model_combination_id || null;
    const combinationId =
      chosenByProject ?? fleet?.active_combination_id ?? asList<{ id: string }>(fleet?.combinations)[0]?.id ?? null;

    app.set({
      checks: asList<Check>(checks),
      fleet,
      pastRuns: asList<RunRecord>(runs),
      inference,
      schedulerMode: mode,
      agentLimit: Math.min(64, Math.max(1, maxAgents)),
      completionAction: completion,
      autoStartPlans: preferences?.auto_start_plans === true,
      stopModelsOnFinish: preferences?.stop_models_on_finish === true,
      stopModelsOnStop: preferences?.stop_models_on_stop === true,
      combinationId,
    });
    if (combinationId && !chosenByProject) {
      client.command("project.combination.set", { root, combination_id: combinationId }).catch(() => {});
    }
    if (!app.demo) followWithReport(app, generation, { root });
    return asList<Check>(checks);
  } finally {
    if (app.isLatestRefresh(generation)) app.set({ environmentLoading: false });
  }
}

// The calibration report follows a refresh without holding it up.
function followWithReport(app: App, generation: number, payload: Record<string, unknown>): void {
  app.client
    .command<{ report?: unknown }>("report.get", payload)
    .then(
      (answer) => answer?.report ?? null,
      () => null,
    )
    .then((report) => {
      if (app.isLatestRefresh(generation)) app.set({ report });
    });
}
