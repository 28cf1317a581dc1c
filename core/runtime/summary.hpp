#pragma once
// summary.json: a run's statistics, rewritten at the normal end of each
// start of the run.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/records/run_state.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::runtime {

// The RunSummary of `state`, reading the run folder's runtime-status.jsonl
// and command-security-decisions.jsonl. `started_at` is when this start of
// the run began (the state's created_at when unknown).
Json run_summary(const records::RunState& state, const std::optional<std::string>& started_at,
                 const std::filesystem::path& run_dir);

// The attempt rows per model and per tier, from the tasks' attempt history.
std::pair<Json, Json> attempt_aggregates(const records::TaskMap& tasks);

// ended_at - started_at in seconds (at least 0), when both are readable.
std::optional<double> task_duration(const records::TaskRuntime& task);

}  // namespace korvane::runtime
