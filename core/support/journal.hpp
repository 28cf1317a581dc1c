#pragma once
// The run journals: append-only JSON-lines files, one object per line with
// sorted keys, ", " and ": " separators and non-ASCII as \u escapes.

#include <filesystem>
#include <string_view>

#include "core/support/json.hpp"

namespace korvane::journal {

// Appends one journal line, creating the file and its folders when missing.
// The line is written with a single write, so a reader never sees half of it.
void append_jsonl(const std::filesystem::path& path, const Json& object);

// Appends the event record {timestamp, event, data keys...} to a run's
// events.jsonl. `data` must be an object.
void event(const std::filesystem::path& path, std::string_view name, const Json& data = Json::object());

}  // namespace korvane::journal
