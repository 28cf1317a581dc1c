#pragma once
// The forms of a FailureRecord: one failure decision as it goes into a
// task's failure_history and the failure-decisions.jsonl journals.

#include <optional>
#include <string>

#include "core/records/status.hpp"
#include "core/runtime/failures.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::records {
struct TaskRuntime;
}

namespace korvane::runtime {

// Records one failure of `task`: counts `kind` among its failures, keeps
// `kind` and `reason` as its last failure's and appends `record` (one of the
// forms below) to its failure_history, so that the count and the history
// never part.
void record_failure(records::TaskRuntime& task, records::FailureKind kind, const std::string& reason,
                    const Json& record);

// An attempt's failure judged by the retry policy.
Json full_failure_record(const std::string& task_id, int attempt, records::FailureKind kind, const std::string& reason,
                         const RetryDecision& decision, bool escalated,
                         const std::optional<std::string>& escalation_reason);
// A timed-out attempt whose changes go on to validation.
Json salvage_failure_record(const std::string& task_id, int attempt, const std::string& reason);
// An attempt that was in flight when the core stopped; `decision` is
// "retry", "fail" or "manual_resolution", `source` "resume" or
// "resume_merge_conflict".
Json resume_failure_record(int attempt, const std::string& reason, const std::string& decision, bool retry,
                           const std::string& policy_reason, const std::string& source);
// A terminally failed task the user asked to try again.
Json user_retry_failure_record(int attempt, const std::string& type, const std::string& reason);

}  // namespace korvane::runtime
