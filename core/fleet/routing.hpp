#pragma once
// The worker router: which loaded instance runs a task's coding agent.
// First a tier (a forced tier, the task's own preference, the configured
// policy, or live pressure when the policy says "auto"), then the
// least-pressured instance of that tier that still has room. It never calls
// the inference server; it reads the run's inventory as it is at the moment
// of the call.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"
#include "core/records/plan.hpp"
#include "core/records/run_state.hpp"

namespace korvane::fleet {

// Instance id to the number of the run's tasks holding it.
using RunningCounts = std::map<std::string, int, std::less<>>;

// Counts each task for its `assigned_instance` (when set and not empty)
// while it is running, retrying, reviewing or validating.
RunningCounts assignment_counts(const records::TaskMap& tasks);
// The count of one instance, 0 when absent.
int running_on(const RunningCounts& running, std::string_view instance_id);

class FleetRouter {
 public:
  // The inventory is the run's own, shared with the orchestrator: it must
  // outlive the router and is never copied.
  FleetRouter(const FleetInventory& inventory, config::FleetRoutingConfig policy);

  // The instance for `task`, or nullopt when no worker instance of either
  // tier has room. A `force_tier` other than "fast" or "strong" is ignored.
  std::optional<RoutingDecision> route(const records::TaskSpec& task, const RunningCounts& running,
                                       const std::optional<std::string>& force_tier = std::nullopt) const;

  // Normalized pressure of one instance with `running` tasks on it: running
  // and queued requests over the effective limit, plus 0.15 while it
  // generates, plus a tenth of its measured median time to first token (at
  // most 0.5).
  static double pressure(const ModelInstance& instance, int running);

 private:
  const FleetInventory* inventory_;
  config::FleetRoutingConfig policy_;
};

}  // namespace korvane::fleet
