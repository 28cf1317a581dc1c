#pragma once
// The adaptive scheduler: moves its target one step at a time between 1 and
// a safe maximum, from the inference server's live queue, time to first token
// and generation speed compared with the calibrated baseline.

#include <deque>
#include <optional>

#include "core/config/config.hpp"
#include "core/records/telemetry.hpp"
#include "core/scheduler/base.hpp"

namespace korvane::scheduler {

struct Baseline {
  std::optional<double> ttft_seconds;
  std::optional<double> tokens_per_second;
};

class AdaptiveScheduler : public Scheduler {
 public:
  AdaptiveScheduler(int starting, int safe_maximum, config::ControllerConfig controller,
                    std::optional<Baseline> baseline = std::nullopt);

  int target() const override { return target_; }
  int safe_maximum() const { return safe_maximum_; }
  const Baseline& baseline() const { return baseline_; }
  // The run state's stored target replaces the current one (not clamped).
  void set_target(int target) { target_ = target; }

  // One step of the controller at monotonic time `now` (seconds): records
  // the sample, and returns the change it makes, if any.
  std::optional<records::ControllerDecision> observe(const records::TelemetrySample& sample, int running, int ready,
                                                    double now);
  // The same, at the steady clock's current time.
  std::optional<records::ControllerDecision> observe(const records::TelemetrySample& sample, int running, int ready);

 private:
  records::ControllerDecision change(int new_target, std::string reason, const records::TelemetrySample& sample,
                                    int running, int ready, double now);

  int target_;
  int safe_maximum_;
  config::ControllerConfig controller_;
  Baseline baseline_;
  std::deque<records::TelemetrySample> window_;
  std::size_t window_size_;
  std::optional<double> last_change_;  // none before the first change: no cooldown yet
};

}  // namespace korvane::scheduler
