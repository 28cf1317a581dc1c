#include "core/records/status.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "core/records/word_table.hpp"
#include "core/support/value_rows.hpp"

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

struct GroupRow {
  StatusGroup group;
  std::string_view name;
  std::initializer_list<TaskStatus> members;
};

constexpr GroupRow kGroups[] = {
    {StatusGroup::active,
     "active",
     {TaskStatus::running, TaskStatus::validating, TaskStatus::reviewing, TaskStatus::retrying}},
    {StatusGroup::settled,
     "settled",
     {TaskStatus::merged, TaskStatus::failed, TaskStatus::needs_manual_resolution, TaskStatus::blocked}},
    {StatusGroup::unfinished,
     "unfinished",
     {TaskStatus::failed, TaskStatus::needs_manual_resolution, TaskStatus::blocked}},
    {StatusGroup::failed, "failed", {TaskStatus::failed, TaskStatus::needs_manual_resolution}},
    {StatusGroup::waiting, "waiting", {TaskStatus::pending, TaskStatus::ready}},
    {StatusGroup::kept_by_resume,
     "kept_by_resume",
     {TaskStatus::merged, TaskStatus::failed, TaskStatus::needs_manual_resolution}},
};

static_assert(one_row_per_value<StatusGroup>(kGroups, [](const GroupRow& row) { return row.group; }),
              "kGroups must hold one row per StatusGroup, in its order");

const GroupRow& row_of(StatusGroup group) { return kGroups[static_cast<std::size_t>(group)]; }

}  // namespace

bool in(StatusGroup group, TaskStatus status) {
  const auto& members = row_of(group).members;
  return std::find(members.begin(), members.end(), status) != members.end();
}

std::string_view to_string(StatusGroup group) { return row_of(group).name; }

std::vector<TaskStatus> members(StatusGroup group) {
  std::vector<TaskStatus> out;
  for (const auto& [status, name] : kStatusNames) {
    if (in(group, status)) out.push_back(status);
  }
  return out;
}

std::string_view to_string(TaskStatus status) { return word_of(kStatusNames, status); }
std::string_view to_string(FailureKind kind) { return word_of(kKindNames, kind); }
std::optional<TaskStatus> task_status_from(std::string_view value) { return value_of(kStatusNames, value); }
std::optional<FailureKind> failure_kind_from(std::string_view value) { return value_of(kKindNames, value); }

}  // namespace korvane::records
