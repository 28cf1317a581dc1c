#pragma once
// Work that waits on the outside world for as long as it takes, such as an
// HTTP download into a sink, runs on a thread of its own (a new one when none is free),
// so however many are in flight none waits for a thread, and none holds a
// pool thread that the core's other blocking work needs.

#include <atomic>
#include <functional>

#include "core/support/task.hpp"

namespace korvane::async {

// As run_on_pool (the same cancellation flag and completion on the caller's
// executor), on a thread of its own.
Task<void> run_on_own_thread(std::function<void(const std::atomic<bool>& cancelled)> body);

}  // namespace korvane::async
