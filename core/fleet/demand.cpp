#include "core/fleet/demand.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/records/terms.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;

namespace {

int divide_up(int numerator, int denominator) { return (numerator + denominator - 1) / denominator; }

bool serves_planning_or_review(const config::FleetModelConfig& entry) {
  return entry.has_role(to_string(Role::planner)) || entry.has_role(to_string(Role::reviewer));
}

}  // namespace

std::optional<int> demand_for(const InstanceDemand& demand, std::string_view model_key) {
  for (const auto& [key, count] : demand) {
    if (key == model_key) return count;
  }
  return std::nullopt;
}

std::string planned_tier(const records::TaskSpec& task, const config::Config& config) {
  if (task.preferred_tier != records::kAnyTier) return task.preferred_tier;
  const auto& routing = config.fleet.routing;
  std::string entry;
  if (task.complexity == "high" || task.risk == "high") {
    entry = routing.high_complexity;
  } else if (task.complexity == "low" && task.risk == "low") {
    entry = routing.low_complexity;
  } else {
    entry = routing.medium_complexity;
  }
  return entry == records::kAnyTier ? std::string(EITHER) : entry;
}

int peak_parallel_tasks(const records::Plan& plan) {
  std::vector<const records::TaskSpec*> remaining;
  for (const auto& task : plan.tasks) remaining.push_back(&task);
  std::set<std::string, std::less<>> finished;
  int widest = 0;
  while (!remaining.empty()) {
    std::vector<const records::TaskSpec*> level;
    std::vector<const records::TaskSpec*> rest;
    for (const auto* task : remaining) {
      const bool ready = std::all_of(task->depends_on.begin(), task->depends_on.end(),
                                     [&](const std::string& dep) { return finished.count(dep) > 0; });
      (ready ? level : rest).push_back(task);
    }
    if (level.empty()) break;
    widest = std::max(widest, static_cast<int>(level.size()));
    for (const auto* task : level) finished.insert(task->id);
    remaining = std::move(rest);
  }
  return widest;
}

InstanceDemand instance_demand(const records::Plan& plan, const config::Config& config,
                               const std::optional<Json>& capacity) {
  const auto& entries = config.fleet.models;
  if (entries.empty()) return {};

  int ceiling = std::max(1, std::min(config.worker.max_agents, peak_parallel_tasks(plan)));
  if (capacity && capacity->is_object()) {
    const auto safe = json::get_integer(*capacity, "safe_max_concurrency");
    if (safe && *safe > 0 && *safe < ceiling) ceiling = static_cast<int>(*safe);
  }
  ceiling = std::max(1, ceiling);

  int wanted_strong = 0;
  int wanted_fast = 0;
  for (const auto& task : plan.tasks) {
    const std::string tier = planned_tier(task, config);
    if (tier == to_string(Tier::strong) || tier == EITHER) ++wanted_strong;
    if (tier == to_string(Tier::fast) || tier == EITHER) ++wanted_fast;
  }
  const int total = wanted_strong + wanted_fast == 0 ? 1 : wanted_strong + wanted_fast;

  InstanceDemand demand;
  std::map<std::string, int, std::less<>> minimum;  // from each model's first entry
  for (const auto& entry : entries) {
    const int allowed = entry.instances.value_or(1);
    const int wanted = entry.tier == to_string(Tier::strong) ? wanted_strong : wanted_fast;
    int count = 0;
    if (!entry.has_role(to_string(Role::worker))) {
      count = 1;
    } else if (wanted == 0) {
      count = serves_planning_or_review(entry) ? 1 : 0;
    } else {
      const int workers = std::max(1, divide_up(ceiling * wanted, total));
      const int per_instance = entry.parallel_limit.value_or(1);
      const int needed = std::max(1, divide_up(workers, std::max(1, per_instance)));
      count = std::min(allowed, needed);
    }
    minimum.emplace(entry.model, serves_planning_or_review(entry) ? 1 : 0);
    auto it = std::find_if(demand.begin(), demand.end(), [&](const auto& item) { return item.first == entry.model; });
    if (it == demand.end()) {
      demand.emplace_back(entry.model, count);
    } else {
      it->second = count;
    }
  }

  const int budget = config.fleet.max_loaded_instances;
  const auto sum = [&] {
    int s = 0;
    for (const auto& item : demand) s += item.second;
    return s;
  };
  while (sum() > budget) {
    std::pair<std::string, int>* largest = nullptr;
    for (auto& item : demand) {
      if (item.second <= minimum.at(item.first)) continue;
      if (!largest || item.second > largest->second) largest = &item;
    }
    if (!largest) break;
    --largest->second;
  }
  return demand;
}

}  // namespace korvane::fleet
