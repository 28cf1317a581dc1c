/*
 * Builds the JSON records of failure decisions and enters them on a task. The builders only return
 * a value; their caller passes it to record_failure and appends it to the journals. Each one
 * stamps the current time, so a decision that goes to several places needs one record built once
 * and reused, as a second build could carry another timestamp.
 */
#include "core/runtime/failure_records.hpp"

#include "core/records/run_state.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

// The record is stored as given and not compared with the other arguments, so the caller must pass
// the same kind and reason that it holds.
void record_failure(records::TaskRuntime& task, records::FailureKind kind, const std::string& reason,
                    const Json& record) {
  task.failure_history.push_back(record);
  ++task.failure_counts[kind];
  task.failure_type = kind;
  task.failure_reason = reason;
}

// Flattens the retry decision into the record. The "decision" text and the "retry" flag both come
// from decision.retry and cannot disagree. Escalation is taken from the escalated argument, not
// from decision.escalate_to_strong, which only says what the policy permits.
Json full_failure_record(const std::string& task_id, int attempt, records::FailureKind kind, const std::string& reason,
                         const RetryDecision& decision, bool escalated,
                         const std::optional<std::string>& escalation_reason) {
  return Json{{"timestamp", utc_now()},
              {"task_id", task_id},
              {"attempt", attempt},
              {"type", records::to_string(kind)},
              {"reason", reason},
              {"decision", decision.retry ? "retry" : "fail"},
              {"retry", decision.retry},
              {"retries_used_for_type", decision.retries_used_for_type},
              {"max_retries_for_type", decision.max_retries_for_type},
              {"total_retries_used", decision.total_retries_used},
              {"max_total_retries", decision.max_total_retries},
              {"escalated_to_strong", escalated},
              {"escalation_reason", escalation_reason ? Json(*escalation_reason) : Json(nullptr)},
              {"policy_reason", decision.reason},
              {"artifact_recorded", true}};
}

// No retry was judged here, so the budget fields are absent. A false "retry" does not mean the
// attempt ended: "salvage" says that it went on.
Json salvage_failure_record(const std::string& task_id, int attempt, const std::string& reason) {
  return Json{{"timestamp", utc_now()},
              {"task_id", task_id},
              {"attempt", attempt},
              {"type", records::to_string(records::FailureKind::timeout)},
              {"reason", reason},
              {"decision", "salvage"},
              {"retry", false},
              {"escalated_to_strong", false},
              {"artifact_recorded", true}};
}

// The record has no task_id, so a reader must know the task from where it is kept. decision and
// retry are separate arguments, and the caller has to keep them in agreement.
Json resume_failure_record(int attempt, const std::string& reason, const std::string& decision, bool retry,
                           const std::string& policy_reason, const std::string& source) {
  return Json{{"timestamp", utc_now()},
              {"attempt", attempt},
              {"type", records::to_string(records::FailureKind::infrastructure_error)},
              {"reason", reason},
              {"decision", decision},
              {"retry", retry},
              {"policy_reason", policy_reason},
              {"source", source}};
}

// The type arrives as text and is copied unchanged, whereas the other builders convert a
// FailureKind.
Json user_retry_failure_record(int attempt, const std::string& type, const std::string& reason) {
  return Json{{"timestamp", utc_now()},
              {"attempt", attempt},
              {"type", type},
              {"reason", reason},
              {"decision", "retry"},
              {"retry", true},
              {"policy_reason", "the user asked for another attempt"},
              {"source", "user_retry"}};
}

}  // namespace korvane::runtime
