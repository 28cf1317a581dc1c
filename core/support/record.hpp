#pragma once
// The typed record layer: one list of a record's fields that both reads a
// JSON object into the record, with field checks and the policy for keys it
// does not declare, and writes the record back in the list's order.
//
//   const auto task_spec_fields = [](auto& io, auto& spec) {
//     io.required("id", spec.id);
//     io("depends_on", spec.depends_on);  // absent: the member keeps its initial value
//     io("risk", spec.risk, record::one_of(kLevels));
//   };
//   Json TaskSpec::to_json() const { return record::write(*this, task_spec_fields); }
//   TaskSpec TaskSpec::from_json(const Json& value, const std::string& path) {
//     return record::read<TaskSpec>(value, path, record::UnknownKeys::refuse, task_spec_fields);
//   }
//
// Writing puts every field: an absent optional as null, a list, a nested
// record (its `to_json`) or an enumeration (its rule's `write`) in its JSON
// form. Reading takes each field that is present (null is an absent
// optional) and applies its rules. A record that keeps the keys it does not
// declare ends its list with `io.others(record.extra)`: read, they are
// kept there; written, they follow the declared fields in their order.
//
// A rule is a value with either of:
//   T read(const Json& value, const std::string& path) const
//       the field's own conversion, for the member's type or, on an optional
//       member, for its value (null then stays absent); with
//       `Json write(const T&) const` when the written form is not the
//       default one
//   void check(T& value, const std::string& path) const
//       a check, or a clean-up, of the value read (on an optional member, of
//       its value when there is one)
//
// Every failure is a ValidationError whose text names the field's path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
void check_choice(const std::string& value, std::span<const std::string_view> choices,
                  const std::string& path);
template <class N>
void check_range(N value, std::optional<N> minimum, std::optional<N> maximum, const std::string& path) {
  if (minimum && value < *minimum) fail(path, "must be at least " + number_text(*minimum));
  if (maximum && value > *maximum) fail(path, "must be at most " + number_text(*maximum));
}

// ---------------------------------------------------------------- rules

// A text, or each text of a list, that must be one of `choices`. The rule
// refers to the list: name a constant (a list or an array of words), or a
// list that lives as long as the field's line.
struct OneOf {
  std::span<const std::string_view> choices;
  void check(const std::string& value, const std::string& path) const;
  void check(const std::vector<std::string>& values, const std::string& path) const;
};
inline OneOf one_of(const std::initializer_list<std::string_view>& choices) {
  return OneOf{std::span<const std::string_view>(choices.begin(), choices.size())};
}
template <std::size_t N>
OneOf one_of(const std::array<std::string_view, N>& choices) {
  return OneOf{choices};
}

// A text that must not be empty.
struct NotEmpty {
  void check(const std::string& value, const std::string& path) const { check_min_length(value, 1, path); }
};
inline constexpr NotEmpty not_empty{};

// A number within bounds.
template <class N>
struct Range {
  std::optional<N> minimum;
  std::optional<N> maximum;
  void check(const N& value, const std::string& path) const { check_range<N>(value, minimum, maximum, path); }
};
template <class N>
Range<N> at_least(N minimum) {
  return Range<N>{minimum, std::nullopt};
}
template <class N>
Range<N> between(N minimum, N maximum) {
  return Range<N>{minimum, maximum};
}

// A JSON value that must be an object.
struct JsonObject {
  void check(const Json& value, const std::string& path) const;
};
inline constexpr JsonObject json_object{};

// A list whose every item must be a JSON object.
struct ObjectList {
  void check(const Json& value, const std::string& path) const;
  void check(const std::vector<Json>& items, const std::string& path) const;
};
inline constexpr ObjectList object_list{};

// ---------------------------------------------------------------- field lists

template <class T>
struct optional_value {
  using type = void;
};
template <class T>
struct optional_value<std::optional<T>> {
  using type = T;
};

template <class Rule>
concept reading_rule = requires(const Rule& rule, const Json& value, const std::string& path) {
  rule.read(value, path);
};
template <class Rule>
using read_type = std::decay_t<decltype(std::declval<const Rule&>().read(std::declval<const Json&>(),
                                                                         std::declval<const std::string&>()))>;

