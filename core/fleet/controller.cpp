/*
 * Turns repeated observations of one model instance into changes of its admission target by one
 * step at a time. Each observation adds a flag to a pressure window and to a health window; once
 * the cooldown has passed, a full window of true flags lowers or raises the target. The change is
 * written straight into the shared inventory, and both windows are then emptied so that the next
 * change needs new evidence.
 */
#include "core/fleet/controller.hpp"

#include <algorithm>
#include <chrono>

namespace korvane::fleet {
namespace {

// A window needs room for at least one observation to say anything.
std::size_t window_size(int samples) { return static_cast<std::size_t>(std::max(1, samples)); }

// The size check has to be there because all_of is true for an empty window, which is what each
// change leaves behind.
bool full_and_true(const std::deque<bool>& window, std::size_t size) {
  return window.size() >= size && std::all_of(window.begin(), window.end(), [](bool v) { return v; });
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

InstanceAdmissionController::InstanceAdmissionController(FleetInventory& inventory, std::string instance_id,
                                                         config::ControllerConfig config, Clock clock)
    : inventory_(&inventory),
      instance_id_(std::move(instance_id)),
      config_(std::move(config)),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

std::optional<records::ControllerDecision> InstanceAdmissionController::observe(std::optional<int> queued_requests,
                                                                               std::optional<bool> generating,
                                                                               int running) {
  // Looked up anew on each call, since the instance may have left the inventory since the last
  // one.
  ModelInstance* steered = instance();
  if (!steered) return std::nullopt;
  const int target = steered->effective_limit();

  const bool pressured = queued_requests && *queued_requests > 0;
  // An unknown queue makes both flags false, which breaks either streak. With a target of 2, three
  // running tasks on a generating instance are not healthy.
  const bool healthy = queued_requests && *queued_requests == 0 && (!generating.value_or(false) || running <= target);
  const std::size_t pressure_size = window_size(config_.pressure_samples);
  const std::size_t healthy_size = window_size(config_.healthy_samples);
  pressure_.push_back(pressured);
  healthy_.push_back(healthy);
  while (pressure_.size() > pressure_size) pressure_.pop_front();
  while (healthy_.size() > healthy_size) healthy_.pop_front();

  const double now = clock_();
  // The samples are stored before this return, so those taken during the cooldown count as soon as
  // it ends.
  if (now - last_change_ < config_.cooldown_seconds) return std::nullopt;

  int new_target = target;
  std::string reason;
  if (full_and_true(pressure_, pressure_size)) {
    new_target = std::max(1, target - 1);
    reason = "sustained per-instance queue pressure";
  } else if (full_and_true(healthy_, healthy_size) && running >= target) {
    // Without a known parallel limit the instance is never raised, and a
    // raise never ends below where it started.
    const int ceiling = steered->parallel_limit.value_or(0) > 0 ? *steered->parallel_limit : target;
    // A target of 2 under a limit of 4 becomes 3; a target of 5 above that limit stays 5.
    new_target = std::max(target, std::min(target + 1, ceiling));
    reason = "sustained per-instance inference headroom";
  }
  // Returning here keeps the windows and starts no cooldown.
  if (new_target == target) return std::nullopt;

  steered->admission_target = new_target;
  last_change_ = now;
  pressure_.clear();
  healthy_.clear();
  records::ControllerDecision decision;
  decision.old_target = target;
  decision.new_target = new_target;
  decision.reason = std::move(reason);
  decision.signals = Json{{"instance_id", instance_id_},
                          {"queued_requests", optional_json(queued_requests)},
                          {"generating", optional_json(generating)},
                          {"running", running}};
  return decision;
}

}  // namespace korvane::fleet
