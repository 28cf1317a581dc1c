/*
 * Holds one number for the scheduler's whole life and hands it to admissions, where zero or less
 * admits nothing.
 */
#pragma once

#include "core/scheduler/base.hpp"

namespace korvane::scheduler {

// A constant target.
class FixedScheduler : public Scheduler {
 public:
  explicit FixedScheduler(int concurrency) : concurrency_(concurrency) {}
  int target() const override { return concurrency_; }
  int concurrency() const { return concurrency_; }

 private:
  int concurrency_;
};

}  // namespace korvane::scheduler
