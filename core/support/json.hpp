#pragma once
// The core's JSON value and the three ways it is written: compact protocol
// lines, journal lines (sorted keys, ", " and ": ", ASCII only) and
// documents (two-space indent, final newline).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_fwd.hpp"

namespace korvane::json {

// Parses text; fails with InvalidArgument carrying the parser's message.
Json parse(std::string_view text);
std::optional<Json> try_parse(std::string_view text) noexcept;

// The first complete JSON value that starts at `position` (after white
// space), with the index just past it; nullopt when none starts there.
std::optional<std::pair<Json, std::size_t>> decode_first_value(std::string_view text, std::size_t position);

// Compact form without spaces, non-ASCII kept as UTF-8, invalid bytes
// replaced.
std::string compact(const Json& value);
// The same, appended to `out`; append_quoted writes one text as a JSON string.
void append_compact(std::string& out, const Json& value);
void append_quoted(std::string& out, std::string_view text);
// One journal line without its line end: keys sorted at every level, ", "
// and ": " separators, non-ASCII as \u escapes.
std::string journal_line(const Json& value);
// The same without sorting: keys in their order. The form of JSON texts that
// go into prompts, logs and the agent's configuration variable.
std::string spaced(const Json& value);
// A whole document: two-space indentation and a final newline. `ascii`
// escapes non-ASCII characters as \u sequences.
std::string document(const Json& value, bool ascii);
// The same with the keys sorted at every level.
std::string sorted_document(const Json& value, bool ascii);

// Tolerant readers for replies of outside tools and servers: a member counts
// only when it has the expected JSON type (an integer is never taken from a
// real, a boolean is never a number); anything else is absent.
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> get_string(const Json& object, std::string_view key);
std::optional<std::int64_t> get_integer(const Json& object, std::string_view key);
std::optional<double> get_number(const Json& object, std::string_view key);
std::optional<bool> get_bool(const Json& object, std::string_view key);
const Json* get_object(const Json& object, std::string_view key);
const Json* get_array(const Json& object, std::string_view key);

// The text, or null when there is none: how records write an optional text.
Json text_or_null(const std::optional<std::string>& value);

}  // namespace korvane::json
