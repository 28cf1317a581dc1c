// Choosing the saved model combination a project works with: the composer's
// select, and the load plan that brings LM Studio's loaded instances in line
// with the chosen combination.
import { LIMITS } from "../../lib/coreClient";
import type { FleetStatus, ModelCombination, ModelInstance } from "../../lib/protocol";
import { measures, runCalibration } from "../calibration/calibrationPanel";
import type { PageHost } from "../shared/host";
import { loadReport, refreshEnvironment, refreshProject } from "../environment/refresh";
import { lastKeyPart } from "../work/runFacts";
import { logSetup } from "../setup/setupLog";

// The select's last entry opens the Environment page instead of choosing; a
// combination id is hexadecimal, so this value can never be one.
export const CONFIGURE_MODELS = "__configure-models__";

// `serverDown`: the backend whose server does not answer (as the status bar
// and the board see it), or null. Nothing is loaded on a server that does not
// answer, whatever the combination lists; one without models (a single-model
// project) would otherwise read loaded.
export function combinationLoaded(
  combination: ModelCombination,
  fleet: FleetStatus | null,
  serverDown: string | null = null,
): boolean {
  if (serverDown) return false;
  const loaded = new Set((fleet?.loaded_instances ?? []).map((instance) => instance.model_key));
  return (combination.models ?? []).every((model) => loaded.has(model.model));
}

export function combinationLabel(
  combination: ModelCombination,
  fleet: FleetStatus | null,
  serverDown: string | null = null,
): string {
  const loaded = combinationLoaded(combination, fleet, serverDown);
  const measured = combination.capacity === "current";
  const name = combination.name ?? combination.id;
  if (serverDown) return `○ ${name} (${measured ? "Measured" : "Uncalibrated"} · ${serverDown} not running)`;
  const state = loaded ? (measured ? "(Loaded · Measured)" : "(Loaded · Uncalibrated)") : measured ? "(Measured)" : "(Uncalibrated)";
  return `${loaded ? "✓ " : "○ "}${name} ${state}`;
}

// The concurrency the combination's measurement recommends starting at;
// none before it is measured.
export function combinationStart(combination: ModelCombination | null | undefined): number | null {
  const start = combination?.recommended_starting_concurrency;
  return typeof start === "number" && Number.isInteger(start) && start >= 1 ? start : null;
}

export function loadingLabel(progress: { done: number; total: number; model: string | null } | null): string {
  if (!progress || progress.total <= 0) return "Updating models…";
  return `Loading ${Math.min(progress.total, progress.done + 1)}/${progress.total} (${lastKeyPart(progress.model) || "model"})…`;
}

export function switchQuestion(oldName: string | null, newName: string | null, modelsLoaded: boolean): string {
  if (oldName && !newName) {
    return `Switch to no model environment? Currently loaded models for “${oldName}” will be unloaded to free memory.`;
  }
  if (oldName && newName) {
    return `Switch model environment from “${oldName}” to “${newName}”? Previous models will be unloaded and new models will be loaded into memory.`;
  }
  if (modelsLoaded) return `Switch to model environment “${newName}”? Currently loaded models will be updated to match the selected environment.`;
  return `Load model environment “${newName}”? Selected models will be loaded into memory.`;
}

export interface LoadPlan {
  load: Array<{ model: string; contextLength: number | null }>;
  unload: string[];
}

// From a fleet status after a combination was selected: per configured
// model keep the wanted number of instances with the configured context,
// unload its others and load what is missing. Models outside the
// configuration are left alone.
export function loadPlanFromStatus(status: FleetStatus): LoadPlan {
  const plan: LoadPlan = { load: [], unload: [] };
  const loaded: ModelInstance[] = status.loaded_instances ?? [];
  for (const model of status.configured_models ?? []) {
    const mine = loaded.filter((instance) => instance.model_key === model.model);
    const wanted = Math.max(1, typeof model.instances === "number" ? model.instances : mine.length);
    const context = typeof model.context_length === "number" ? model.context_length : null;
    const fitting = mine.filter((instance) => context === null || instance.context_length === context);
    const kept = new Set(fitting.slice(0, wanted));
    for (const instance of mine) if (!kept.has(instance)) plan.unload.push(instance.instance_id);
    for (let i = kept.size; i < wanted; i += 1) plan.load.push({ model: model.model, contextLength: context });
  }
  return plan;
}

