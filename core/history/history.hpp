#pragma once
// The run history: one row per run stored under the given project folders,
// read only from what runs leave on disk (state.json, summary.json).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/records/run_state.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::history {

struct RunRecord {
  std::string run_id;
  std::filesystem::path repository;
  std::string goal;
  std::string scheduler;
  std::string status;  // "COMPLETED", "RUNNING", "FAILED", "RESUMABLE", "PARTIAL"
  std::string created_at;
  std::optional<double> duration_seconds;
  int merged = 0;
  int tasks = 0;
  bool resumable = false;
  std::filesystem::path run_dir;

  Json to_json() const;
};

// The run as it stands: the stored state, unless no orchestrator holds the
// run's lock, in which case no task of it runs, whatever the state recorded
// when its core stopped. Attempts it left in flight read as interrupted:
// pending, with no attempt running and an activity that says so, which is
// also where a resume takes them up (the stored state is not changed).
records::RunState as_it_stands(records::RunState state, const std::filesystem::path& run_dir);

// Newest first across all projects, each as it stands; unreadable runs are
// left out.
std::vector<RunRecord> list_runs(const std::vector<std::filesystem::path>& projects);
std::string run_status(const records::RunState& state);
bool is_resumable(const records::RunState& state);
// Deletes the run's own metadata files; attempt folders, worktrees and
// branches stay.
void delete_run_metadata(const RunRecord& record);

}  // namespace korvane::history
