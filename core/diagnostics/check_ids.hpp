#pragma once
// The doctor's checks by identity: the one place where a check is added. A
// check's id is what the page decides on; its name is only the text it shows,
// which may carry the backend's name ("Ollama server") or change wording
// without the page noticing. The page keeps a copy of the ids, which a
// contract test (tests/bridge) holds equal to this table.

#include <string_view>
#include <vector>

namespace korvane::diagnostics {

// Adding a check: a value here and its row in check_ids.cpp, at the same
// place (the build checks that the rows follow these values one for one).
enum class CheckId {
  operating_system,
  architecture,
  core_runtime,
  git,
  opencode,
  backend_cli,  // the backend's own tool: "lms CLI", "Ollama CLI", ...
  native_api,   // "<B> native API": the server answers
  models,       // "Loaded models" (LM Studio) or "Available models"
  selected_model,
  concurrency,
  context_length,
  runtime_format,
  openai_api,
  server,             // "<B> server": the server does not answer
  opencode_provider,  // "OpenCode → <B>"
  korvane_config,
  git_repository,
  telemetry,  // "Live <B> telemetry"
  capacity_profile,
  agent_sandbox,
  fleet_support,
  fleet_discovery,
  downloaded_models,
  loaded_instances,
  duplicate_instances,
  planner_model,
  reviewer_model,
  fast_pool,
  strong_pool,
  fleet_profile,
  count,  // not a check: how many there are
};

// The id a check is sent under ("native_api").
std::string_view id_text(CheckId id);

// Every check id, in table order (the page's contract test reads them).
std::vector<std::string_view> check_ids();

// The doctor's checks that a live look at the inference server stands in
// for: what the server says when it answers (whether it answers, what it has
// loaded, the model in use), and when it does not answer, also every check
// the doctor read from it, which then no longer holds.
std::vector<CheckId> live_replaced_checks(bool reachable);

}  // namespace korvane::diagnostics
