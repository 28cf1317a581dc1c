/*
 * Builds event records and appends them as single lines: event puts the record together,
 * append_jsonl turns it into text and writes it.
 */
#include "core/support/journal.hpp"

#include "core/support/files.hpp"
#include "core/support/time.hpp"

namespace korvane::journal {

void append_jsonl(const std::filesystem::path& path, const Json& object) {
  files::append_line(path, json::journal_line(object) + "\n");
}

void event(const std::filesystem::path& path, std::string_view name, const Json& data) {
  Json record = Json::object();
  record["timestamp"] = utc_now();
  record["event"] = std::string(name);
  if (data.is_object()) {
    // A data key named "timestamp" or "event" replaces the value set above.
    for (auto it = data.begin(); it != data.end(); ++it) record[it.key()] = it.value();
  }
  append_jsonl(path, record);
}

}  // namespace korvane::journal
