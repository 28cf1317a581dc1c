#pragma once
// What a killed core leaves working. Agents, validators and git commands of
// a run each lead a process group of their own; while the run is live their
// groups are recorded in "<run folder>/processes.json", so that the next
// start of the run can stop whatever of them outlived the core before it
// starts new attempts. Processes are told apart by their process-table
// facts (group, start time, boot), never by name.

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace korvane::runtime {

// One recorded process group: its id and the start time (clock ticks since
// boot) of the process that leads it.
struct RecordedGroup {
  int pgid = 0;
  unsigned long long start_ticks = 0;
  auto operator<=>(const RecordedGroup&) const = default;
};

class ProcessLedger {
 public:
  // `worktree_root` is the run's worktree folder: a direct child of the core
  // that works inside it belongs to this run.
  ProcessLedger(std::filesystem::path run_dir, std::filesystem::path worktree_root);

  // Adds the core's direct children that lead their own group and work
  // inside the run's worktree folder, drops groups whose leader is gone, and
  // rewrites the record when the set changed.
  void sample();
  // Removes the record; called when none of the run's children is left.
  void clear();

  const std::set<RecordedGroup>& groups() const { return groups_; }

 private:
  void write() const;

  std::filesystem::path path_;
  std::string worktree_root_;
  std::set<RecordedGroup> groups_;
};

// Stops every process of a group recorded for `run_dir` by an earlier core
// of this boot that is verifiably still that group's (same leader start
// time, or started no earlier than the leader when the leader is gone),
// waits until they are gone and removes the record. Never signals the
// caller's own group. Returns the number of processes it stopped.
int stop_leftover_processes(const std::filesystem::path& run_dir);

}  // namespace korvane::runtime