// Applies a load plan one instance at a time; failures do not stop it and
// are reported together.
export async function applyLoadPlan(app: PageHost, plan: LoadPlan, latest: FleetStatus): Promise<string[]> {
  if (app.state.library.loadProgress) return ["another model load is already running"];
  const problems: string[] = [];
  let status = latest;
  const root = app.state.activeProject?.path;
  const withRoot = (payload: Record<string, unknown>) => (root ? { root, ...payload } : payload);
  app.set({ library: { loadProgress: { done: 0, total: plan.load.length, model: null } } });
  try {
    for (const id of plan.unload) {
      try {
        const answer = await app.client.command<{ status?: FleetStatus }>(
          "model.unload",
          withRoot({ instance_id: id }),
          LIMITS.modelUnloadDuringLoadPlan,
        );
        if (answer?.status) status = answer.status;
      } catch (error) {
        problems.push(`could not unload ${id} (${error instanceof Error ? error.message : String(error)})`);
      }
    }
    for (const [index, item] of plan.load.entries()) {
      app.set({ library: { loadProgress: { done: index, total: plan.load.length, model: item.model } } });
      try {
        await app.client.command("model.load", withRoot({ model: item.model, context_length: item.contextLength }), LIMITS.fleetLoad);
      } catch (error) {
        problems.push(`could not load ${item.model} (${error instanceof Error ? error.message : String(error)})`);
      }
    }
    if (plan.load.length > 0) app.set({ library: { loadProgress: { done: plan.load.length, total: plan.load.length, model: null } } });
    try {
      status = await app.client.command<FleetStatus>("fleet.status", withRoot({}), LIMITS.fleetStatusAfterChange);
    } catch {
      // The latest status stands.
    }
    app.set({ environment: { fleet: status } });
    await (root ? refreshProject(app, app.state.activeProject) : refreshEnvironment(app)).catch((error: unknown) =>
      app.showError(error),
    );
  } finally {
    app.set({ library: { loadProgress: null } });
  }
  if (problems.length > 0) {
    app.set({ banner: `LM Studio ${problems.join(", ")}. Everything else was applied.` });
    return problems;
  }
  measureAfterLoad(app);
  return problems;
}

// A set that loaded whole is measured at once, in the background: the
// fleet's signature is remembered first so the automatic measurement does
// not count down for the same set again.
function measureAfterLoad(app: PageHost): void {
  const { environment: { fleet, inference } } = app.state;
  const calibration = fleet?.calibration;
  const suggested = calibration?.suggested;
  if (!measures(app) || inference.backend !== "lmstudio" || !suggested || calibration.ready === false) return;
  if ((fleet?.loaded_instances ?? []).length === 0) return;
  app.set({ calibration: { measurementSignature: calibration.signature ?? "" } });
  void runCalibration(app, suggested === "full" ? "full" : "quick", "Measuring the model set you saved.");
}

// Selects first and records the project's choice only then, so that a
// refused selection leaves the project as it was; the composer has recorded
// it already (`projectPinned`).
export async function selectCombination(app: PageHost, id: string, projectPinned = false): Promise<void> {
  const root = app.state.activeProject?.path;
  app.set(logSetup("Loading the selected model combination…"));
  const answer = await app.client.command<{ status?: FleetStatus }>(
    "fleet.combination.select",
    root ? { root, combination_id: id } : { combination_id: id },
    LIMITS.fleetLoad,
  );
  const status = answer?.status ?? app.state.environment.fleet ?? {};
  app.set({ environment: { fleet: status }, combinations: { combinationId: id } });
  if (root && !projectPinned) {
    await app.client.command("project.combination.set", { root, combination_id: id }).catch(() => {});
  }
  const problems = await applyLoadPlan(app, loadPlanFromStatus(status), status);
  if (problems.length === 0) app.set(logSetup("Model combination loaded with its saved capacity profile.", "success"));
  app.set({ calibration: await loadReport(app, root ? { root } : {}) });
}

// Unloads a saved combination's models, saying so in the setup log, its
// failure too; the failure is the caller's to show.
export async function releaseCombination(app: PageHost, id: string): Promise<void> {
  const root = app.state.activeProject?.path;
  app.set(logSetup("Unloading models for the combination…"));
  try {
    const answer = await app.client.command<{ status?: FleetStatus; unloaded?: string[] }>(
      "fleet.combination.unload",
      root ? { root, combination_id: id } : { combination_id: id },
    );
    if (answer?.status) app.set({ environment: { fleet: answer.status } });
    app.set(logSetup(`Unloaded ${(answer?.unloaded ?? []).length} model instance(s).`));
  } catch (error) {
    app.set(logSetup(error instanceof Error ? error.message : String(error), "error"));
    throw error;
  }
}

// The composer's select: asks, records the project's choice, then loads the
// new combination or releases the old one.
export async function changeCombination(app: PageHost, nextId: string | null): Promise<void> {
  const {
    activeProject: project,
    combinations: { combinationId: previous, switchingCombination },
    environment: { fleet },
    library: { loadProgress },
  } = app.state;
  if (!project || switchingCombination || loadProgress || nextId === previous) return;
  const nameOf = (id: string | null) =>
    id === null ? null : ((fleet?.combinations ?? []).find((entry) => entry.id === id)?.name ?? id);
  const question = switchQuestion(nameOf(previous), nameOf(nextId), (fleet?.loaded_instances ?? []).length > 0);
  if (!(await app.confirm(question, "Switch model environment", "warning"))) return;

  app.set({ combinations: { combinationId: nextId, switchingCombination: true }, banner: null });
  try {
    await app.client.command("project.combination.set", { root: project.path, combination_id: nextId });
    if (nextId) {
      await selectCombination(app, nextId, true);
    } else {
      if (previous) {
        await releaseCombination(app, previous);
      } else {
        for (const instance of fleet?.loaded_instances ?? []) {
          await app.client
            .command("model.unload", { root: project.path, instance_id: instance.instance_id }, LIMITS.modelUnloadSwitch)
            .catch(() => {});
        }
      }
      await refreshProject(app, app.state.activeProject);
    }
  } catch (error) {
    app.set({ combinations: { combinationId: previous } });
    app.showError(error);
  } finally {
    app.set({ combinations: { switchingCombination: false } });
  }
}
