/*
 * Checks how prepare_resume turns a stored run into one that can go on, using states built in
 * memory and edited by hand to look like a core that stopped midway. Several tests call it twice
 * on the same state, because the retry counts left by the first call decide the second. The
 * expected statuses are those after the final readiness refresh, so a repaired task without
 * dependencies shows as ready, not pending. Full message texts are compared, which ties these
 * tests to the wording in the resume code and in the retry decisions.
 */
#include <gtest/gtest.h>

#include "core/runtime/orchestrator.hpp"
#include "core/runtime/failures.hpp"
#include "core/support/files.hpp"

namespace korvane::runtime {
namespace {

using records::FailureKind;
using records::TaskStatus;

// Title and description are fillers; the tests depend on the id and the dependencies alone.
records::TaskSpec spec(std::string id, std::vector<std::string> deps = {}) {
  return records::TaskSpec{.id = std::move(id), .title = "title", .description = "description", .depends_on = deps};
}

// Builds the tasks through from_plan, as create_run does. Tests hold references into state.tasks,
// so the state must outlive them.
records::RunState run_of(std::vector<records::TaskSpec> specs) {
  records::RunState state;
  state.run_id = "run-2026-01-01-0123456789";
  state.tasks = records::TaskMap::from_plan(records::Plan{.goal = "goal", .tasks = std::move(specs)});
  return state;
}

// Walks one task through both sides of the limit: the first interruption is retried, the second
// fails it.
TEST(PrepareResume, AnInterruptedAttemptGetsOneInfrastructureRetryThenFails) {
  auto state = run_of({spec("api")});
  auto& task = state.tasks.at("api");
  task.status = TaskStatus::reviewing;
  task.attempts = 1;

  // Without a run folder there is no lock to check and the default policies apply: one
  // infrastructure retry, three retries in total.
  prepare_resume(state);
  EXPECT_EQ(task.status, TaskStatus::ready);
  EXPECT_EQ(task.attempts, 1) << "the next admission starts the new attempt number";
  EXPECT_EQ(task.retry_count, 1);
  EXPECT_EQ(task.retry_counts_by_type.get(FailureKind::infrastructure_error), 1);
  EXPECT_EQ(task.failure_counts.get(FailureKind::infrastructure_error), 1);
  ASSERT_TRUE(task.pending_retry_context);
  EXPECT_EQ(*task.pending_retry_context,
            "Infrastructure error: Korvane process stopped while the task attempt was active. Resume approved one "
            "bounded retry (retry 1/1 allowed for infrastructure_error; total retry 1/3). Recreate the work cleanly.");
  ASSERT_EQ(task.failure_history.size(), 1u);
  EXPECT_EQ(task.failure_history[0]["source"], "resume");
  EXPECT_EQ(task.failure_history[0]["decision"], "retry");
  EXPECT_FALSE(task.failure_history[0].contains("artifact_recorded"));

  // Plays the admission of the approved retry. The counters are left as the first call set them,
  // so the infrastructure budget is already spent at 1 of 1 while the total stands at 1 of 3: the
  // per-kind limit is what refuses.
  task.status = TaskStatus::running;
  task.attempts = 2;
  prepare_resume(state);
  EXPECT_EQ(task.status, TaskStatus::failed);
  EXPECT_TRUE(task.retry_exhausted);
  EXPECT_FALSE(task.ended_at);
  EXPECT_EQ(*task.failure,
            "Infrastructure error: Korvane process stopped while the task attempt was active. infrastructure_error "
            "retry budget exhausted (1/1).");
  EXPECT_EQ(task.failure_history[1]["decision"], "fail");
}

// A retry that was scheduled but never started must cost nothing: the attempt number steps back
// from 2 to 1, while the count of 1 and the context survive for the next admission.
TEST(PrepareResume, AScheduledRetryIsGivenBackWithItsContextAndBudget) {
  auto state = run_of({spec("api")});
  auto& task = state.tasks.at("api");
  task.status = TaskStatus::retrying;
  task.attempts = 2;
  task.retry_pending = true;
  task.retry_count = 1;
  task.pending_retry_context = "Validation failure on attempt 1: ...";

  prepare_resume(state);
  EXPECT_EQ(task.status, TaskStatus::ready);
  EXPECT_EQ(task.attempts, 1);
  EXPECT_FALSE(task.retry_pending);
  EXPECT_EQ(task.retry_count, 1);
  EXPECT_EQ(task.pending_retry_context, "Validation failure on attempt 1: ...");
  EXPECT_EQ(task.failure, "Recovered before the scheduled retry started; retry budget preserved.");
}

// A detected conflict spends the same infrastructure budget as a plain interruption, but its
// refusal leads to a person instead of to failure.
TEST(PrepareResume, ACaughtMergeConflictRetriesOnceThenGoesToManualResolution) {
  auto state = run_of({spec("api")});
  auto& task = state.tasks.at("api");
  const records::MergeConflictState detected{.status = "detected"};
  task.status = TaskStatus::reviewing;
  task.attempts = 1;
  task.merge_conflict = detected;

  prepare_resume(state);
  EXPECT_EQ(task.status, TaskStatus::ready);
  EXPECT_FALSE(task.merge_conflict);
  EXPECT_EQ(task.failure_history[0]["source"], "resume_merge_conflict");
  EXPECT_EQ(*task.pending_retry_context,
            "A merge conflict was detected before interruption. Resume approved the single clean-worktree retry "
            "(retry 1/1 allowed for infrastructure_error; total retry 1/3).");

  // The first call dropped the conflict, so it is put back to imitate the retry running into
  // another one. The attempt number is left at 1, which does not matter: the decision rests on the
  // retry counts.
  task.status = TaskStatus::reviewing;
  task.merge_conflict = detected;
  prepare_resume(state);
  EXPECT_EQ(task.status, TaskStatus::needs_manual_resolution);
  EXPECT_TRUE(task.merge_conflict) << "the start of the run prepares the resolution from it";
  EXPECT_EQ(task.failure_history[1]["decision"], "manual_resolution");
  EXPECT_EQ(*task.failure,
            "Infrastructure error: merge conflict was detected before the Korvane process stopped. "
            "infrastructure_error retry budget exhausted (1/1). A safe manual resolution worktree will be prepared "
            "on resume.");
}

// Three tasks cover the cases: "a" failed, "b" depends on it, and "c" waits for manual resolution
// with no recorded failure.
TEST(PrepareResume, FailedTasksStayUnlessTheUserAsksForAnotherTry) {
  auto state = run_of({spec("a"), spec("b", {"a"}), spec("c")});
  auto& a = state.tasks.at("a");
  a.status = TaskStatus::failed;
  a.attempts = 2;
  a.retry_count = 2;
  a.retry_counts_by_type[FailureKind::validation_failure] = 1;
  a.failure_type = FailureKind::validation_failure;
  a.failure_reason = "validator exited 1";
  a.failure = "Validation failure: validator exited 1. validation_failure retry budget exhausted (1/1).";
  auto& c = state.tasks.at("c");
  c.status = TaskStatus::needs_manual_resolution;
  // "ready" instead of "detected", so the reopening must not drop this conflict.
  c.merge_conflict = records::MergeConflictState{.status = "ready"};
  // Lets the failure of "a" reach "b", which has to be blocked before its release can be tested.
  state.refresh_readiness();
  ASSERT_EQ(state.tasks.at("b").status, TaskStatus::blocked);

  // Without the flag none of the three statuses matches a repair branch, and the refresh leaves
  // "b" blocked.
  prepare_resume(state);
  EXPECT_EQ(a.status, TaskStatus::failed);
  EXPECT_EQ(state.tasks.at("b").status, TaskStatus::blocked);
  EXPECT_EQ(c.status, TaskStatus::needs_manual_resolution);

  prepare_resume(state, std::nullopt, /*retry_failed=*/true);
  EXPECT_EQ(a.status, TaskStatus::ready);
  EXPECT_EQ(a.retry_count, 0);
  EXPECT_TRUE(a.retry_counts_by_type.empty());
  EXPECT_EQ(a.failure_counts.get(FailureKind::validation_failure), 0) << "occurrences were never counted here";
  EXPECT_FALSE(a.failure);
  // The numbering goes on, so the next attempt of "a" will be its third even though its budget
  // starts again from zero.
  EXPECT_EQ(a.attempts, 2);
  EXPECT_EQ(*a.pending_retry_context,
            "A previous attempt ended without merging and you asked to try again. What failed before: validator "
            "exited 1. Start from the current integration branch and address that directly.");
  EXPECT_EQ(a.failure_history.back()["source"], "user_retry");
  EXPECT_EQ(a.failure_history.back()["type"], "validation_failure");
  EXPECT_EQ(state.tasks.at("b").status, TaskStatus::pending) << "a dependant waits for the reopened task again";
  EXPECT_EQ(c.status, TaskStatus::ready);
  EXPECT_TRUE(c.merge_conflict) << "a prepared resolution is kept";
  // "c" has neither a failure type nor a text, so its history record gets the fallback words.
  EXPECT_EQ(c.failure_history.back()["type"], "unclassified");
  EXPECT_EQ(c.failure_history.back()["reason"], "task ended without merging");
}

// Covers both ways a manifest can decide: a stricter policy is obeyed, and an unreadable one gives
// way to the defaults.
TEST(PrepareResume, TheRunsOwnRetryPolicyDecides) {
  files::TemporaryDirectory folder;
  Json strict = retry_policy_document();
  // Starts from the document that create_run stores and sets each category's limit to 0, so even a
  // first interruption is refused, as "0/0".
  for (auto& [kind, category] : strict["categories"].items()) category["max_retries"] = 0;
  files::write_text(folder.path() / "manifest.json", json::document(Json{{"retry_policy", strict}}, true));
  auto state = run_of({spec("api")});
  state.tasks.at("api").status = TaskStatus::running;
  state.tasks.at("api").attempts = 1;

  prepare_resume(state, folder.path());
  EXPECT_EQ(state.tasks.at("api").status, TaskStatus::failed);
  EXPECT_EQ(state.tasks.at("api").failure_history[0]["policy_reason"],
            "infrastructure_error retry budget exhausted (0/0)");

  // An unreadable manifest falls back to the defaults.
  files::write_text(folder.path() / "manifest.json", "not json");
  // The refused retry above raised no counter. Under the defaults the task therefore still has its
  // one infrastructure retry, and the same interruption is now approved.
  state.tasks.at("api").status = TaskStatus::running;
  prepare_resume(state, folder.path());
  EXPECT_EQ(state.tasks.at("api").status, TaskStatus::ready);
}

}  // namespace
}  // namespace korvane::runtime
