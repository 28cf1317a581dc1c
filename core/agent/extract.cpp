/*
 * Searches an agent's output for a JSON object that the caller accepts. candidate_texts gathers
 * the raw text, the strings inside its event lines and their concatenation; find_json_object walks
 * that list backwards and decodes at each brace until `accept` agrees.
 */
#include "core/agent/extract.hpp"

#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::agent {
namespace {

// Absent keys are passed over. Fragments follow the order of `keys`, not the order within the
// event.
void take_texts(const Json& object, std::initializer_list<const char*> keys, std::vector<std::string>& fragments) {
  for (const char* key : keys) {
    if (auto value = json::get_string(object, key)) fragments.push_back(std::move(*value));
  }
}

}  // namespace

std::vector<std::string> candidate_texts(std::string_view text) {
  std::vector<std::string> fragments;
  std::size_t start = 0;
  // `<=` admits the empty line after a final LF; `start` then becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim_view(text.substr(start, end - start));
    // Only lines that can be an object are handed to the parser.
    if (line.size() >= 2 && line.front() == '{' && line.back() == '}') {
      if (auto event = json::try_parse(line); event && event->is_object()) {
        take_texts(*event, {"text", "content", "message", "output"}, fragments);
        if (const Json* part = json::get_object(*event, "part")) take_texts(*part, {"text", "content"}, fragments);
      }
    }
    start = end + 1;
  }
  std::vector<std::string> candidates;
  candidates.reserve(fragments.size() + 2);
  candidates.emplace_back(text);
  if (!fragments.empty()) {
    std::string joined;
    for (const auto& fragment : fragments) joined += fragment;
    candidates.insert(candidates.end(), fragments.begin(), fragments.end());
    candidates.push_back(std::move(joined));
  }
  return candidates;
}

std::optional<Json> find_json_object(std::string_view text, const std::function<bool(const Json&)>& accept) {
  const std::vector<std::string> candidates = candidate_texts(text);
  // Backwards means the joined text comes first, the only candidate where an object streamed in
  // pieces is whole.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const std::string& candidate = *it;
    // Moving on by one character also tries objects nested inside a rejected one.
    for (std::size_t at = candidate.find('{'); at != std::string::npos; at = candidate.find('{', at + 1)) {
      auto decoded = json::decode_first_value(candidate, at);
      if (decoded && decoded->first.is_object() && accept(decoded->first)) return std::move(decoded->first);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::agent
