// Checks as the core sends them, written by their names: the id (and, for
// the checks whose name carries the backend, the backend) that the core's
// doctor sends with each name. Tests keep naming checks as the user reads
// them; the page decides on what this adds.
import { BACKEND_NAMES, type Check, type CheckId } from "../lib/protocol";

const FIXED: Record<string, CheckId> = {
  "Operating system": "operating_system",
  "CPU / architecture": "architecture",
  "Core runtime": "core_runtime",
  Git: "git",
  OpenCode: "opencode",
  "Available models": "models",
  "Selected model": "selected_model",
  "Concurrency management": "concurrency",
  "Context length": "context_length",
  "Runtime / format": "runtime_format",
  "OpenAI-compatible API": "openai_api",
  "Korvane configuration": "korvane_config",
  "Git repository": "git_repository",
  "Capacity profile": "capacity_profile",
  "Agent sandbox": "agent_sandbox",
  "Fleet support": "fleet_support",
  "Fleet discovery": "fleet_discovery",
  "Downloaded models": "downloaded_models",
  "Loaded instances": "loaded_instances",
  "Duplicate model instances": "duplicate_instances",
  "Planner model": "planner_model",
  "Reviewer model": "reviewer_model",
  "Fast worker pool": "fast_pool",
  "Strong worker pool": "strong_pool",
  "Fleet profile": "fleet_profile",
};

const TOOLS: Record<string, string> = { "lms CLI": "lmstudio", "Ollama CLI": "ollama", "llama-server CLI": "llamacpp", "vLLM CLI": "vllm" };

// The backends' names with the ids they stand for.
const BACKENDS = Object.entries(BACKEND_NAMES).map(([id, name]) => ({ id, name }));

function identity(name: string): Pick<Check, "id" | "backend"> {
  if (name === "Loaded models") return { id: "models", backend: "lmstudio" };
  if (FIXED[name]) return { id: FIXED[name] };
  if (TOOLS[name]) return { id: "backend_cli", backend: TOOLS[name] };
  for (const { id, name: shown } of BACKENDS) {
    if (name === `${shown} native API`) return { id: "native_api", backend: id };
    if (name === `${shown} server`) return { id: "server", backend: id };
    if (name === `OpenCode → ${shown}`) return { id: "opencode_provider", backend: id };
    if (name === `Live ${shown} telemetry`) return { id: "telemetry", backend: id };
  }
  throw new Error(`the core sends no check named ${JSON.stringify(name)}`);
}

// The check named `name`, with the rest of its fields.
export function named(name: string, fields: Omit<Check, "id" | "name">): Check {
  return { ...identity(name), name, ...fields };
}
