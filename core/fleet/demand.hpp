#pragma once
// Plan demand: how many instances of each configured model a run can keep
// busy, from the plan's shape. The counts only ever lower what the fleet
// configuration allows, so a plan whose tasks all want one tier does not load
// the other tier's model beyond what its planner or reviewer role needs.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/records/plan.hpp"
#include "core/support/json.hpp"

namespace korvane::fleet {

// The planned tier of a task whose routing policy is "auto": it counts
// toward both tiers.
inline constexpr std::string_view EITHER = "either";

// Model key to instance count, in configuration order.
using InstanceDemand = std::vector<std::pair<std::string, int>>;
// The count for one model, or nullopt when the demand does not name it.
std::optional<int> demand_for(const InstanceDemand& demand, std::string_view model_key);

// "strong", "fast" or "either": the task's preferred tier when not "auto",
// else the `[fleet.routing]` entry the worker router would use.
std::string planned_tier(const records::TaskSpec& task, const config::Config& config);

// The width of the widest level of the plan's dependency graph (0 for no
// tasks).
int peak_parallel_tasks(const records::Plan& plan);

// Instances to load per configured model (empty without `[[fleet.models]]`),
// trimmed to `fleet.max_loaded_instances`. `capacity` is the project's
// capacity profile; its "safe_max_concurrency" caps the worker ceiling.
InstanceDemand instance_demand(const records::Plan& plan, const config::Config& config,
                               const std::optional<Json>& capacity = std::nullopt);

}  // namespace korvane::fleet
