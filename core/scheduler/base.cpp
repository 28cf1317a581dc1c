/*
 * Works out how many attempts may start: the smallest limit less what already runs, raised to zero
 * when negative.
 */
#include "core/scheduler/base.hpp"

#include <algorithm>

namespace korvane::scheduler {

int Scheduler::admissions(int running, int ready, int ceiling, int parallel) const {
  return std::min(ready, std::max(0, std::min({target(), ceiling, parallel}) - running));
}

int SchedulerSnapshot::admissions() const {
  return std::max(0, std::min({target, user_ceiling, parallel_limit}) - running);
}

}  // namespace korvane::scheduler
