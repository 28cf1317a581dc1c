#pragma once
// The typed record layer: reading a JSON object into a record with field
// checks, and the policy for keys a record does not declare.
//
//   record::Reader r(value, "TaskSpec", record::UnknownKeys::refuse);
//   spec.id = r.required<std::string>("id");
//   spec.depends_on = r.optional<std::vector<std::string>>("depends_on", {});
//   r.finish();
//
// Every failure is a ValidationError whose text names the field's path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace korvane::record {

enum class UnknownKeys {
  refuse,  // planner records: an undeclared key is a validation error
  ignore,  // run-state records: undeclared keys are dropped
  keep,    // mirrors of a server's reply: kept and written back
};

[[noreturn]] void fail(const std::string& path, const std::string& problem);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The types read straight from one JSON value, without a record of their own.
template <class T>
inline constexpr bool is_scalar = std::is_same_v<T, Json> || std::is_same_v<T, std::string> ||
                                  std::is_integral_v<T> || std::is_floating_point_v<T>;

// What is wrong with `value` as a scalar T, or nullptr when it is one.
template <class T>
const char* scalar_problem(const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value.is_string() ? nullptr : "must be text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.is_boolean() ? nullptr : "must be true or false";
  } else if constexpr (std::is_integral_v<T>) {
    return value.is_number_integer() ? nullptr : "must be an integer";
  } else {
    static_assert(std::is_floating_point_v<T>);
    return value.is_number() ? nullptr : "must be a number";
  }
}

// Converts one JSON value to T, failing with the value's path.
// Nested records provide `static T from_json(const Json&, const std::string& path)`.
template <class T>
T convert(const Json& value, const std::string& path) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (is_scalar<T>) {
    if (const char* problem = scalar_problem<T>(value)) fail(path, problem);
    return value.get<T>();
  } else if constexpr (is_optional<T>::value) {
    if (value.is_null()) return std::nullopt;
    return convert<typename T::value_type>(value, path);
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) fail(path, "must be a list");
    T out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      out.push_back(convert<typename T::value_type>(value[i], path + "[" + std::to_string(i) + "]"));
    }
    return out;
  } else {
    return T::from_json(value, path);
  }
}

class Reader {
 public:
  // `path` names the record in error texts (a record name, or the path of a
  // nested record such as "tasks[2]").
  Reader(const Json& value, std::string path, UnknownKeys policy);

  template <class T>
  T required(std::string_view key) {
    const Json* value = take(key);
    if (!value) fail(path_of(key), "is required");
    return read<T>(*value, key);
  }

  template <class T>
  T optional(std::string_view key, T fallback) {
    const Json* value = take(key);
    if (!value) return fallback;
    return read<T>(*value, key);
  }

  // The raw member (marked as read), or nullptr when absent.
  const Json* raw(std::string_view key) { return take(key); }
  bool has(std::string_view key) const;

  std::string path_of(std::string_view key) const;
  const std::string& path() const { return path_; }

  // Applies the policy to the members never read; returns them under
  // UnknownKeys::keep (an empty object otherwise).
  Json finish();

 private:
  const Json* take(std::string_view key);
  // A field's path is only spelled out for a failure: most records are
  // read whole without one.
  template <class T>
  T read(const Json& value, std::string_view key) {
    if constexpr (is_scalar<T>) {
      if (!scalar_problem<T>(value)) return value.get<T>();
    }
    return convert<T>(value, path_of(key));
  }

  const Json& value_;
  std::string path_;
  UnknownKeys policy_;
  // Which of the object's members have been read, by position.
  std::vector<bool> read_;
};

// Field checks shared by records.
std::string number_text(double value);
std::string number_text(std::int64_t value);
inline std::string number_text(int value) { return number_text(static_cast<std::int64_t>(value)); }
void check_min_length(const std::string& value, std::size_t minimum, const std::string& path);
void check_choice(const std::string& value, std::initializer_list<std::string_view> choices,
                  const std::string& path);
template <class N>
void check_range(N value, std::optional<N> minimum, std::optional<N> maximum, const std::string& path) {
  if (minimum && value < *minimum) fail(path, "must be at least " + number_text(*minimum));
  if (maximum && value > *maximum) fail(path, "must be at most " + number_text(*maximum));
}

// Writes `value` into `object` under `key` when present, null otherwise.
template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

}  // namespace korvane::record
