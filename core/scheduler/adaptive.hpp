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
  // change that load takes a while to form, and a lowered target waits for
  // running attempts to finish: a change empties the window, and samples
  // enter it again once the running count is within the target.
  //
  // The queue is read on every poll and shows the present load at once, so
  // from then on its readings count: a raise that makes requests wait for
  // a slot is taken back as soon as the pressure holds for the usual number
  // of samples, before requests wait long enough to time out.
  //
  // Generation figures come once per finished generation and describe the
  // load under which it ran. So they count only once the change shows in
  // them (when the baseline has them and the server reports them): after a
  // raise, as many generations as the target, and at least three, have
  // finished since (the attempts that ran at the change finish first);
  // after a decrease, the generations under way when the lowered load
  // formed (as many as the attempts running then) have finished, and three
  // more since, because those under way waited and shared under the heavier
  // load. When no generation at all finishes in two cooldown periods after
  // the load formed, the figures are taken as unavailable and a raise goes
  // on the queue alone. Until the figures show, samples carry none and no
  // raise is made; when they show, the window starts again, so that a raise
  // rests on the usual number of samples with figures.
  //
  // One generation's speed swings with its neighbours: every sample carries
  // the median time to first token and speed of the newest three
  // generations counted at this target, so that the health check sees the
  // current load's speed beside the newest queue readings.
  std::optional<records::ControllerDecision> observe(const records::TelemetrySample& sample, int running, int ready,
                                                    double now);
  // The same, at the steady clock's current time.
  std::optional<records::ControllerDecision> observe(const records::TelemetrySample& sample, int running, int ready);

 private:
  records::ControllerDecision change(int new_target, std::string reason, const records::TelemetrySample& sample,
                                    int running, int ready, double now);
  bool figures_matter() const;
  bool figures_show(double now) const;
  // The sample with the generation figures of the current target.
  records::TelemetrySample filtered(const records::TelemetrySample& sample);

  int target_;
  int safe_maximum_;
  config::ControllerConfig controller_;
  Baseline baseline_;
  std::deque<records::TelemetrySample> window_;
  std::size_t window_size_;
  std::optional<double> last_change_;  // none before the first change: no cooldown yet
  bool load_formed_ = true;            // the running count is within the target since the last change
  double load_formed_at_ = 0;
  bool figures_shown_ = true;          // generation figures of the current target count
  bool generations_reported_ = false;  // the server has reported a generation in this run
  std::deque<double> target_ttfts_;    // of the newest generations counted at this target
  std::deque<double> target_speeds_;
  std::size_t stale_generations_ = 0;  // under way when the load formed, passed over
  std::size_t needed_generations_ = 0; // counted ones that show the change
  std::size_t generations_since_load_ = 0;
};

}  // namespace korvane::scheduler
