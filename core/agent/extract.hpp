#pragma once
// Finding one JSON object in a model's answer: printed plainly, inside one
// event of the agent's JSON stream, or streamed in pieces across several
// events. Used for the planner's plan and the reviewer's verdict.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::agent {

// The texts to search, in order: the whole text; then, for every line that
// parses whole as a JSON object, its text values under "text", "content",
// "message" and "output" and those of its object "part" under "text" and
// "content"; last, when any such text was found, all of them joined.
std::vector<std::string> candidate_texts(std::string_view text);

// Tries the candidates from the last to the first and, in each, every "{"
// from left to right, decoding one JSON value there; the first value that
// `accept` takes wins.
std::optional<Json> find_json_object(std::string_view text, const std::function<bool(const Json&)>& accept);

}  // namespace korvane::agent
