// The squash commit's message over a run's merged tasks.
#include "core/services/run_epilogue.hpp"

#include <gtest/gtest.h>

namespace korvane::services {
namespace {

records::RunState merged_run(const std::vector<std::optional<int>>& files_changed) {
  records::RunState state;
  state.run_id = "20240101-000000-abcd";
  state.goal = "Add a greeting";
  int i = 0;
  for (const auto& files : files_changed) {
    records::TaskRuntime task;
    task.spec.id = "t" + std::to_string(i++);
    task.status = records::TaskStatus::merged;
    task.files_changed = files;
    state.tasks.insert(task.spec.id, task);
  }
  return state;
}

TEST(SquashCommitMessage, CountsAnEmptyChangeApartFromTheWorkDone) {
  const std::string head = "korvane: Add a greeting\n\nRun: 20240101-000000-abcd\nTasks: ";
  const std::vector<std::pair<std::vector<std::optional<int>>, std::string>> cases = {
      {{2, 1}, "2 completed"},
      {{3, 0}, "1 completed, 1 without changes"},
      {{0, 0}, "0 completed, 2 without changes"},
      // A run recorded before the count was kept: its tasks did their work.
      {{std::nullopt, 0}, "1 completed, 1 without changes"},
  };
  for (const auto& [files, tasks] : cases) {
    EXPECT_EQ(squash_commit_message(merged_run(files)), head + tasks) << tasks;
  }
}

}  // namespace
}  // namespace korvane::services
