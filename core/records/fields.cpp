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

Json object(record::Reader& reader, std::string_view key, const Json& fallback) {
  const Json* value = reader.raw(key);
  if (!value) return fallback;
  if (!value->is_object()) record::fail(reader.path_of(key), "must be an object");
  return *value;
}

Json required_object(record::Reader& reader, std::string_view key) {
  if (!reader.has(key)) record::fail(reader.path_of(key), "is required");
  return object(reader, key, Json::object());
}

Json object_list(record::Reader& reader, std::string_view key) {
  const Json* value = reader.raw(key);
  if (!value) return Json::array();
  const std::string path = reader.path_of(key);
  if (!value->is_array()) record::fail(path, "must be a list");
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (!(*value)[i].is_object()) record::fail(path + "[" + std::to_string(i) + "]", "must be an object");
  }
  return *value;
}

std::string choice(record::Reader& reader, std::string_view key, std::initializer_list<std::string_view> choices) {
  std::string value = reader.required<std::string>(key);
  record::check_choice(value, choices, reader.path_of(key));
  return value;
}

}  // namespace korvane::records::fields
