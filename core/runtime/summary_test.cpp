/*
 * Checks run_summary from end to end on two made-up runs: a busy one with merged, failed and
 * reviewed tasks, and an empty one. run_with_durations builds the state in memory, while the first
 * test writes the two journals into a temporary folder, so an expected number traces back to a
 * field of the state or to a journal line. Changing the fixture means working out the expectations
 * again.
 */
#include "core/runtime/summary.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"
#include "core/support/journal.hpp"

namespace korvane::runtime {
namespace {

using records::TaskStatus;

// One merged task per entry of `seconds`, named t0, t1 and so on, plus a failed task "never"
// without a start, model or instance. Entries must lie between 10 and 59, since each is pasted
// unpadded into a timestamp: 5 would give "00:00:5".
records::RunState run_with_durations(const std::vector<int>& seconds) {
  records::RunState state;
  state.run_id = "run-2026-01-01-0123456789";
  state.scheduler = "fixed";
  state.target_concurrency = 2;
  std::vector<records::TaskSpec> specs;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    specs.push_back({.id = "t" + std::to_string(i), .title = "t", .description = "d"});
  }
  specs.push_back({.id = "never", .title = "t", .description = "d"});
  state.tasks = records::TaskMap::from_plan(records::Plan{.goal = "g", .tasks = specs});
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    auto& task = state.tasks.at("t" + std::to_string(i));
    task.status = TaskStatus::merged;
    // With four durations the attempts add up to 2 + 1 + 1 + 1 = 5, while the histories hold only
    // four rows, so the test can tell starts from rows.
    task.attempts = i == 0 ? 2 : 1;
    task.assigned_model = "coder";
    task.assigned_instance = "coder";
    task.started_at = "2026-01-01T00:00:00+00:00";
    task.ended_at = "2026-01-01T00:00:" + std::to_string(seconds[i]) + "+00:00";
    task.attempt_history.push_back(Json{{"attempt", 1},
                                        {"is_retry", false},
                                        {"tier", nullptr},
                                        {"model", "coder"},
                                        {"instance", "coder"},
                                        {"wall_seconds", seconds[i]},
                                        {"validation_passed", true},
                                        {"outcome", "validation passed"},
                                        {"token_use", nullptr}});
    task.review_attempts = 1;
    task.review_history.push_back(Json{{"approved", i != 0}});
  }
  // t0 failed once, was retried and still merged, so it adds an occurrence and a retry but no
  // terminal task.
  state.tasks.at("t0").failure_counts[records::FailureKind::validation_failure] = 1;
  state.tasks.at("t0").retry_counts_by_type[records::FailureKind::validation_failure] = 1;
  state.tasks.at("never").status = TaskStatus::failed;
  state.tasks.at("never").failure_type = records::FailureKind::dependency_problem;
  return state;
}

TEST(RunSummary, CountsTasksAttemptsReviewsAndTheMediansOfEachKind) {
  files::TemporaryDirectory run_dir;
  for (int running : {0, 2, 4, 2}) {
    journal::append_jsonl(run_dir.path() / "runtime-status.jsonl", Json{{"running", running}, {"ready", 0}, {"target", 2}});
  }
  // The unreadable line must be skipped: counted as a sample of 0, it would pull the average from
  // 8 / 4 = 2.0 down to 8 / 5 = 1.6.
  files::append_line(run_dir.path() / "runtime-status.jsonl", "not json\n");
  journal::append_jsonl(run_dir.path() / "command-security-decisions.jsonl", Json{{"action", "allow"}});
  // One decision that counts twice below, as denied and as blocked.
  journal::append_jsonl(run_dir.path() / "command-security-decisions.jsonl", Json{{"action", "deny"}, {"category", "blocked"}});

  const Json summary = run_summary(run_with_durations({10, 20, 30, 40}), "2026-01-01T00:00:00+00:00", run_dir.path());
  EXPECT_EQ(summary["tasks_total"], 5);
  EXPECT_EQ(summary["tasks_merged"], 4);
  EXPECT_DOUBLE_EQ(summary["pass_rate"].get<double>(), 0.8);
  EXPECT_EQ(summary["worker_starts"], 5);
  EXPECT_EQ(summary["worker_retries"], 1);
  EXPECT_EQ(summary["statuses"]["never"], "failed");

  const Json& coder = summary["instances"]["coder"];
  EXPECT_EQ(coder["tasks_attempted"], 4);
  // Of 10, 20, 30 and 40 the instance row takes the upper middle value, 30, while the model row
  // averages 20 and 30 to 25.
  EXPECT_DOUBLE_EQ(coder["median_duration_seconds"].get<double>(), 30.0) << "the upper median";
  EXPECT_DOUBLE_EQ(summary["models"]["coder"]["median_duration_seconds"].get<double>(), 25.0) << "the true median";
  EXPECT_TRUE(summary["tiers"].empty()) << "attempts without a tier count under no tier";

  // The task "never" was given no instance, so its failure is counted under this name.
  const Json& unknown = summary["instances"]["legacy-unknown"];
  EXPECT_EQ(unknown["tasks_attempted"], 1);
  EXPECT_EQ(unknown["tasks_failed"], 1);
  EXPECT_TRUE(unknown["median_duration_seconds"].is_null());
  EXPECT_EQ(summary["instances_used"], Json::array({"coder", "legacy-unknown"}));
  EXPECT_EQ(summary["models_used"], Json::array({"coder"}));

  EXPECT_EQ(summary["reviews_total"], 4);
  EXPECT_DOUBLE_EQ(summary["review_approval_rate"].get<double>(), 0.75);
  EXPECT_EQ(summary["peak_simultaneous_workers"], 4);
  EXPECT_DOUBLE_EQ(summary["average_simultaneous_workers"].get<double>(), 2.0);
  EXPECT_EQ(summary["command_security"], (Json{{"decisions", 2}, {"allowed", 1}, {"denied", 1}, {"blocked", 1}}));
  EXPECT_EQ(summary["failures"]["validation_failure"],
            (Json{{"occurrences", 1}, {"retries", 1}, {"terminal_tasks", 0}}));
  EXPECT_EQ(summary["failures"]["dependency_problem"]["terminal_tasks"], 1);
  // Sorted keys would put "dependency_problem" before "model_error", so this also fails if Json
  // stops keeping insertion order.
  EXPECT_EQ(summary["failures"].begin().key(), "model_error") << "kinds in declaration order";
}

TEST(RunSummary, ARunWithoutTasksOrJournals) {
  files::TemporaryDirectory run_dir;
  records::RunState state;
  // With no start time passed in, created_at stands in and is copied even though it cannot be
  // parsed; only the derived wall_seconds turns null.
  state.created_at = "not a time";
  const Json summary = run_summary(state, std::nullopt, run_dir.path());
  EXPECT_EQ(summary["started_at"], "not a time");
  EXPECT_TRUE(summary["wall_seconds"].is_null());
  EXPECT_EQ(summary["pass_rate"], 0.0);
  EXPECT_TRUE(summary["review_approval_rate"].is_null());
  EXPECT_EQ(summary["peak_simultaneous_workers"], 0);
  EXPECT_EQ(summary["average_simultaneous_workers"], 0);
}

}  // namespace
}  // namespace korvane::runtime
