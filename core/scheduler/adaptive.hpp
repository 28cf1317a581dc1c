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
  //
  // The window holds samples of the load at the current target. After a
  // change that load takes a while to form: a lowered target waits for
  // running attempts to finish, and generations under way finish with the
  // figures of the old load. So a change empties the window, and samples
  // enter it again once the change shows: the running count is within the
  // target and, when generation figures matter (the baseline has them and
  // the server reports them), as many generations as the target, and at
  // least three, have finished since (the attempts that ran at the change
  // finish first, with figures of the old load), or two cooldown periods
  // have passed since the change. Generation figures come
  // once per finished generation while the queue is read on every poll, and
  // one generation's speed swings with its neighbours: every sample in the
  // window carries the median time to first token and speed of the newest
  // three generations finished at this target, so that the health check
  // sees the current load's speed beside the newest queue readings.
  std::optional<records::ControllerDecision> observe(const records::TelemetrySample& sample, int running, int ready,
                                                    double now);
  // The same, at the steady clock's current time.
  std::optional<records::ControllerDecision> observe(const records::TelemetrySample& sample, int running, int ready);

 private:
  records::ControllerDecision change(int new_target, std::string reason, const records::TelemetrySample& sample,
                                    int running, int ready, double now);
  bool change_shows(double now) const;
  // The sample with the generation figures of the current target.
  records::TelemetrySample filtered(const records::TelemetrySample& sample);

  int target_;
  int safe_maximum_;
  config::ControllerConfig controller_;
  Baseline baseline_;
  std::deque<records::TelemetrySample> window_;
  std::size_t window_size_;
  std::optional<double> last_change_;  // none before the first change: no cooldown yet
  bool change_shown_ = true;
  bool generations_reported_ = false;  // the server has reported a generation in this run
  std::deque<double> target_ttfts_;    // of the newest generations finished at this target
  std::deque<double> target_speeds_;
  std::size_t generations_since_change_ = 0;
};

}  // namespace korvane::scheduler
