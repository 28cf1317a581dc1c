#pragma once
// What can follow a finished run: its integration branch squashed onto the
// branch the run started from, and that commit pushed to origin.

#include <filesystem>
#include <optional>
#include <string>

#include "core/records/run_state.hpp"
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

}  // namespace korvane::services
