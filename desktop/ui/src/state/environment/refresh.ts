// The full refreshes of the environment facts: the machine-wide ones without
// a project, a project's own with one. A refresh that a newer one overtook
// changes nothing.
import { LIMITS } from "../../lib/coreClient";
import {
  DEFAULT_SCHEDULER,
  SCHEDULERS,
  servedName,
  type Check,
  type FleetStatus,
  type InferenceConfig,
  type ProjectInfo,
  type ProjectPreferences,
  type RunRecord,
} from "../../lib/protocol";
import { machineChecks } from "./checks";
import type { PageHost } from "../shared/host";
import { DEFAULT_AGENT_LIMIT } from "../settings/slice";
import type { CompletionAction, SchedulerMode } from "../settings/slice";

const SCHEDULER_MODES: SchedulerMode[] = [...Object.values(SCHEDULERS), "serial"];
const COMPLETION_ACTIONS: CompletionAction[] = ["none", "commit", "commit_and_push"];

export function asList<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

// Begins a refresh; returns its generation.
function beginRefresh(app: PageHost): number {
  app.set((state) => ({ environment: { refreshGeneration: state.environment.refreshGeneration + 1, environmentLoading: true } }));
  return app.state.environment.refreshGeneration;
}

const isLatest = (app: PageHost, generation: number) => app.state.environment.refreshGeneration === generation;

export async function refreshEnvironment(app: PageHost): Promise<void> {
  const { client } = app;
  const generation = beginRefresh(app);
  try {
    const [checks, fleet, inference] = await Promise.all([
      client.command<Check[]>("doctor", {}, LIMITS.doctor),
      client.command<FleetStatus>("fleet.status", {}, LIMITS.fleetStatus).catch(() => null),
      client.command<InferenceConfig>("inference.config"),
    ]);
    if (!isLatest(app, generation)) return;
    app.set((state) => ({
      environment: {
        checks: machineChecks(asList<Check>(checks)),
        fleet,
        inference,
      },
      combinations: { combinationId: state.combinations.combinationId ?? fleet?.active_combination_id ?? null },
    }));
    followWithReport(app, generation, {});
  } finally {
    if (isLatest(app, generation)) app.set({ environment: { environmentLoading: false } });
  }
}

interface Settings {
  worker?: { default_scheduler?: unknown; max_agents?: unknown };
}

// Returns the checks, or nothing when there is no project or a newer refresh
// took over.
export async function refreshProject(app: PageHost, project: ProjectInfo | null): Promise<Check[] | undefined> {
  if (!project) return undefined;
  const { client } = app;
  const root = project.path;
  const generation = beginRefresh(app);
  try {
    const [checks, fleet, runs, inference, settings, preferences] = await Promise.all([
      client.command<Check[]>("doctor", { root }, LIMITS.doctor),
      client.command<FleetStatus>("fleet.status", { root }, LIMITS.fleetStatus).catch(() => null),
      client.command<RunRecord[]>("runs.list", { root, projects: [root] }),
      client.command<InferenceConfig>("inference.config", { root }),
      client.command<Settings>("settings.get", { root }).catch(() => null),
      client.command<ProjectPreferences>("project.preferences.get", { root }).catch(() => null),
    ]);
    if (!isLatest(app, generation)) return undefined;

    const worker = settings?.worker ?? {};
    const mode = SCHEDULER_MODES.find((value) => value === worker.default_scheduler) ?? DEFAULT_SCHEDULER;
    const maxAgents = typeof worker.max_agents === "number" ? Math.round(worker.max_agents) : DEFAULT_AGENT_LIMIT;
    const completion = COMPLETION_ACTIONS.find((value) => value === preferences?.completion_action) ?? "commit";
    const chosenByProject = preferences?.model_combination_id || null;
    const combinationId =
      chosenByProject ?? fleet?.active_combination_id ?? asList<{ id: string }>(fleet?.combinations)[0]?.id ?? null;

    // A project that has chosen no combination yet works with the one the
    // refresh settled on. Pinning it writes the project's agent file and
    // korvane.toml, so the checks read before the pin describe the project as
    // it was: the doctor's reading after the pin replaces them when it comes.
    const pin = combinationId && !chosenByProject ? combinationId : null;
    app.set({
      environment: {
        checks: asList<Check>(checks),
        fleet,
        inference,
      },
      work: { pastRuns: asList<RunRecord>(runs) },
      settings: {
        schedulerMode: mode,
        agentLimit: Math.min(64, Math.max(1, maxAgents)),
        completionAction: completion,
        autoStartPlans: preferences?.auto_start_plans === true,
        stopModelsOnFinish: preferences?.stop_models_on_finish === true,
        stopModelsOnStop: preferences?.stop_models_on_stop === true,
      },
      combinations: { combinationId },
    });
    followWithReport(app, generation, { root });
    if (!pin) return asList<Check>(checks);
    const pinned = await checksAfterPin(app, root, pin);
    if (!isLatest(app, generation)) return undefined;
    const standing = pinned ?? asList<Check>(checks);
    app.set({ environment: { checks: standing } });
    return standing;
  } finally {
    if (isLatest(app, generation)) app.set({ environment: { environmentLoading: false } });
  }
}

// The doctor's checks once `combinationId` is written as the project's
// choice; null when the core refused the pin (the project stays as it was)
// or the second reading failed (the first one stands).
async function checksAfterPin(app: PageHost, root: string, combinationId: string): Promise<Check[] | null> {
  try {
    await app.client.command("project.combination.set", { root, combination_id: combinationId });
    return asList<Check>(await app.client.command<Check[]>("doctor", { root }, LIMITS.doctor));
  } catch {
    return null;
  }
}

interface ReportAnswer {
  report?: unknown;
  directory?: string;
  combination_id?: string;
  calibration_directory?: string;
}

export interface LoadedReport {
  report: unknown | null;
  // The folder of the calibration that wrote it, where its report page lies;
  // none when the core names none (a combination's copy of a removed one).
  reportFolder: string | null;
}

// The calibration report, or none when the core has none (or no command for
// it). A report the client holds is not asked for.
export async function loadReport(app: PageHost, payload: Record<string, unknown>): Promise<LoadedReport> {
  const command = servedName("report.get");
  if (!command) return { report: null, reportFolder: null };
  const held = app.client.localAnswer<ReportAnswer>(command, payload);
  if (held !== undefined) return { report: held?.report ?? null, reportFolder: null };
  return app.client.command<ReportAnswer>(command, payload).then(
    (answer) => ({
      report: answer?.report ?? null,
      reportFolder: answer?.calibration_directory ?? (answer?.combination_id ? null : (answer?.directory ?? null)),
    }),
    () => ({ report: null, reportFolder: null }),
  );
}

// The calibration report follows a refresh without holding it up.
function followWithReport(app: PageHost, generation: number, payload: Record<string, unknown>): void {
  void loadReport(app, payload).then((loaded) => {
    if (isLatest(app, generation)) app.set({ calibration: loaded });
  });
}
