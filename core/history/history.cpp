/*
 * Turns the files a run leaves in its folder into rows for a list of runs. list_runs walks each
 * project's runs folder, loads the stored state, passes it through as_it_stands and derives the
 * status, duration and counts from the result. That order matters: judged on the raw state, a run
 * whose orchestrator is gone would still read as RUNNING. The adjusted state is not saved. Each
 * row carries its run_dir, which delete_run_metadata later uses to find the files to remove.
 */
#include "core/history/history.hpp"

#include <algorithm>
#include <array>

#include "core/layout/layout.hpp"
#include "core/records/status.hpp"
#include "core/runtime/run_lock.hpp"
#include "core/runtime/state.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/time.hpp"

namespace korvane::history {
namespace {

namespace fs = std::filesystem;
using records::TaskStatus;

double seconds_between(SystemTime start, SystemTime end) {
  return std::chrono::duration<double>(end - start).count();
}

// For task stamps, where a malformed value is an error: the exception reaches list_runs, which
// then leaves the whole run out. Stamps from the summary go through parse_timestamp directly, so a
// bad one there only moves duration on to its next source.
SystemTime parsed(const std::string& text) {
  const auto value = parse_timestamp(text);
  if (!value) throw ValidationError("Invalid time stamp: " + text);
  return *value;
}

// Tries the sources in turn: the summary's wall_seconds, the summary's start and finish, the span
// of the task stamps, the summed task times, and last the summary's finish measured from the run's
// creation. Gives nullopt when none of them is usable.
std::optional<double> duration(const fs::path& run_dir, const records::RunState& state) {
  std::optional<Json> summary;
  if (auto content = files::read_text_if_exists(run_dir / "summary.json")) {
    summary = json::try_parse(*content);
    // Valid JSON of another kind, such as an array, counts as no summary, because the lookups
    // below ask for named members.
    if (summary && !summary->is_object()) summary.reset();
  }
  if (summary) {
    if (auto wall = json::get_number(*summary, "wall_seconds")) return wall;
    const auto finished = json::get_string(*summary, "finished_at");
    const auto started = json::get_string(*summary, "started_at");
    if (finished && started) {
      const auto end = parse_timestamp(*finished), begin = parse_timestamp(*started);
      // A finish before the start, as after a clock was set back, gives 0 rather than a negative
      // duration.
      if (end && begin) return std::max(0.0, seconds_between(*begin, *end));
    }
  }
  double task_total = 0;
  std::optional<SystemTime> earliest, latest;
  for (const auto& [id, task] : state.tasks) {
    // Missing, zero and negative times add nothing, so a total above 0 means that at least one
    // task reported real time.
    if (task.wall_seconds && *task.wall_seconds > 0) task_total += *task.wall_seconds;
    if (task.started_at) {
      const SystemTime start = parsed(*task.started_at);
      if (!earliest || start < *earliest) earliest = start;
    }
    if (task.ended_at) {
      const SystemTime end = parsed(*task.ended_at);
      if (!latest || end > *latest) latest = end;
    }
  }
  // Equal stamps pass and give a span of 0; an end before the earliest start falls through to the
  // summed task times.
  if (earliest && latest && !(*latest < *earliest)) {
    const double span = seconds_between(*earliest, *latest);
    // With 100 s of task time, a span of 1,000 s exceeds 300 and yields 100, while a span of 250 s
    // is returned as it is. Beyond the limit, over two thirds of the span is time the tasks do not
    // account for. Without task times the span stands, however long.
    return task_total > 0 && span > 3 * task_total ? task_total : span;
  }
  if (task_total > 0) return task_total;
  if (summary) {
    if (auto finished = json::get_string(*summary, "finished_at")) {
      const auto end = parse_timestamp(*finished), begin = parse_timestamp(state.created_at);
      if (end && begin) return std::max(0.0, seconds_between(*begin, *end));
    }
  }
  return std::nullopt;
}

bool is_in_flight(TaskStatus status) { return records::in(records::StatusGroup::active, status); }

constexpr const char* kInterrupted =
    "Interrupted: Korvane stopped while this attempt ran. Resume the run to take it up again.";

}  // namespace

Json RunRecord::to_json() const {
  return Json{{"run_id", run_id},
              {"repository", repository.string()},
              {"goal", goal},
              {"scheduler", scheduler},
              {"status", status},
              {"created_at", created_at},
              {"duration_seconds", duration_seconds ? Json(*duration_seconds) : Json(nullptr)},
              {"merged", merged},
              {"tasks", tasks},
              {"resumable", resumable},
              {"run_dir", run_dir.string()}};
}

records::RunState as_it_stands(records::RunState state, const fs::path& run_dir) {
  bool in_flight = false;
  for (const auto& [id, task] : state.tasks) in_flight = in_flight || is_in_flight(task.status);
  // The lock is asked about only when some task is in flight; otherwise there is nothing to
  // adjust, whoever holds it.
  if (!in_flight || runtime::RunLock::held(run_dir)) return state;
  for (auto& [id, task] : state.tasks) {
    if (!is_in_flight(task.status)) continue;
    task.status = TaskStatus::pending;
    // Only the status, the attempt's start and the activity change. started_at, ended_at and
    // wall_seconds stay, so duration gives the same result before and after the adjustment.
    task.attempt_started_at.reset();
    task.activity = kInterrupted;
  }
  return state;
}

std::string run_status(const records::RunState& state) {
  // A run without tasks must not count as all merged, hence the check for an empty map;
  // is_resumable also answers false for it.
  bool all_merged = !state.tasks.empty(), active = false, failed = false;
  for (const auto& [id, task] : state.tasks) {
    all_merged = all_merged && task.status == TaskStatus::merged;
    active = active || is_in_flight(task.status);
    failed = failed || records::in(records::StatusGroup::failed, task.status);
  }
  if (all_merged) return "COMPLETED";
  // The order of these checks decides mixed runs: one failed and one running task read RUNNING,
  // and FAILED shows only once nothing is active.
  if (active) return "RUNNING";
  if (failed) return "FAILED";
  return state.complete() ? "PARTIAL" : "RESUMABLE";
}

bool is_resumable(const records::RunState& state) {
  return !std::all_of(state.tasks.begin(), state.tasks.end(),
                      [](const auto& entry) { return entry.second.status == TaskStatus::merged; });
}

std::vector<RunRecord> list_runs(const std::vector<fs::path>& projects) {
  std::vector<RunRecord> records;
  for (const fs::path& project : projects) {
    const fs::path runs = layout::runs_folder(project);
    std::error_code error;
    // Passing an error code makes a project without a runs folder a skipped entry instead of an
    // exception that would end the whole listing.
    if (!fs::is_directory(runs, error)) continue;
    for (const auto& entry : fs::directory_iterator(runs, error)) {
      // Folders without a state.json, such as a saved plan, are no runs.
      if (!fs::is_regular_file(entry.path() / "state.json", error)) continue;
      try {
        const records::RunState state = as_it_stands(runtime::StateStore(entry.path()).load(), entry.path());
        RunRecord record;
        record.duration_seconds = duration(entry.path(), state);
        record.run_id = state.run_id;
        record.repository = state.repository;
        record.goal = state.goal;
        record.scheduler = state.scheduler;
        record.status = run_status(state);
        record.created_at = state.created_at;
        record.tasks = static_cast<int>(state.tasks.size());
        record.merged = static_cast<int>(std::count_if(state.tasks.begin(), state.tasks.end(), [](const auto& t) {
          return t.second.status == TaskStatus::merged;
        }));
        record.resumable = is_resumable(state);
        record.run_dir = entry.path();
        records.push_back(std::move(record));
      } catch (const std::exception&) {
        // An unreadable or invalid run is left out of the list.
      }
    }
  }
  // Stamps are compared as text, which follows time as long as they share one format and offset.
  // Equal stamps keep the order in which the folders were read.
  std::stable_sort(records.begin(), records.end(),
                   [](const RunRecord& a, const RunRecord& b) { return a.created_at > b.created_at; });
  return records;
}

void delete_run_metadata(const RunRecord& record) {
  // state.json comes near the end: should an earlier removal throw, list_runs still finds the run,
  // and the deletion can be repeated.
  static constexpr std::array<const char*, 12> kMetadata = {
      "plan.json",          "events.jsonl",          "manifest.json",         "telemetry.jsonl",
      "runtime-status.jsonl", "failure-decisions.jsonl", "routing-decisions.jsonl", "controller-decisions.jsonl",
      "command-security-decisions.jsonl", "fleet-controller-decisions.jsonl", "state.json", "summary.json"};
  for (const char* name : kMetadata) {
    const fs::path path = record.run_dir / name;
    std::error_code error;
    // symlink_status looks at the entry itself, so a symbolic link with one of these names is left
    // in place, as is a missing file.
    if (!fs::is_regular_file(fs::symlink_status(path, error))) continue;
    files::remove_file(path);
  }
}

}  // namespace korvane::history
