#include "core/support/json.hpp"

#include <algorithm>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::json {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

void write_journal(const Json& value, std::string& out, bool sort_keys) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
    if (sort_keys) {
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    }
    out += '{';
    bool first = true;
    for (const std::string* key : keys) {
      if (!first) out += ", ";
      first = false;
      out += Json(*key).dump(-1, ' ', true, kReplace);
      out += ": ";
      write_journal(value.at(*key), out, sort_keys);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      write_journal(item, out, sort_keys);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, kReplace);
  }
}

}  // namespace

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& error) {
    throw InvalidArgument(std::string("Invalid JSON: ") + error.what());
  }
}

std::optional<Json> try_parse(std::string_view text) noexcept {
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::pair<Json, std::size_t>> decode_first_value(std::string_view text, std::size_t position) {
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t' || text[position] == '\n' ||
                                    text[position] == '\r')) {
    ++position;
  }
  if (position >= text.size()) return std::nullopt;
  // Find the end of the value by scanning for the matching bracket or the end
  // of a scalar, then hand exactly that span to the parser.
  const char first = text[position];
  std::size_t end = position;
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (in_string) {
        if (c == '\\') {
          ++end;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++end;
          break;
        }
      }
    }
    if (depth != 0) return std::nullopt;
  } else if (first == '"') {
    for (end = position + 1; end < text.size(); ++end) {
      if (text[end] == '\\') {
        ++end;
      } else if (text[end] == '"') {
        ++end;
        break;
      }
    }
  } else {
    while (end < text.size() && std::string_view(",]} \t\r\n").find(text[end]) == std::string_view::npos) ++end;
  }
  auto value = try_parse(text.substr(position, end - position));
  if (!value) return std::nullopt;
  return std::make_pair(std::move(*value), end);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string journal_line(const Json& value) {
  std::string out;
  write_journal(value, out, true);
  return out;
}

std::string spaced(const Json& value) {
  std::string out;
  write_journal(value, out, false);
  return out;
}

std::string document(const Json& value, bool ascii) { return value.dump(2, ' ', ascii, kReplace) + "\n"; }

std::string sorted_document(const Json& value, bool ascii) {
  // nlohmann's plain json keeps objects in a std::map: every level sorted.
  return nlohmann::json::parse(compact(value)).dump(2, ' ', ascii, kReplace) + "\n";
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<std::string> get_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::int64_t> get_integer(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<double> get_number(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const Json* get_object(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

const Json* get_array(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

}  // namespace korvane::json
