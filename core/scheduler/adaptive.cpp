/*
 * Moves the target number of workers up or down by one, judging telemetry samples against a
 * calibrated baseline. Each sample enters through observe, which waits for the target's load to
 * form, turns the generation figures into medians, stores the result in a window and then looks
 * for pressure before it looks for headroom. A change empties the window and the medians and
 * starts the waiting again, so figures measured under one target do not decide the next step.
 * Calls must come in time order and must not overlap, since they change this state without a lock.
 */
#include "core/scheduler/adaptive.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace korvane::scheduler {
namespace {

using records::TelemetrySample;

// The newest `count` values that `field` reports in the window, newest first;
// fewer when the window has fewer.
template <class T>
std::vector<T> newest(const std::deque<TelemetrySample>& window, std::optional<T> TelemetrySample::*field,
                      std::size_t count) {
  // Samples without the field are skipped, so the values may come from samples that are not
  // neighbours.
  std::vector<T> values;
  for (auto it = window.rbegin(); it != window.rend() && values.size() < count; ++it) {
    if ((*it).*field) values.push_back(*((*it).*field));
  }
  return values;
}

// Too few values fail the test, so missing evidence does not count as evidence. All values are
// tested, not just the first count of them, so callers pass a list already cut to length.
template <class T>
bool all_of(const std::vector<T>& values, std::size_t count, std::function<bool(T)> test) {
  return values.size() >= count && std::all_of(values.begin(), values.end(), test);
}

// With three values one outlier cannot move the median far: 1.0, 9.0 and 1.2 give 1.2.
constexpr std::size_t kFilteredGenerations = 3;

// Keeps the newest `kFilteredGenerations` values; returns their median.
std::optional<double> push_median(std::deque<double>& values, const std::optional<double>& value) {
  // Without a new value the earlier ones stay, so the last median is given again. An even number
  // gives the mean of the middle two: 1.0 and 3.0 give 2.0.
  if (value) {
    values.push_back(*value);
    while (values.size() > kFilteredGenerations) values.pop_front();
  }
  if (values.empty()) return std::nullopt;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t middle = sorted.size() / 2;
  return sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

bool reports_generation(const TelemetrySample& sample) {
  return sample.ttft_seconds.has_value() || sample.tokens_per_second.has_value();
}

}  // namespace

// Keeps the target between 1 and the safe maximum from the start: 8 with a maximum of 4 gives 4,
// and 0 gives 1. Without a baseline there are no limits, and only the queue can show pressure.
AdaptiveScheduler::AdaptiveScheduler(int starting, int safe_maximum, config::ControllerConfig controller,
                                     std::optional<Baseline> baseline)
    : target_(std::max(1, std::min(starting, safe_maximum))),
      safe_maximum_(std::max(1, safe_maximum)),
      controller_(controller),
      baseline_(baseline.value_or(Baseline{})),
      window_size_(static_cast<std::size_t>(
          std::max({controller.pressure_samples, controller.healthy_samples, 20}))) {}

std::optional<records::ControllerDecision> AdaptiveScheduler::observe(const TelemetrySample& sample, int running,
                                                                     int ready) {
  // A steady clock does not jump when the system time is set, which would cut short or stretch the
  // cooldown.
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return observe(sample, running, ready, now);
}

std::optional<records::ControllerDecision> AdaptiveScheduler::observe(const TelemetrySample& sample, int running,
                                                                     int ready, double now) {
  generations_reported_ = generations_reported_ || reports_generation(sample);
  if (!load_formed_) {
    // After a lowering, more workers than the target may still run. Their samples describe the old
    // load and are dropped.
    if (running > target_) return std::nullopt;
    load_formed_ = true;
    load_formed_at_ = now;
    // The running workers may be in generations begun under the heavier load, so as many reports
    // are left out of the medians.
    stale_generations_ = static_cast<std::size_t>(running);
  }
  TelemetrySample current = filtered(sample);
  // Must follow filtered, which counts this sample's generation. The window starts afresh because
  // its earlier samples were stored without their figures.
  if (!figures_shown_ && figures_show(now)) {
    figures_shown_ = true;
    window_.clear();
  }
  if (!figures_shown_) {
    current.ttft_seconds.reset();
    current.tokens_per_second.reset();
  }
  window_.push_back(current);
  while (window_.size() > window_size_) window_.pop_front();
  // Samples are still collected during the cooldown; only the decision waits.
  if (last_change_ && now - *last_change_ < controller_.cooldown_seconds) return std::nullopt;

  const auto pressure = static_cast<std::size_t>(std::max(0, controller_.pressure_samples));
  const auto healthy = static_cast<std::size_t>(std::max(0, controller_.healthy_samples));
  // For example, a baseline of 2.0 seconds and a ratio of 1.5 give a limit of 3.0 seconds.
  const auto ttft_limit = baseline_.ttft_seconds ? std::optional(*baseline_.ttft_seconds *
                                                                 controller_.ttft_degradation_ratio)
                                                 : std::nullopt;
  const auto speed_limit = baseline_.tokens_per_second
                               ? std::optional(*baseline_.tokens_per_second * controller_.throughput_degradation_ratio)
                               : std::nullopt;

  const auto queues = newest(window_, &TelemetrySample::queued_predictions, std::max(pressure, healthy));
  const std::vector<int> pressured_queues(queues.begin(), queues.begin() + static_cast<long>(std::min(queues.size(), pressure)));
  const bool queue_pressure = all_of<int>(pressured_queues, pressure, [](int q) { return q > 0; });
  const bool ttft_pressure =
      ttft_limit && all_of<double>(newest(window_, &TelemetrySample::ttft_seconds, pressure), pressure,
                                   [&](double t) { return t > *ttft_limit; });
  const bool speed_pressure =
      speed_limit && all_of<double>(newest(window_, &TelemetrySample::tokens_per_second, pressure), pressure,
                                    [&](double s) { return s < *speed_limit; });

  // One kind of pressure is enough to lower the target. The queue can do so before the generation
  // figures have settled; raising has to wait for them.
  if ((queue_pressure || ttft_pressure || speed_pressure) && target_ > 1) {
    std::vector<std::string> parts;
    if (queue_pressure) parts.emplace_back("LM Studio queue remained non-zero");
    if (ttft_pressure) parts.emplace_back("TTFT degraded relative to calibration");
    if (speed_pressure) parts.emplace_back("generation throughput degraded relative to calibration");
    std::string reason;
    for (const auto& part : parts) reason += (reason.empty() ? "" : "; ") + part;
    return change(target_ - 1, reason, current, running, ready, now);
  }
  if (!figures_shown_) return std::nullopt;

  const std::vector<int> healthy_queues(queues.begin(), queues.begin() + static_cast<long>(std::min(queues.size(), healthy)));
  const bool queue_clear = all_of<int>(healthy_queues, healthy, [](int q) { return q == 0; });
  const bool queue_unavailable =
      window_.size() >= healthy && std::none_of(window_.begin(), window_.end(), [](const TelemetrySample& s) {
        return s.queued_predictions.has_value();
      });
  const auto with_generation = static_cast<std::size_t>(std::count_if(
      window_.begin(), window_.end(),
      [](const TelemetrySample& s) { return s.ttft_seconds.has_value() || s.tokens_per_second.has_value(); }));
  // Without any queue depth in the window, a raise needs the target fully occupied, or the samples
  // would say nothing about the load it allows.
  const bool saturated_without_queue = queue_unavailable && with_generation >= healthy && running >= target_;
  const std::size_t recent_count = std::min(window_.size(), healthy);
  bool no_bad_ttft = true, no_bad_speed = true;
  for (std::size_t i = 0; i < recent_count; ++i) {
    const TelemetrySample& s = window_[window_.size() - 1 - i];
    // A missing figure or limit does not block a raise, but a figure exactly at the limit does,
    // although it is no pressure either: the target then stays.
    if (s.ttft_seconds && ttft_limit && !(*s.ttft_seconds < *ttft_limit)) no_bad_ttft = false;
    if (s.tokens_per_second && speed_limit && !(*s.tokens_per_second > *speed_limit)) no_bad_speed = false;
  }
  if (ready > 0 && (queue_clear || saturated_without_queue) && no_bad_ttft && no_bad_speed &&
      target_ < safe_maximum_) {
    return change(target_ + 1,
                  queue_clear ? "ready backlog and sustained LM Studio headroom"
                              : "cautious probe: ready backlog, occupied target, and live generation telemetry; "
                                "queue depth unavailable",
                  current, running, ready, now);
  }
  return std::nullopt;
}

bool AdaptiveScheduler::figures_matter() const {
  return generations_reported_ && (baseline_.ttft_seconds.has_value() || baseline_.tokens_per_second.has_value());
}

bool AdaptiveScheduler::figures_show(double now) const {
  if (!figures_matter()) return true;
  // With 3 stale and 3 needed generations, the first three reports are skipped and the figures
  // show at the sixth.
  if (generations_since_load_ >= stale_generations_ + needed_generations_) return true;
  // If no generation has been reported for two cooldowns, the wait ends so that the queue can
  // decide alone. Once one has come, the rest are awaited.
  return generations_since_load_ == 0 && now - load_formed_at_ >= 2 * controller_.cooldown_seconds;
}

TelemetrySample AdaptiveScheduler::filtered(const TelemetrySample& sample) {
  bool counted = false;
  if (reports_generation(sample)) counted = ++generations_since_load_ > stale_generations_;
  TelemetrySample out = sample;
  out.ttft_seconds = push_median(target_ttfts_, counted ? sample.ttft_seconds : std::nullopt);
  out.tokens_per_second = push_median(target_speeds_, counted ? sample.tokens_per_second : std::nullopt);
  return out;
}

// The sample must not be a reference into the window, which is emptied before the signals are read
// from it.
records::ControllerDecision AdaptiveScheduler::change(int new_target, std::string reason,
                                                     const TelemetrySample& sample, int running, int ready,
                                                     double now) {
  const int old_target = target_;
  target_ = std::clamp(new_target, 1, safe_maximum_);
  last_change_ = now;
  window_.clear();
  target_ttfts_.clear();
  target_speeds_.clear();
  // A raised target's load forms at the next admission, which comes before
  // the next sample the run takes; a lowered one's when attempts finish.
  const bool lowered = target_ < old_target;
  load_formed_ = !lowered;
  load_formed_at_ = now;
  stale_generations_ = 0;
  // A raise to 5 needs five generations, a raise to 2 still three, enough to fill the median.
  needed_generations_ = lowered ? kFilteredGenerations
                                : std::max<std::size_t>(kFilteredGenerations, static_cast<std::size_t>(target_));
  generations_since_load_ = 0;
  figures_shown_ = false;
  records::ControllerDecision decision;
  decision.old_target = old_target;
  decision.new_target = target_;
  decision.reason = std::move(reason);
  // An absent signal is recorded as null, which keeps it apart from a measured 0.
  auto optional_json = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  decision.signals = Json{{"queued_predictions", optional_json(sample.queued_predictions)},
                          {"ttft_seconds", optional_json(sample.ttft_seconds)},
                          {"tokens_per_second", optional_json(sample.tokens_per_second)},
                          {"running_workers", running},
                          {"ready_tasks", ready}};
  return decision;
}

}  // namespace korvane::scheduler
