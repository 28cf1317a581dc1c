#include "core/records/status.hpp"

namespace korvane::records {
namespace {

constexpr std::array<std::pair<TaskStatus, std::string_view>, 10> kStatusNames = {{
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

constexpr std::array<std::pair<FailureKind, std::string_view>, 6> kKindNames = {{
    {FailureKind::model_error, "model_error"},
    {FailureKind::review_rejection, "review_rejection"},
    {FailureKind::timeout, "timeout"},
    {FailureKind::validation_failure, "validation_failure"},
    {FailureKind::dependency_problem, "dependency_problem"},
    {FailureKind::infrastructure_error, "infrastructure_error"},
}};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [entry, name] : names) {
    if (entry == value) return name;
  }
  return {};
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view text) {
  for (const auto& [entry, name] : names) {
    if (name == text) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(TaskStatus status) { return name_of(kStatusNames, status); }
std::string_view to_string(FailureKind kind) { return name_of(kKindNames, kind); }
std::optional<TaskStatus> task_status_from(std::string_view value) { return value_of(kStatusNames, value); }
std::optional<FailureKind> failure_kind_from(std::string_view value) { return value_of(kKindNames, value); }

}  // namespace korvane::records
