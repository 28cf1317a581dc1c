#pragma once
// Field readers shared by the record files of this folder (not part of the
// records' interface).

#include <string>

#include "core/records/status.hpp"
#include "core/support/record.hpp"

namespace korvane::records::fields {

TaskStatus task_status(const Json& value, const std::string& path);
FailureKind failure_kind(const Json& value, const std::string& path);

// The field-list rules of the two enumerations: read and written as their
// string values.
struct TaskStatusField {
  TaskStatus read(const Json& value, const std::string& path) const { return task_status(value, path); }
  Json write(TaskStatus status) const { return std::string(to_string(status)); }
};
inline constexpr TaskStatusField as_task_status{};

struct FailureKindField {
  FailureKind read(const Json& value, const std::string& path) const { return failure_kind(value, path); }
  Json write(FailureKind kind) const { return std::string(to_string(kind)); }
};
inline constexpr FailureKindField as_failure_kind{};

}  // namespace korvane::records::fields
