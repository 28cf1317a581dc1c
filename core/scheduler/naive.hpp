#pragma once

#include "core/scheduler/base.hpp"

namespace korvane::scheduler {

// Admits up to the user's ceiling, whatever the server says.
class NaiveScheduler : public Scheduler {
 public:
  explicit NaiveScheduler(int max_agents) : max_agents_(max_agents) {}
  int target() const override { return max_agents_; }
  int max_agents() const { return max_agents_; }

 private:
  int max_agents_;
};

}  // namespace korvane::scheduler