// A member's JSON form without a rule of its own.
template <class T>
Json json_of(const T& value) {
  if constexpr (std::is_same_v<T, Json> || is_scalar<T>) {
    return Json(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? json_of(*value) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(json_of(item));
    return list;
  } else {
    return value.to_json();
  }
}

// The `io` of a field list that writes: an object in the list's order.
class Writer {
 public:
  template <class T, class... Rules>
  void operator()(std::string_view key, const T& value, const Rules&... rules) {
    std::string name(key);
    if (substitute_ && substitute_->first == name) {
      out_[std::move(name)] = std::move(substitute_->second);
      substitute_.reset();
      return;
    }
    out_[std::move(name)] = written(value, rules...);
  }
  template <class T, class... Rules>
  void required(std::string_view key, const T& value, const Rules&... rules) {
    (*this)(key, value, rules...);
  }
  void others(const Json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) out_[it.key()] = it.value();
  }
  // Writes the field `key` as `value`, already in its JSON form, instead of
  // the member's own.
  void substitute(std::string key, Json value) { substitute_.emplace(std::move(key), std::move(value)); }
  Json take() { return std::move(out_); }

 private:
  template <class T>
  static Json written(const T& value) {
    return json_of(value);
  }
  template <class T, class Rule, class... Rest>
  static Json written(const T& value, const Rule& rule, const Rest&... rest) {
    if constexpr (reading_rule<Rule>) {
      using R = read_type<Rule>;
      if constexpr (requires(const R& item) { rule.write(item); }) {
        if constexpr (std::is_same_v<R, T>) {
          return rule.write(value);
        } else {
          static_assert(std::is_same_v<R, typename optional_value<T>::type>, "a rule for another type than its field");
          return value ? rule.write(*value) : Json(nullptr);
        }
      } else {
        return written(value, rest...);
      }
    } else {
      return written(value, rest...);
    }
  }

  Json out_ = Json::object();
  std::optional<std::pair<std::string, Json>> substitute_;
};

// The `io` of a field list that reads, through a Reader.
class FieldReader {
 public:
  explicit FieldReader(Reader& reader) : reader_(reader) {}

  template <class T, class... Rules>
  void operator()(std::string_view key, T& member, const Rules&... rules) {
    if (const Json* value = reader_.raw(key)) take(key, *value, member, rules...);
  }
  template <class T, class... Rules>
  void required(std::string_view key, T& member, const Rules&... rules) {
    const Json* value = reader_.raw(key);
    if (!value) fail(reader_.path_of(key), "is required");
    take(key, *value, member, rules...);
  }
  void others(Json& extra) { others_ = &extra; }
  // Where the list keeps the undeclared keys, or nullptr.
  Json* others() const { return others_; }

 private:
  template <class T, class... Rules>
  void take(std::string_view key, const Json& value, T& member, const Rules&... rules) {
    // A field's path is only spelled out for a rule or a failure: most
    // fields are plain values read without one.
    if constexpr (sizeof...(Rules) == 0) {
      if (plain(value, member)) return;
    }
    const std::string path = reader_.path_of(key);
    member = converted<T>(value, path, rules...);
    (checked(rules, member, path), ...);
  }

  template <class T>
  static bool plain(const Json& value, T& member) {
    if constexpr (is_scalar<T>) {
      if (scalar_problem<T>(value)) return false;
      member = value.get<T>();
      return true;
    } else if constexpr (is_optional<T>::value && is_scalar<typename optional_value<T>::type>) {
      using V = typename optional_value<T>::type;
      if (value.is_null()) {
        member = std::nullopt;
        return true;
      }
      if (scalar_problem<V>(value)) return false;
      member = value.get<V>();
      return true;
    } else {
      return false;
    }
  }

  template <class T>
  static T converted(const Json& value, const std::string& path) {
    return convert<T>(value, path);
  }
  template <class T, class Rule, class... Rest>
  static T converted(const Json& value, const std::string& path, const Rule& rule, const Rest&... rest) {
    if constexpr (reading_rule<Rule>) {
      using R = read_type<Rule>;
      if constexpr (std::is_same_v<R, T>) {
        return rule.read(value, path);
      } else {
        static_assert(std::is_same_v<R, typename optional_value<T>::type>, "a rule for another type than its field");
        if (value.is_null()) return std::nullopt;
        return rule.read(value, path);
      }
    } else {
      return converted<T>(value, path, rest...);
    }
  }

  template <class Rule, class T>
  static void checked(const Rule& rule, T& member, const std::string& path) {
    if constexpr (is_optional<T>::value) {
      if (member) checked(rule, *member, path);
    } else if constexpr (requires { rule.check(member, path); }) {
      rule.check(member, path);
    } else {
      static_assert(reading_rule<Rule>, "a rule that neither reads nor checks its field's type");
    }
  }

  Reader& reader_;
  Json* others_ = nullptr;
};

// The record `value` holds, read by its field list under `policy`.
template <class T, class Fields>
T read(const Json& value, std::string path, UnknownKeys policy, const Fields& fields) {
  Reader reader(value, std::move(path), policy);
  FieldReader io(reader);
  T out{};
  fields(io, out);
  Json kept = reader.finish();
  if (Json* others = io.others()) *others = std::move(kept);
  return out;
}

// The record as its field list writes it.
template <class T, class Fields>
Json write(const T& value, const Fields& fields) {
  Writer io;
  fields(io, value);
  return io.take();
}

}  // namespace korvane::record
