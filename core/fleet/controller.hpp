#pragma once
// The per-instance admission controller: moves one worker instance's
// admission target down by one while the server keeps a queue for it, and up
// by one (never past its parallel limit) while it is fully used without a
// queue. The target is the instance's `admission_target` in the run's
// inventory, so the worker router sees each change at once. It works beside
// the run-wide adaptive scheduler, which sets how many tasks run in total.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"
#include "core/records/telemetry.hpp"

namespace korvane::fleet {

// Seconds on the steady clock.
double monotonic_seconds();

class InstanceAdmissionController {
 public:
  using Clock = std::function<double()>;

  // Steers the instance `instance_id` of `inventory` (the run's own, which
  // must outlive the controller). Uses the config's pressure_samples,
  // healthy_samples and cooldown_seconds.
  InstanceAdmissionController(FleetInventory& inventory, std::string instance_id, config::ControllerConfig config,
                              Clock clock = monotonic_seconds);

  // One observation of the instance: its queue length, its generating flag
  // and the run's tasks on it. Returns the change it made to the instance's
  // admission target, if any. A missing queue length counts as neither
  // pressure nor health; an instance no longer in the inventory is left
  // alone.
  std::optional<records::ControllerDecision> observe(std::optional<int> queued_requests, std::optional<bool> generating,
                                                    int running);

  const std::string& instance_id() const { return instance_id_; }
  // The steered instance, or nullptr once it has left the inventory.
  ModelInstance* instance() const { return inventory_->instance(instance_id_); }

 private:
  FleetInventory* inventory_;
  std::string instance_id_;
  config::ControllerConfig config_;
  Clock clock_;
  std::deque<bool> pressure_;
  std::deque<bool> healthy_;
  // So far back that the first observation is never inside the cooldown.
  double last_change_ = -1e12;
};

}  // namespace korvane::fleet
