#pragma once
// Admission schedulers: how many ready tasks a run may start now. Each has a
// target (the agents it wants running at once); admissions follow from the
// target, the user's ceiling, the run's parallel limit and what already runs.

namespace korvane::scheduler {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual int target() const = 0;
  // min(ready, max(0, min(target, ceiling, parallel) - running)).
  int admissions(int running, int ready, int ceiling, int parallel) const;
};

struct SchedulerSnapshot {
  int target = 0;
  int running = 0;
  int ready = 0;
  int user_ceiling = 0;
  int parallel_limit = 0;
  int admissions() const;
};

}  // namespace korvane::scheduler
