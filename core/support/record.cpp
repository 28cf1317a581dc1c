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
  if (!value_.is_object()) fail(path_, "must be an object");
}

std::string Reader::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

bool Reader::has(std::string_view key) const { return value_.contains(std::string(key)); }

const Json* Reader::take(std::string_view key) {
  read_.emplace(key);
  auto it = value_.find(std::string(key));
  return it == value_.end() ? nullptr : &*it;
}

Json Reader::finish() {
  Json kept = Json::object();
  std::vector<std::string> undeclared;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (read_.count(it.key())) continue;
    undeclared.push_back(it.key());
    if (policy_ == UnknownKeys::keep) kept[it.key()] = it.value();
  }
  if (policy_ == UnknownKeys::refuse && !undeclared.empty()) {
    fail(path_of(undeclared.front()), "is not a known field");
  }
  return kept;
}

void check_min_length(const std::string& value, std::size_t minimum, const std::string& path) {
  if (text::utf8_length(value) < minimum) {
    fail(path, minimum == 1 ? "must not be empty" : "must have at least " + std::to_string(minimum) + " characters");
  }
}

void check_choice(const std::string& value, std::initializer_list<std::string_view> choices,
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

std::string number_text(double value) {
  if (std::floor(value) == value && std::abs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string number_text(std::int64_t value) { return std::to_string(value); }

}  // namespace korvane::record
