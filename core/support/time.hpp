#pragma once
// Time stamps as the core writes them.

#include <chrono>
#include <optional>
#include <string>

namespace korvane {

using SystemTime = std::chrono::system_clock::time_point;

// ISO-8601 in UTC with "+00:00", seconds always present and a six-digit
// fraction only when the microseconds are not zero:
// 2026-03-01T08:15:02.104233+00:00 or 2026-03-01T08:15:02+00:00.
std::string utc_now();
std::string format_utc(SystemTime when);

// Reads a time stamp with an explicit offset ("Z" or "+hh:mm"); nullopt when
// the text is not one.
std::optional<SystemTime> parse_timestamp(const std::string& text);

// "YYYY-MM-DD" of the current UTC date, for identifiers.
std::string utc_date();
// "YYYYMMDD-HHMMSS" of a UTC time (now by default), for log file names.
std::string utc_compact_time(SystemTime when = std::chrono::system_clock::now());
// Local time as "YYYY-MM-DD HH:MM:SS,mmm", the form of setup log lines.
std::string local_log_time();

}  // namespace korvane
