#pragma once
// The steps of one task's attempt: the coding agent (with the salvage of a
// timed-out attempt that left changes), validation, review and the merge.
// Each step writes what it learns into the task record as it goes and
// returns the failure for the run's retry policy to judge, or nothing when
// the attempt goes on. A step sees only what it uses: the attempt, the
// run's records and its own collaborators. The loop that chains the steps
// and judges their failures is Orchestrator::Impl::execute (attempt.cpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/reviewer_routing.hpp"
#include "core/git/checkout.hpp"
#include "core/git/worktrees.hpp"
#include "core/records/events.hpp"
#include "core/records/run_state.hpp"
#include "core/reviewer/opencode.hpp"
#include "core/support/async.hpp"
#include "core/support/json_fwd.hpp"
#include "core/workers/opencode.hpp"

namespace korvane::runtime {

using records::JournalEvent;

// The run's records as the steps write them.
class RunRecorder {
 public:
  // state.json
  virtual void save() = 0;
  // events.jsonl
  virtual void emit(JournalEvent event, Json data) = 0;
  // A journal of the run folder, by file name.
  virtual std::filesystem::path journal(std::string_view name) const = 0;

 protected:
  ~RunRecorder() = default;
};

// One attempt of a task, as every step sees it.
struct Attempt {
  records::TaskRuntime& task;
  std::filesystem::path worktree;
  std::string branch;
  std::filesystem::path folder;  // the attempt's records
  double agent_seconds = 0.0;    // the agent's wall time, once it has run
  // The worktree's git folders and the sandbox everything of the attempt
  // runs in; set before the first step.
  const git::Checkout* checkout = nullptr;
};

// What a step found wrong: the failure the retry policy judges.
struct StepFailure {
  records::FailureKind kind;
  std::string detail;
  double wall_seconds = 0.0;
  records::TaskStatus terminal = records::TaskStatus::failed;
  // A merge conflict's files: without a retry, they are left to the user.
  std::optional<std::vector<std::string>> conflicting_files;
  // Why no other attempt of the agent can cure the failure; when set, the
  // failure ends the task at once and spends no retry.
  std::optional<std::string> no_retry;
};
using StepOutcome = std::optional<StepFailure>;

// What the agent is told besides its task.
struct AgentBrief {
  std::string goal;
  std::vector<std::string> dependencies;  // what each dependency did
  std::vector<std::string> plan_context;  // every task with its status
  std::optional<std::string> retry_text;
  workers::OpenCodeWorker::ProgressCallback progress;
  int timeout_seconds = 0;  // the agent's time limit, for the salvage event
};

// Runs the agent in the worktree. A launch failure is an infrastructure
// error, a non-zero exit a failure of its classified kind; a time-out that
// left changes is recorded as salvaged and goes on to validation.
Task<StepOutcome> run_agent(RunRecorder& run, workers::OpenCodeWorker& agent, AgentBrief brief, Attempt& attempt);

// Runs the project's validator, bounded by the agent's own time limit
// (`timeout_seconds`): a hung test suite fails the attempt as a time-out. A
// validator that cannot run at all fails it without a retry: the agent
// cannot change that.
Task<StepOutcome> validate(RunRecorder& run, const config::ProjectConfig& project, int timeout_seconds,
                           Attempt& attempt);

// Stages the changes and has `judge` review them against the task. A
// reviewer that fails with a value error is a model error, other failures
// an infrastructure error; a rejection is a review rejection.
struct ReviewSetup {
  fleet::ReviewerDecision route;
  std::string reviewer_model;
  std::string goal;
};
Task<StepOutcome> review(RunRecorder& run, reviewer::OpenCodeReviewer& judge, ReviewSetup setup, Attempt& attempt);

// Commits the changes and merges the task branch into the integration
// worktree under the run's merge lock. A merged task's worktree is removed;
// a conflict is recorded on the task and fails with the conflicting files.
struct MergeTarget {
  async::AsyncMutex& lock;
  const git::Checkout& integration;
  std::string integration_branch;
  git::WorktreeManager& worktrees;
};
Task<StepOutcome> merge(RunRecorder& run, MergeTarget target, Attempt& attempt);

// One entry of the task's attempt_history.
void record_attempt(records::TaskRuntime& task, double wall_seconds, bool validation_passed,
                    const std::string& outcome);

}  // namespace korvane::runtime
