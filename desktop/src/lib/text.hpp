#pragma once
// Text helpers of the shell: what goes to the page must be valid UTF-8 and
// safe inside a script source.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvane::shell {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Without the surrounding ASCII white space.
std::string_view trim(std::string_view text);

// JSON text that is also a safe script literal: compact, and U+2028 and
// U+2029 written as escapes (older script engines end a string at them).
std::string script_json(const Json& value);

}  // namespace korvane::shell
