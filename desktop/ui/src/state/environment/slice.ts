// The environment's part of the page state: the doctor's checks, the model
// fleet, the inference server chosen and its status, and the refresh that
// gathers them.
import { BACKEND_ADDRESSES, type Check, type FleetStatus, type InferenceConfig, type ServerStatus } from "../../lib/protocol";

export const DEFAULT_INFERENCE: InferenceConfig = { backend: "lmstudio", base_url: BACKEND_ADDRESSES.lmstudio, model: null };

export interface EnvironmentSlice {
  checks: Check[];
  fleet: FleetStatus | null;
  inference: InferenceConfig;
  serverStatus: ServerStatus | null;
  // A refresh of the environment is under way.
  environmentLoading: boolean;
  // Counts the full refreshes begun, so that an answer a newer refresh
  // overtook is dropped.
  refreshGeneration: number;
}

export function initialEnvironment(): EnvironmentSlice {
  return { checks: [], fleet: null, inference: DEFAULT_INFERENCE, serverStatus: null, environmentLoading: true, refreshGeneration: 0 };
}
