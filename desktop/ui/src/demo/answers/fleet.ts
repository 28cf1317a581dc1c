// The demo's answers about the model fleet: its saved combinations, the
// configured models, and the models downloaded and loaded.
import { eventRecord } from "../../lib/coreClient";
import { ROLES, TIERS, type FleetStatus, type ModelCombination, type Tier } from "../../lib/protocol";
import { AGENT_CONTEXT, demoInstance, downloadedModel, type FleetModelRow } from "../data";
import { ENVIRONMENT_CONFIG, lastPart, text, type DemoWorld, type Payload } from "../world";
import type { DemoHandlers, DemoIo } from "./handler";

export const DOWNLOAD_PROGRESS_TEXT = "Downloading model files…";
const GB = 1_000_000_000;

const fleetRows = (fleet: unknown): FleetModelRow[] => (fleet as { models?: FleetModelRow[] } | undefined)?.models ?? [];

// Stored under the given id (else a new one), alone active; a stored one
// keeps its name and measured capacity unless given a new name.
function saveCombination(world: DemoWorld, payload: Payload) {
  const id = text(payload.combination_id) ?? `demo-${Date.now()}`;
  const earlier = world.combinations().find((combination) => combination.id === id);
  const saved: ModelCombination = {
    id,
    name: text(payload.name) ?? earlier?.name ?? "Saved combination",
    updated_at: new Date().toISOString(),
    active: true,
    models: structuredClone(fleetRows(payload.fleet)),
    capacity: earlier?.capacity ?? "missing",
    measured_at: earlier?.measured_at ?? null,
    recommended_starting_concurrency: earlier?.recommended_starting_concurrency ?? null,
    safe_max_concurrency: earlier?.safe_max_concurrency ?? null,
  };
  const others = world.combinations().map((combination) => ({ ...combination, active: false }));
  const list = earlier ? others.map((combination) => (combination.id === id ? saved : combination)) : [...others, saved];
  world.setFleet({ combinations: list, active_combination_id: id });
  return { combination: structuredClone(saved), status: world.fleetStatus() };
}

function selectCombination(world: DemoWorld, payload: Payload) {
  const chosen = world.findCombination(payload.combination_id);
  const unloaded = world.configure(chosen.models ?? []);
  world.setFleet({
    combinations: world.combinations().map((combination) => ({ ...combination, active: combination.id === chosen.id })),
    active_combination_id: chosen.id,
  });
  return {
    ...world.configured({ enabled: true, models: chosen.models ?? [] }, unloaded),
    combination: { ...structuredClone(chosen), active: true },
  };
}

function deleteCombination(world: DemoWorld, payload: Payload) {
  const gone = world.findCombination(payload.combination_id);
  world.setFleet({
    combinations: world.combinations().filter((combination) => combination.id !== gone.id),
    active_combination_id: world.fleet.active_combination_id === gone.id ? null : world.fleet.active_combination_id,
  });
  return { deleted: gone.id, status: world.fleetStatus() };
}

function unloadCombination(world: DemoWorld, payload: Payload) {
  const models = new Set((world.findCombination(payload.combination_id).models ?? []).map((model) => model.model));
  const unloaded = world.loaded().filter((instance) => models.has(instance.model_key));
  world.setFleet({ loaded_instances: world.loaded().filter((instance) => !models.has(instance.model_key)) });
  return { unloaded: unloaded.map((instance) => instance.instance_id), status: world.fleetStatus() };
}

function resetFleet(world: DemoWorld) {
  const unloaded = world.loaded().map((instance) => instance.instance_id);
  world.setFleet({
    enabled: false,
    configured_models: [],
    loaded_instances: [],
    active_combination_id: null,
    combinations: world.combinations().map((combination) => ({ ...combination, active: false })),
  });
  return { path: ENVIRONMENT_CONFIG, backup: null, unloaded, status: world.fleetStatus() };
}

// Reports its progress once and lands on disk; a model already there is not added again.
function downloadModel(world: DemoWorld, payload: Payload, { emit }: DemoIo) {
  const model = text(payload.model) ?? "";
  emit(eventRecord("model.download.progress", { backend: world.inference.backend, model, detail: DOWNLOAD_PROGRESS_TEXT, percent: 48 }));
  const downloads = world.fleet.downloaded_models ?? [];
  if (!downloads.some((entry) => entry.model_key === model)) {
    world.setFleet({ downloaded_models: [...downloads, downloadedModel(model, 5 * GB, AGENT_CONTEXT)] });
  }
  return { model, status: world.fleetStatus(), log_path: null };
}

function deleteModel(world: DemoWorld, payload: Payload) {
  const model = text(payload.model) ?? "";
  world.setFleet({ downloaded_models: (world.fleet.downloaded_models ?? []).filter((entry) => entry.model_key !== model) });
  return { model, status: world.fleetStatus() };
}

function configuredTier(fleet: FleetStatus, model: string): Tier {
  const row = (fleet.configured_models ?? []).find((entry) => entry.model === model) as FleetModelRow | undefined;
  return row?.tier ?? TIERS.fast;
}

// A coding instance "<last key part>-<n>" with the given context, else the
// model's maximum, else the agents' context.
function loadModel(world: DemoWorld, payload: Payload) {
  world.requireServer();
  const model = text(payload.model) ?? "";
  const count = world.loaded().filter((instance) => instance.model_key === model).length;
  const downloaded = (world.fleet.downloaded_models ?? []).find((entry) => entry.model_key === model);
  const given = typeof payload.context_length === "number" && payload.context_length > 0 ? Math.trunc(payload.context_length) : null;
  const maximum = typeof downloaded?.max_context_length === "number" ? downloaded.max_context_length : null;
  const instanceId = `${lastPart(model)}-${count + 1}`;
  const instance = demoInstance(instanceId, model, configuredTier(world.fleet, model), [ROLES.worker], given ?? maximum ?? AGENT_CONTEXT);
  world.setFleet({ loaded_instances: [...world.loaded(), instance] });
  return { instance_id: instanceId, model_key: model, status: world.fleetStatus() };
}

function unloadModel(world: DemoWorld, payload: Payload) {
  const id = text(payload.instance_id);
  world.setFleet({ loaded_instances: world.loaded().filter((instance) => instance.instance_id !== id) });
  return { instance_id: id, status: world.fleetStatus() };
}

export const FLEET_ANSWERS: DemoHandlers = {
  "fleet.status": (world) => world.fleetStatus(),
  "fleet.configure": (world, payload) => world.configured(payload.fleet ?? {}, world.configure(fleetRows(payload.fleet))),
  "fleet.reset": resetFleet,
  "fleet.combination.save": saveCombination,
  "fleet.combination.select": selectCombination,
  "fleet.combination.delete": deleteCombination,
  "fleet.combination.unload": unloadCombination,
  "model.download": downloadModel,
  "model.download.cancel": (_world, payload) => {
    const model = text(payload.model);
    return { cancelled: true, models: model ? [model] : [] };
  },
  "model.delete": deleteModel,
  "model.load": loadModel,
  "model.unload": unloadModel,
  // The demo's models are its own inventions: stopping them unloads nothing.
  "models.stop": () => ({ unloaded: [] }),
  "models.unload": () => ({ unloaded: [] }),
};
