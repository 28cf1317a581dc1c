#include "core/records/fields.hpp"

namespace korvane::records::fields {
namespace {

// Enumerations are read from their string values; the error lists them all
// in declaration order.
template <class E, int Count>
E enumeration(const Json& value, const std::string& path, std::optional<E> (*parse)(std::string_view)) {
  const auto text = record::convert<std::string>(value, path);
  if (auto parsed = parse(text)) return *parsed;
  std::string list;
  for (int i = 0; i < Count; ++i) {
    if (!list.empty()) list += ", ";
    list += "\"" + std::string(to_string(static_cast<E>(i))) + "\"";
  }
  record::fail(path, "must be one of " + list);
}

}  // namespace

TaskStatus task_status(const Json& value, const std::string& path) {
  return enumeration<TaskStatus, static_cast<int>(TaskStatus::blocked) + 1>(value, path, task_status_from);
}

FailureKind failure_kind(const Json& value, const std::string& path) {
  return enumeration<FailureKind, static_cast<int>(kFailureKinds.size())>(value, path, failure_kind_from);
}

}  // namespace korvane::records::fields
