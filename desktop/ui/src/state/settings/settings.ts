// The settings page's operations: the project's four preferences, saved one at
// a time and shown at once; a save the core refuses puts the previous value
// back. The run defaults and the page's own choices live in the page.
import type { CompletionAction, SettingsSlice } from "./slice";
import type { PageHost } from "../shared/host";
import type { AppState } from "../shared/types";

export interface PreferenceValues {
  completion_action: CompletionAction;
  auto_start_plans: boolean;
  stop_models_on_finish: boolean;
  stop_models_on_stop: boolean;
}

export type PreferenceKey = keyof PreferenceValues;

// Where each preference is held in the settings' slice.
export const PREFERENCE_FIELDS = {
  completion_action: "completionAction",
  auto_start_plans: "autoStartPlans",
  stop_models_on_finish: "stopModelsOnFinish",
  stop_models_on_stop: "stopModelsOnStop",
} as const satisfies Record<PreferenceKey, keyof SettingsSlice>;

export function preferenceValue<K extends PreferenceKey>(state: AppState, key: K): PreferenceValues[K] {
  return state.settings[PREFERENCE_FIELDS[key]] as unknown as PreferenceValues[K];
}

// Saves one preference of the active project; resolves to whether the core took it.
export async function savePreference<K extends PreferenceKey>(host: PageHost, key: K, value: PreferenceValues[K]): Promise<boolean> {
  const project = host.state.activeProject;
  if (!project) return false;
  const previous = preferenceValue(host.state, key);
  host.set({ settings: { [PREFERENCE_FIELDS[key]]: value }, banner: null });
  try {
    await host.client.command("project.preferences.update", { root: project.path, [key]: value });
    return true;
  } catch (error) {
    // Only a value still showing this attempt is put back: a later choice stands.
    if (Object.is(preferenceValue(host.state, key), value)) host.set({ settings: { [PREFERENCE_FIELDS[key]]: previous } });
    host.showError(error);
    return false;
  }
}

// The text "Copy diagnostics" puts on the clipboard.
export function diagnosticsText(state: AppState): string {
  const fleet = state.environment.fleet
    ? {
        enabled: state.environment.fleet.enabled ?? false,
        downloaded: state.environment.fleet.downloaded_models?.length ?? 0,
        loaded: state.environment.fleet.loaded_instances?.length ?? 0,
        calibration_stale: state.environment.fleet.calibration_stale ?? false,
      }
    : null;
  return JSON.stringify(
    { project: state.activeProject?.path ?? null, connected: state.connected, checks: state.environment.checks, fleet },
    null,
    2,
  );
}
