/*
 * Reads and writes JSON values. Two recursive writers append to one output string: write_journal
 * gives the spaced forms behind journal_line and spaced, append_compact the dense form behind
 * compact, and both leave some values to nlohmann's dump. Reading goes through nlohmann's parser,
 * with decode_first_value first cutting out the span of one value. The typed getters look up
 * through member, so a missing key, a value of another type and a non-object give the same empty
 * result.
 */
#include "core/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::json {
namespace {

// Invalid UTF-8 becomes U+FFFD; nlohmann's default handler, strict, would throw from dump instead.
constexpr auto kReplace = Json::error_handler_t::replace;

void write_journal(const Json& value, std::string& out, bool sort_keys) {
  if (value.is_object()) {
    // Holds pointers to the keys inside value, so sorting copies no strings; they stay valid
    // because value is not changed during the walk.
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

// Writes `text` quoted and escaped as nlohmann's compact form does, when it
// is all ASCII; false (and nothing written) otherwise: other text goes to
// nlohmann, whose decoder decides what is replaced.
bool append_ascii_quoted(std::string& out, std::string_view text) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  std::size_t i = 0;
  while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
  // Only the rest after the plain prefix needs the search, since plain has already ruled out bytes
  // from 0x80 up there. It runs before the first append, which is why a false result leaves out
  // untouched.
  if (i < text.size() && std::any_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  out += '"';
  out.append(text.substr(0, i));
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return true;
}

template <class Number>
void append_number(std::string& out, Number number) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each, so to_chars cannot run out of room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  if (!append_ascii_quoted(out, text)) out += Json(std::string(text)).dump(-1, ' ', false, kReplace);
}

// The form nlohmann's dump(-1) writes, without a serializer per value: a
// protocol line is written for every command and event.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        append_compact(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      if (!append_ascii_quoted(out, value.get_ref<const std::string&>())) out += value.dump(-1, ' ', false, kReplace);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
      append_number(out, value.get<std::int64_t>());
      return;
    // Kept apart from the signed case: values above INT64_MAX would turn negative if read as
    // int64_t.
    case Json::value_t::number_unsigned:
      append_number(out, value.get<std::uint64_t>());
      return;
    default:
      // Real numbers and the rest: nlohmann's own digits.
      out += value.dump(-1, ' ', false, kReplace);
  }
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& error) {
    throw InvalidArgument(std::string("Invalid JSON: ") + error.what());
  }
}

std::optional<Json> try_parse(std::string_view text) noexcept {
  try {
    // With exceptions switched off, bad input gives a discarded value. The catch below is for what
    // can still throw, such as running out of memory, which would otherwise end the program in a
    // noexcept function.
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// The index returned counts from the start of text, not from position, so a caller can pass it
// back in to read on. With two spaces, then [1,"]"] and more text, position 0 moves to 2, the
// quoted bracket at 6 is skipped, the one at 8 brings depth to 0, and the index returned is 9.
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
    // Both bracket kinds share one count, so [1} passes this scan; the parser then rejects the
    // span.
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
    // The text ended inside the value, as with a cut-off {"a":[1.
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
  // An unclosed string or a scalar such as 12x reaches the parser as a span it refuses, and so
  // ends as nullopt. A backslash as the last character can carry end one past the text; substr
  // clamps the length.
  auto value = try_parse(text.substr(position, end - position));
  if (!value) return std::nullopt;
  return std::make_pair(std::move(*value), end);
}

std::string compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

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

// The compact text carries the value from the ordered type to the sorted one. Bad bytes and
// non-finite numbers cause no parse error here, as compact has already written them as U+FFFD and
// null.
std::string sorted_document(const Json& value, bool ascii) {
  // nlohmann's plain json keeps objects in a std::map: every level sorted.
  return nlohmann::json::parse(compact(value)).dump(2, ' ', ascii, kReplace) + "\n";
}

// The result points into object, so it is valid only while object lives and is not modified;
// get_object and get_array hand on the same pointer.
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
    // 9223372036854775808 is one past INT64_MAX, so it counts as absent instead of wrapping to a
    // negative number.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

// Integers count here too: 3 is returned as 3.0, and integers beyond 2^53 may lose their low
// digits in the double.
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
