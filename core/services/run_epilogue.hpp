#pragma once
// What can follow a finished run: its integration branch squashed onto the
// branch the run started from, and that commit pushed to origin; and the
// epilogue that does both as the project's preferences ask.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records/run_state.hpp"
#include "core/services/emit.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::services {

// "korvane: <goal>" (white space collapsed; over 63 characters: its first 60
// and "..."), an empty line, "Run: <run id>" and "Tasks: <n> completed",
// followed by ", <k> without changes" when k merged changes were empty.
std::string squash_commit_message(const records::RunState& state);

// Squashes a fully merged run onto the current branch and fast-forwards it.
// Refusals (the run, the workspace or the branch is not as the apply needs,
// the squash refused) are InvalidArgument with a sentence for the user; a
// git failure besides is its own error, which the epilogue does not turn
// into a refusal. Saves the state.
Task<Json> apply_run(std::filesystem::path root, records::RunState& state,
                     std::optional<std::string> expected_branch = std::nullopt);

// Pushes the applied commit to origin without force. Saves the state.
Task<Json> push_applied_run(std::filesystem::path root, records::RunState& state);

// Unloads the selected models without force; the ids or keys it unloaded.
using StopModels = std::function<Task<std::vector<std::string>>()>;

// What follows a run whose orchestrator returned, as the project's
// preferences read now ask. A fully merged run (at least one task, every one
// merged) is applied onto its starting branch unless the completion action
// is "none" ("run.auto_committed" or "run.auto_commit_failed"), and after a
// successful apply pushed with "commit_and_push" ("run.auto_pushed" or
// "run.auto_push_failed"); with stop_models_on_finish, whatever the outcome,
// `stop_models` runs ("models.stopped" when it unloaded anything); last
// comes "run.completed" for a fully merged run, else "run.failed". Refusals
// of the apply and the push are only their events; any other error ends the
// epilogue without the final event. Answers the state as the apply and the
// push left it.
Task<records::RunState> finish_run(std::filesystem::path root, records::RunState state, Emit emit,
                                   StopModels stop_models);

}  // namespace korvane::services
