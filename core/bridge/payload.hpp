#pragma once
// Readers of command payloads. Each refusal is an InvalidArgument whose text
// the interface shows as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::bridge {

// `root`: a non-blank text naming an existing folder; returned absolute with
// links resolved. "A project root is required." / "Project folder does not
// exist: {root}".
std::filesystem::path payload_root(const Json& payload);
// True when the payload has a `root` that is a non-empty text.
bool has_payload_root(const Json& payload);

// A non-blank text, trimmed; "{key} is required." otherwise.
std::string payload_string(const Json& payload, const std::string& key);

// The payload's `key` when it is a non-empty text; nullopt otherwise.
std::optional<std::string> payload_text(const Json& payload, const std::string& key);

// The texts among the items of the payload's `key` when it is a list (other
// items skipped); none when it is not a list.
std::vector<std::string> payload_texts(const Json& payload, const std::string& key);

// An integer of at least `minimum` (`fallback` when absent); a number with a
// fraction, null or text is refused with "{key} must be an integer >= {minimum}.".
std::int64_t payload_integer(const Json& payload, const std::string& key, std::int64_t minimum,
                             std::int64_t fallback);

// A value taken for its truth, as the interface's values read: false, null,
// 0 and empty texts, lists and objects are false.
bool is_truthy(const Json& value);
// The payload's `key` taken for its truth; `fallback` when it is absent.
bool payload_truth(const Json& payload, const std::string& key, bool fallback = false);

// `mode`: "adaptive" by default; "serial" means "fixed".
std::string payload_mode(const Json& payload);

// The payload's `key` as a run id (records/ids.hpp); refuses anything else
// with "Run not found: {value}".
std::string payload_run_id(const Json& payload, const std::string& key = "run_id");

}  // namespace korvane::bridge
