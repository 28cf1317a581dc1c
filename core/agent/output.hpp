#pragma once
// Collecting the output of a coding-agent process: both streams read in
// 64 KiB chunks as they fill (one event line can be far longer than any line
// limit), standard output also split into lines for the display, under a time
// limit that stops the agent's whole process group.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent/activity.hpp"
#include "core/support/process.hpp"

namespace korvane::agent {

struct ProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool timed_out = false;
};

using ActivityHandler = std::function<void(const Activity&)>;
using LineHandler = std::function<void(std::string_view)>;

inline constexpr std::size_t kChunkSize = 65536;
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// Reads everything the process writes until both streams end (or the limit
// passes: then the whole group is stopped and what was read comes back with
// `timed_out`). Cancelling the caller stops the readers and the group, then
// the cancellation goes on. Handlers run on the loop and must not throw.
Task<ProcessOutput> communicate_with_activity(process::Process& process, std::optional<double> timeout_seconds,
                                              ActivityHandler on_activity = {}, LineHandler on_line = {},
                                              Workspace workspace = std::nullopt);

}  // namespace korvane::agent
