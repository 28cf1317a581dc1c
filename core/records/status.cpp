#include "core/records/status.hpp"

#include "core/records/word_table.hpp"

namespace korvane::records {
namespace {

constexpr WordTable<TaskStatus, 10> kStatusNames = {{
    {TaskStatus::pending, "pending"},
    {TaskStatus::ready, "ready"},
    {TaskStatus::running, "running"},
    {TaskStatus::validating, "validating"},
    {TaskStatus::reviewing, "reviewing"},
    {TaskStatus::merged, "merged"},
    {TaskStatus::failed, "failed"},
    {TaskStatus::retrying, "retrying"},
    {TaskStatus::needs_manual_resolution, "needs_manual_resolution"},
    {TaskStatus::blocked, "blocked"},
}};

constexpr WordTable<FailureKind, 6> kKindNames = {{
    {FailureKind::model_error, "model_error"},
    {FailureKind::review_rejection, "review_rejection"},
    {FailureKind::timeout, "timeout"},
    {FailureKind::validation_failure, "validation_failure"},
    {FailureKind::dependency_problem, "dependency_problem"},
    {FailureKind::infrastructure_error, "infrastructure_error"},
}};

}  // namespace

std::string_view to_string(TaskStatus status) { return word_of(kStatusNames, status); }
std::string_view to_string(FailureKind kind) { return word_of(kKindNames, kind); }
std::optional<TaskStatus> task_status_from(std::string_view value) { return value_of(kStatusNames, value); }
std::optional<FailureKind> failure_kind_from(std::string_view value) { return value_of(kKindNames, value); }

}  // namespace korvane::records
