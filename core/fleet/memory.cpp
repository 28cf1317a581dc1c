/*
 * Finds the machine's total and currently available memory, with the platform branch chosen at
 * compile time, and works out the budget left after headroom. The parsers for the Linux and macOS
 * texts are compiled on every platform, so they can be exercised anywhere. Both read counts
 * through one digit reader and scale them through one overflow-checked multiplication, so a
 * missing, malformed or oversized number ends as nullopt rather than a wrong figure. Nothing is
 * cached: each probe asks the system again.
 */
#include "core/fleet/memory.hpp"

#include <cctype>
#include <limits>
#include <string>

#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include "core/support/tools.hpp"
#endif

namespace korvane::fleet {
namespace {

// The digits at `text[i]` as a number, advancing `i`; nullopt when none
// start there or the number does not fit.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& i) {
  // Kept to tell "no digits here" from a real 0.
  const std::size_t start = i;
  std::int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    const int digit = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a next digit 7 gives exactly the 64-bit maximum and passes, while 8 is refused. On
    // refusal `i` stays on the digit that did not fit.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  if (i == start) return std::nullopt;
  return value;
}

std::optional<std::int64_t> times(std::optional<std::int64_t> count, std::int64_t factor) {
  // The limit is checked by division so that the product itself cannot overflow; testing `factor`
  // first also keeps that division away from zero. A missing count passes through as nullopt.
  if (!count || factor <= 0 || *count < 0 || *count > std::numeric_limits<std::int64_t>::max() / factor) {
    return std::nullopt;
  }
  return *count * factor;
}

#if !defined(_WIN32) && !defined(__linux__)
// sysconf reports failure as -1, hence the sign checks. Zero pages is accepted and gives 0 bytes.
std::optional<std::int64_t> pages_times_size(int pages_name) {
  const long pages = ::sysconf(pages_name);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages < 0 || size <= 0) return std::nullopt;
  return times(static_cast<std::int64_t>(pages), size);
}
#endif

#if defined(__linux__)
MemInfo read_meminfo() {
  const auto text = files::read_text_if_exists("/proc/meminfo");
  return text ? parse_meminfo(*text) : MemInfo{};
}
#endif

#if defined(_WIN32)
std::optional<MEMORYSTATUSEX> memory_status() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in beforehand.
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return status;
}

std::optional<std::int64_t> signed_bytes(DWORDLONG value) {
  // The source type is unsigned, so a larger value would turn negative in the cast.
  if (value > static_cast<DWORDLONG>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}
#endif

}  // namespace

// "MemTotal:       16384 kB" gives 16,777,216 bytes. Each field is filled on its own, so one may
// be set while the other stays nullopt.
MemInfo parse_meminfo(std::string_view text) {
  MemInfo info;
  for (const auto& line : text::split(text, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    // The whole key must match, so lines such as "MemFree" or "SwapTotal" are skipped.
    std::optional<std::int64_t>* field = key == "MemTotal"       ? &info.total_bytes
                                         : key == "MemAvailable" ? &info.available_bytes
                                                                 : nullptr;
    if (!field) continue;
    std::size_t i = colon + 1;
    text::skip_blanks(line, i);
    const auto number = read_digits(line, i);
    // After an oversized number the leftover digits land in `unit`, which then matches neither
    // form and leaves the field as it was.
    const std::string unit = text::trim(std::string_view(line).substr(i));
    // The kernel writes "kB" and means KiB.
    if (unit == "kB") {
      *field = times(number, 1024);
    } else if (unit.empty()) {
      *field = number;
    }
  }
  return info;
}

// With "page size of 16384 bytes", 1000 free and 500 inactive pages give 1500 * 16384 = 24,576,000
// bytes. The header is matched in any case, the line labels only as spelled here.
std::optional<std::int64_t> parse_vm_stat_available(std::string_view text) {
  const std::string lower = text::lower_ascii(text);
  const auto header = lower.find("page size of");
  if (header == std::string::npos) return std::nullopt;
  std::size_t i = header + std::string_view("page size of").size();
  text::skip_blanks(lower, i);
  const auto page_size = read_digits(lower, i);
  if (!page_size || !std::string_view(lower).substr(i).starts_with(" bytes")) return std::nullopt;

  bool found = false;
  std::int64_t pages = 0;
  for (const auto& line : text::split(text, '\n')) {
    for (std::string_view label : {"Pages free", "Pages inactive", "Pages speculative", "Pages purgeable"}) {
      if (!std::string_view(line).starts_with(label)) continue;
      std::size_t k = label.size();
      if (k >= line.size() || line[k] != ':') continue;
      ++k;
      text::skip_blanks(line, k);
      const auto count = read_digits(line, k);
      // A count is taken only with its closing dot, so a line cut off in the middle of a number is
      // not counted.
      if (!count || k >= line.size() || line[k] != '.') continue;
      found = true;
      pages += *count;
    }
  }
  // Separates "no such line" from lines that all report 0, which give 0 bytes.
  if (!found) return std::nullopt;
  return times(pages, *page_size);
}

std::int64_t headroom_budget(std::int64_t bytes, double headroom_fraction) {
  // In doubles, as the fraction itself is one: 20 GB at 0.2 gives 16 GB
  // exactly, not a byte less.
  return static_cast<std::int64_t>(static_cast<double>(bytes) * (1.0 - headroom_fraction));
}

std::optional<std::int64_t> physical_memory_bytes() {
#if defined(_WIN32)
  const auto status = memory_status();
  return status ? signed_bytes(status->ullTotalPhys) : std::nullopt;
#elif defined(__linux__)
  return read_meminfo().total_bytes;
#else
  return pages_times_size(_SC_PHYS_PAGES);
#endif
}

Task<std::optional<std::int64_t>> available_memory_bytes() {
#if defined(_WIN32)
  const auto status = memory_status();
  co_return status ? signed_bytes(status->ullAvailPhys) : std::nullopt;
#elif defined(__linux__)
  co_return read_meminfo().available_bytes;
#else
#if defined(_SC_AVPHYS_PAGES)
  // A failed query falls through to what follows instead of ending the probe.
  if (auto pages = pages_times_size(_SC_AVPHYS_PAGES)) co_return pages;
#endif
#if defined(__APPLE__)
  // macOS reports no available page count; vm_stat does, as a child process
  // awaited on the loop.
  try {
    const auto result = co_await tools::run_command({"vm_stat"}, 5.0);
    // A non-zero exit, like an Error from the runner, ends at the final nullopt.
    if (result.returncode == 0) co_return parse_vm_stat_available(result.stdout_text);
  } catch (const Error&) {
  }
#endif
  co_return std::nullopt;
#endif
}

}  // namespace korvane::fleet
