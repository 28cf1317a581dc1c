#pragma once
// The names inside a run folder (layout/layout.hpp makes the folder's path).

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/support/json_fwd.hpp"

namespace korvane::runtime {

// The journals every run folder holds from its creation on, in the order
// they are created.
inline constexpr std::array<std::string_view, 8> RUN_JOURNALS = {
    "telemetry.jsonl",   "controller-decisions.jsonl",       "fleet-controller-decisions.jsonl",
    "routing-decisions.jsonl", "runtime-status.jsonl",       "events.jsonl",
    "command-security-decisions.jsonl", "failure-decisions.jsonl",
};

inline constexpr std::string_view AGENT_REQUEST_RELATIONSHIP =
    "one OpenCode worker may issue many inference backend requests";

// "<run folder>/tasks/<task id>/attempt-<n>"; the task id is checked first.
std::filesystem::path attempt_folder(const std::filesystem::path& run_dir, std::string_view task_id, int attempt);

// The manifest as stored: a JSON object. Fails as load_json does when
// unusable.
Json read_manifest(const std::filesystem::path& run_dir);

// The JSON objects among a journal's lines; other lines are skipped.
std::vector<Json> read_journal_objects(const std::filesystem::path& path);

}  // namespace korvane::runtime
