// Repairing a stored run before a new orchestrator takes it: attempts that
// were in flight when the core stopped become bounded infrastructure
// retries, retries that were scheduled but not started are given back, and,
// on the user's request, terminally failed tasks get a fresh budget.

#include <system_error>

#include "core/records/status.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/runtime/failure_records.hpp"
#include "core/runtime/failures.hpp"
#include "core/runtime/run_folder.hpp"
#include "core/runtime/run_lock.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
using records::FailureKind;
using records::TaskRuntime;
using records::TaskStatus;

namespace {

constexpr const char* kInterrupted = "Korvane process stopped while the task attempt was active";
constexpr const char* kConflictInterrupted = "merge conflict was detected before the Korvane process stopped";

// Chooses the limits that decide_retry works with. A run keeps the policy stored in its own
// manifest; without a folder, or when reading or loading it throws, the defaults apply, so a
// damaged manifest cannot stop a resume.
std::pair<FailurePolicies, int> run_policy(const std::optional<fs::path>& run_folder) {
  if (!run_folder) return {default_failure_policies(), DEFAULT_MAX_TOTAL_RETRIES};
  try {
    const Json manifest = read_manifest(*run_folder);
    const Json* policy = json::member(manifest, "retry_policy");
    return load_retry_policy(policy ? *policy : Json());
  } catch (const std::exception&) {
    return {default_failure_policies(), DEFAULT_MAX_TOTAL_RETRIES};
  }
}

bool was_active(TaskStatus status) {
  return status == TaskStatus::running || status == TaskStatus::validating || status == TaskStatus::reviewing;
}

// Other conflict statuses do not count: a conflict marked "ready" already has a prepared
// resolution, and the resets guarded by this test must leave it alone.
bool conflict_detected(const TaskRuntime& task) {
  return task.merge_conflict && task.merge_conflict->status == "detected";
}

// An attempt in flight when the core stopped: one bounded infrastructure
// retry when the policy still allows it.
void recover_interrupted(TaskRuntime& task, const std::pair<FailurePolicies, int>& policy) {
  const bool conflict = conflict_detected(task);
  const std::string reason = conflict ? kConflictInterrupted : kInterrupted;
  const FailureKind kind = FailureKind::infrastructure_error;
  // The counts passed in exclude this interruption. With one infrastructure retry allowed, a count
  // of 0 is approved as "retry 1/1"; the next interruption arrives with 1 and is refused as
  // "exhausted (1/1)".
  const RetryDecision decision =
      decide_retry(kind, task.retry_counts_by_type.get(kind), task.retry_count, policy.first, policy.second);
  const std::string decided = decision.retry ? "retry" : (conflict ? "manual_resolution" : "fail");
  // Runs for both outcomes and before the counters move, so the history also holds the
  // interruption that ended the task.
  record_failure(task, kind, reason,
                 resume_failure_record(task.attempts, reason, decided, decision.retry, decision.reason,
                                       conflict ? "resume_merge_conflict" : "resume"));
  task.failure = failure_text(kind, reason, decision.reason);
  if (decision.retry) {
    // The total and the per-kind count rise together, because decide_retry checks both limits on
    // the next interruption.
    ++task.retry_count;
    ++task.retry_counts_by_type[kind];
    task.pending_retry_context =
        conflict ? "A merge conflict was detected before interruption. Resume approved the single clean-worktree retry (" +
                       decision.reason + ")."
                 : "Infrastructure error: " + text::full_stop(reason) + " Resume approved one bounded retry (" +
                       decision.reason +
                       "). Recreate the work cleanly.";
    // A retry begins in a clean worktree, so the old conflict no longer applies. The refused path
    // below keeps it, since the manual resolution is prepared from it.
    if (conflict) task.merge_conflict.reset();
    task.retry_exhausted = false;
    // Pending rather than ready: refresh_readiness, called at the end of prepare_resume, promotes
    // the task if its dependencies allow. The attempt number stays, as the next admission raises
    // it.
    task.status = TaskStatus::pending;
    return;
  }
  task.retry_exhausted = true;
  if (conflict) {
    *task.failure += " A safe manual resolution worktree will be prepared on resume.";
    task.status = TaskStatus::needs_manual_resolution;
  } else {
    task.status = TaskStatus::failed;
  }
}

}  // namespace

// Repairs the state in place and returns the same reference; it does not save it.
records::RunState& prepare_resume(records::RunState& state, const std::optional<fs::path>& run_folder,
                                 bool retry_failed) {
  // A run another core still drives must not be repaired under its feet.
  std::error_code error;
  if (run_folder && fs::is_directory(*run_folder, error)) RunLock::check_free(*run_folder);
  const auto policy = run_policy(run_folder);
  for (auto& [id, task] : state.tasks) {
    if (task.status == TaskStatus::retrying) {
      // Scheduling the retry had already raised the attempt number. Going from 2 back to 1 lets
      // the next admission use 2 again; retry_count and the retry context stay, so the task
      // neither loses nor gains budget.
      task.attempts = std::max(0, task.attempts - 1);
      task.retry_pending = false;
      if (conflict_detected(task)) task.merge_conflict.reset();
      task.status = TaskStatus::pending;
      task.failure = "Recovered before the scheduled retry started; retry budget preserved.";
    } else if (was_active(task.status)) {
      recover_interrupted(task, policy);
    } else if (task.status == TaskStatus::ready) {
      // Readiness is worked out afresh below instead of being trusted from the stored run.
      task.status = TaskStatus::pending;
    }
  }
  // Comes after the loop so that a task whose budget ran out just now is reopened in the same
  // call.
  if (retry_failed) reopen_exhausted(state);
  state.refresh_readiness();
  return state;
}

// Resets the retry budget but not the attempt number or the failure history, so new attempts
// continue the old numbering. Returns how many tasks were reopened.
int reopen_exhausted(records::RunState& state) {
  int reopened = 0;
  for (auto& [id, task] : state.tasks) {
    if (!records::in(records::StatusGroup::unfinished, task.status)) continue;
    const std::string type = task.failure_type ? std::string(records::to_string(*task.failure_type)) : "unclassified";
    const std::string reason = task.failure_reason.value_or(task.failure.value_or("task ended without merging"));
    task.failure_history.push_back(user_retry_failure_record(task.attempts, type, reason));
    // An empty text counts as missing here, so the next attempt is told "unknown" rather than
    // nothing.
    const std::string previous =
        task.failure_reason && !task.failure_reason->empty()
            ? *task.failure_reason
            : (task.failure && !task.failure->empty() ? *task.failure : std::string("unknown"));
    task.status = TaskStatus::pending;
    task.retry_exhausted = false;
    task.retry_pending = false;
    task.retry_count = 0;
    task.retry_counts_by_type = {};
    task.pending_retry_context =
        "A previous attempt ended without merging and you asked to try again. What failed before: " +
        text::full_stop(previous) + " Start from the current integration branch and address that directly.";
    // Cleared only now, because the history record and the retry context above are built from
    // these fields.
    task.failure.reset();
    task.failure_type.reset();
    task.failure_reason.reset();
    if (conflict_detected(task)) task.merge_conflict.reset();
    ++reopened;
  }
  state.refresh_readiness();
  return reopened;
}

}  // namespace korvane::runtime
