/*
 * Checks JSON input against rules and raises a ValidationError at the first breach, its text
 * opening with the path of the offending value. Reader ticks off each member as it is taken, and
 * finish() then judges whatever stayed unticked, so it has to run after the last read. The check
 * functions are independent of Reader and all report through fail().
 */
#include "core/support/record.hpp"

#include <cmath>
#include <cstdio>

#include "core/support/text.hpp"

namespace korvane::record {

void fail(const std::string& path, const std::string& problem) {
  throw ValidationError("Invalid " + path + ": " + problem + ".");
}

Reader::Reader(const Json& value, std::string path, UnknownKeys policy)
    : value_(value), path_(std::move(path)), policy_(policy) {
  // Has to come before the sizing and the later walks, which rely on the value being an object.
  if (!value_.is_object()) fail(path_, "must be an object");
  read_.resize(value_.size());
}

std::string Reader::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

bool Reader::has(std::string_view key) const { return value_.contains(std::string(key)); }

// Walks the object instead of looking the key up, because the position found is also the index
// into read_. Taking "b" from {"a":1,"b":2} sets read_[1]. The pointer returned refers into the
// caller's JSON, which must outlive it.
const Json* Reader::take(std::string_view key) {
  std::size_t i = 0;
  for (const auto& [name, member] : value_.get_ref<const Json::object_t&>()) {
    if (name == key) {
      read_[i] = true;
      return &member;
    }
    ++i;
  }
  return nullptr;
}

Json Reader::finish() {
  Json kept = Json::object();
  const std::string* first_undeclared = nullptr;
  std::size_t i = 0;
  for (const auto& [name, member] : value_.get_ref<const Json::object_t&>()) {
    // The index advances for read and unread members alike, keeping it in step with the positions
    // take() counted.
    if (!read_[i++]) {
      if (!first_undeclared) first_undeclared = &name;
      if (policy_ == UnknownKeys::keep) kept[name] = member;
    }
  }
  if (policy_ == UnknownKeys::refuse && first_undeclared) fail(path_of(*first_undeclared), "is not a known field");
  return kept;
}

void check_min_length(const std::string& value, std::size_t minimum, const std::string& path) {
  if (text::utf8_length(value) < minimum) {
    fail(path, minimum == 1 ? "must not be empty" : "must have at least " + std::to_string(minimum) + " characters");
  }
}

void check_choice(const std::string& value, std::span<const std::string_view> choices,
                  const std::string& path) {
  for (auto choice : choices) {
    if (value == choice) return;
  }
  std::string list;
  for (auto choice : choices) {
    if (!list.empty()) list += ", ";
    list += "\"" + std::string(choice) + "\"";
  }
  fail(path, "must be one of " + list);
}

void OneOf::check(const std::string& value, const std::string& path) const { check_choice(value, choices, path); }

void OneOf::check(const std::vector<std::string>& values, const std::string& path) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    check_choice(values[i], choices, path + "[" + std::to_string(i) + "]");
  }
}

void JsonObject::check(const Json& value, const std::string& path) const {
  if (!value.is_object()) fail(path, "must be an object");
}

void ObjectList::check(const Json& value, const std::string& path) const {
  if (!value.is_array()) fail(path, "must be a list");
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_object()) fail(path + "[" + std::to_string(i) + "]", "must be an object");
  }
}

void ObjectList::check(const std::vector<Json>& items, const std::string& path) const {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) fail(path + "[" + std::to_string(i) + "]", "must be an object");
  }
}

std::string number_text(double value) {
  // The bound keeps the cast within long long and also turns away infinity; NaN already fails the
  // equality. So 3.0 gives "3", while 0.25 and 1e15 go to %g and give "0.25" and "1e+15".
  if (std::floor(value) == value && std::abs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string number_text(std::int64_t value) { return std::to_string(value); }

}  // namespace korvane::record
