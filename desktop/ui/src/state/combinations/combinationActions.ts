// What the combinations editor asks of the core: saving a selection as a
// combination and loading it, selecting, unloading and deleting a saved
// one, and resetting the selection. Saves and switches never overlap, and
// none starts while a load plan runs.
import { LIMITS } from "../../lib/coreClient";
import type { FleetStatus, ModelCombination } from "../../lib/protocol";
import { applyLoadPlan, releaseCombination, selectCombination } from "./combinations";
import { editorLoadPlan, fleetDocument, saveProblem, type Draft } from "./combinationEditor";
import type { PageHost } from "../shared/host";
import { refreshEnvironment, refreshProject } from "../environment/refresh";
import { logSetup } from "../setup/setupLog";

interface StatusAnswer {
  status?: FleetStatus;
}

const rooted = (app: PageHost, payload: Record<string, unknown>) => {
  const root = app.state.activeProject?.path;
  return root ? { root, ...payload } : payload;
};

const blocked = (app: PageHost) =>
  app.state.combinations.savingCombination || app.state.combinations.switchingCombination || app.state.library.loadProgress !== null;

// Writes the fleet, stores it as a combination (over `target` when given),
// pins it for the open project, then loads and unloads what the edit asks.
// Returns whether the combination was stored.
export async function saveCombination(app: PageHost, draft: Draft, target: ModelCombination | null, name: string): Promise<boolean> {
  if (blocked(app) || saveProblem(draft.selection)) return false;
  const fleetBefore = app.state.environment.fleet;
  const fleet = fleetDocument(draft, fleetBefore);
  const plan = editorLoadPlan(draft, fleetBefore);
  app.set({ combinations: { savingCombination: true }, banner: null });
  try {
    let status: FleetStatus | undefined;
    try {
      const configured = await app.client.command<StatusAnswer>(
        "fleet.configure",
        rooted(app, { fleet, activate: false }),
        LIMITS.fleetLoad,
      );
      status = configured?.status;
      if (status) app.set({ environment: { fleet: status } });
    } catch (error) {
      app.showError(error);
      return false;
    }
    let saved: StatusAnswer & { combination?: ModelCombination };
    try {
      saved = await app.client.command("fleet.combination.save", rooted(app, { fleet, combination_id: target?.id, name }));
    } catch (error) {
      // The fleet was written but not kept as a combination: saying nothing
      // would leave the user believing it saved.
      app.showError(error);
      return false;
    }
    if (saved?.status) status = saved.status;
    const chosen = status?.active_combination_id ?? saved?.combination?.id ?? target?.id ?? null;
    app.set({ environment: { fleet: status ?? app.state.environment.fleet }, combinations: { combinationId: chosen } });
    const project = app.state.activeProject;
    if (project && chosen) {
      // The combination is saved either way; a project left on its former
      // choice must say so, or the next run would use what the user replaced.
      await app.client
        .command("project.combination.set", { root: project.path, combination_id: chosen })
        .catch((error: unknown) => app.showError(error));
    }
    app.set({ combinations: { savingCombination: false } });
    await applyLoadPlan(app, plan, status ?? app.state.environment.fleet ?? {});
    return true;
  } finally {
    app.set({ combinations: { savingCombination: false } });
  }
}

// "Select & Load": the combination becomes the fleet and its load plan runs.
export async function loadCombination(app: PageHost, id: string): Promise<void> {
  if (blocked(app)) return;
  app.set({ combinations: { switchingCombination: true }, banner: null });
  try {
    await selectCombination(app, id);
  } catch (error) {
    app.showError(error);
    app.set(logSetup(error instanceof Error ? error.message : String(error), "error"));
  } finally {
    app.set({ combinations: { switchingCombination: false } });
  }
}

export async function unloadCombination(app: PageHost, id: string): Promise<void> {
  if (blocked(app)) return;
  app.set({ combinations: { switchingCombination: true }, banner: null });
  try {
    await releaseCombination(app, id);
  } catch (error) {
    app.showError(error);
  } finally {
    app.set({ combinations: { switchingCombination: false } });
  }
}

export async function deleteCombination(app: PageHost, combination: ModelCombination): Promise<void> {
  if (app.state.combinations.switchingCombination) return;
  const question = `Delete ${combination.name || "this saved combination"}? Downloaded models and calibration files are not deleted.`;
  if (!(await app.confirm(question, "Delete model combination", "warning"))) return;
  app.set({ combinations: { switchingCombination: true }, banner: null });
  try {
    const answer = await app.client.command<StatusAnswer>(
      "fleet.combination.delete",
      rooted(app, { combination_id: combination.id }),
    );
    app.set((state) => ({
      environment: { fleet: answer?.status ?? state.environment.fleet },
      calibration: { report: null, reportFolder: null },
      combinations: {
        combinationId:
          state.combinations.combinationId === combination.id ? (answer?.status?.active_combination_id ?? null) : state.combinations.combinationId,
      },
    }));
  } catch (error) {
    app.showError(error);
  } finally {
    app.set({ combinations: { switchingCombination: false } });
  }
}

export async function resetSelection(app: PageHost): Promise<void> {
  if (blocked(app)) return;
  const question =
    "Reset this project's model selection? Korvane will unload only this project's selected LM Studio models. Downloaded model files and calibration history stay on disk.";
  if (!(await app.confirm(question, "Reset model selection", "warning"))) return;
  app.set({ combinations: { savingCombination: true }, banner: null, calibration: { measurementReason: null, measurementCountdown: null } });
  try {
    const answer = await app.client.command<StatusAnswer>("fleet.reset", rooted(app, {}), LIMITS.fleetLoad);
    app.set((state) => ({
      environment: { fleet: answer?.status ?? state.environment.fleet },
      calibration: { report: null, reportFolder: null },
    }));
    const project = app.state.activeProject;
    await (project ? refreshProject(app, project) : refreshEnvironment(app));
    app.set(logSetup("Model selection reset. Choose a new Primary model and press Save.", "success"));
  } catch (error) {
    app.showError(error);
  } finally {
    app.set({ combinations: { savingCombination: false } });
  }
}
