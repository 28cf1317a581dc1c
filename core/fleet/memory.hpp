#pragma once
// Memory facts of the machine, from a small platform layer: /proc/meminfo on
// Linux (MemTotal, MemAvailable), the page counts and `vm_stat` on macOS,
// GlobalMemoryStatusEx on Windows. The probes never fail: every problem
// yields nullopt, and callers refuse rather than guess.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/support/task.hpp"

namespace korvane::fleet {

// Total physical memory in bytes.
std::optional<std::int64_t> physical_memory_bytes();
// Memory available to new work now, in bytes. On macOS this may run
// `vm_stat` (at most 5 s), so it is awaited rather than called.
Task<std::optional<std::int64_t>> available_memory_bytes();

struct MemInfo {
  std::optional<std::int64_t> total_bytes;      // MemTotal
  std::optional<std::int64_t> available_bytes;  // MemAvailable
};
// The two figures of Linux's /proc/meminfo text (given in kB there).
MemInfo parse_meminfo(std::string_view text);

// Available bytes from the output of macOS's `vm_stat`: the free, inactive,
// speculative and purgeable pages times the reported page size; nullopt
// without the page-size header or without any of those lines.
std::optional<std::int64_t> parse_vm_stat_available(std::string_view text);

// `bytes` less the headroom fraction, truncated to whole bytes.
std::int64_t headroom_budget(std::int64_t bytes, double headroom_fraction);

}  // namespace korvane::fleet
