/*
 * Converts between system-clock times and text. The formatters break a time into calendar fields,
 * in UTC through utc_parts except for local_log_time, and print these with zero-padded widths.
 * parse_timestamp goes the other way: it reads the fields, the fraction and the offset in turn,
 * and accepts the text only if nothing is left over.
 */
#include "core/support/time.hpp"

#include <cstdio>
#include <ctime>

namespace korvane {
namespace {

// gmtime_r fills this caller's own struct, where gmtime would use a buffer shared by the whole
// process.
std::tm utc_parts(std::time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::string format_utc(SystemTime when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. At -0.25 s,
  // seconds is 0 and fraction -250000; borrowing one second makes them -1 and 750000.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::tm parts = utc_parts(static_cast<std::time_t>(seconds));
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900,
                        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    out += buffer;
  }
  out += "+00:00";
  return out;
}

std::string utc_now() { return format_utc(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_timestamp(const std::string& text) {
  int year, month, day, hour, minute, second;
  int consumed = 0;
  // %n stores how many characters were read but is not counted in the result, hence 6 and not 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                  &consumed) != 6) {
    return std::nullopt;
  }
  std::size_t i = static_cast<std::size_t>(consumed);
  long long micros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Digits after the sixth are read but dropped, and a shorter fraction is padded with zeros:
      // ".5" becomes 500000 microseconds.
      if (digits < 6) {
        micros = micros * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    while (digits++ < 6) micros *= 10;
  }
  long offset_seconds = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset_seconds = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    // Steps over the sign and "hh:mm". A shorter offset such as "+2:00" then overshoots the end
    // and fails the length test below.
    i += 6;
  } else {
    // A stamp without an offset is refused, since its moment would be ambiguous.
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC whatever the local zone, then the offset comes off: 10:00+02:00
  // is 08:00 UTC.
  const std::time_t seconds = timegm(&parts) - offset_seconds;
  return SystemTime(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

std::string utc_date() {
  const std::tm parts = utc_parts(std::time(nullptr));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return buffer;
}

std::string utc_compact_time(SystemTime when) {
  const std::tm parts = utc_parts(std::chrono::system_clock::to_time_t(when));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

std::string local_log_time() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Keeps only the part below one second; the whole seconds are taken from the same `now`, so both
  // belong to one moment.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%03d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
  return buffer;
}

}  // namespace korvane
