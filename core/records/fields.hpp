#pragma once
// Field readers shared by the record files of this folder (not part of the
// records' interface).

#include <string>
#include <string_view>

#include "core/records/status.hpp"
#include "core/support/record.hpp"

namespace korvane::records::fields {

TaskStatus task_status(const Json& value, const std::string& path);
FailureKind failure_kind(const Json& value, const std::string& path);

// A JSON object member; `fallback` when absent, a ValidationError when it is
// not an object.
Json object(record::Reader& reader, std::string_view key, const Json& fallback);
Json required_object(record::Reader& reader, std::string_view key);
// A list of JSON objects, empty when absent.
Json object_list(record::Reader& reader, std::string_view key);

// A required text that must be one of `choices`.
std::string choice(record::Reader& reader, std::string_view key, std::initializer_list<std::string_view> choices);

}  // namespace korvane::records::fields
