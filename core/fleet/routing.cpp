/*
 * Finds the worker instance for a task in two steps, first a tier and then the least-pressured
 * instance in it. worker_candidates filters the inventory, least_pressured ranks what is left by
 * FleetRouter::pressure, and route uses both, directly and through tier_from_pressure when the
 * policy is "auto". If the chosen tier has no room, route tries the other tier with the same
 * filter. Nothing is reserved by a decision: the caller must record the assignment and pass fresh
 * counts, such as those from assignment_counts, before the next route can take it into account.
 */
#include "core/fleet/routing.hpp"

#include <algorithm>
#include <vector>

#include "core/records/status.hpp"
#include "core/records/terms.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;
using records::tier_from;

namespace {

using records::TaskSpec;

// Membership of the active group decides what takes up room on an instance, so changing that group
// also changes the routing counts.
bool holds_instance(records::TaskStatus status) { return records::in(records::StatusGroup::active, status); }

// Every value except "fast" maps to "fast", not just "strong".
std::string other_tier(const std::string& tier) { return word(tier == to_string(Tier::fast) ? Tier::strong : Tier::fast); }

// The basis is the opening of the final reason text. It travels with the tier so that route can
// extend it whichever rule made the choice.
struct TierChoice {
  std::string tier;
  std::string basis;
};

// The least-pressured instance; equal pressures go to the smaller id.
struct Scored {
  // Points into the inventory's instance list, so it must not be kept once that list changes.
  const ModelInstance* instance = nullptr;
  double pressure = 0.0;
};

// Returns nullopt for an empty list, which the callers read as a tier without room.
std::optional<Scored> least_pressured(const std::vector<const ModelInstance*>& candidates,
                                      const RunningCounts& running) {
  std::optional<Scored> best;
  for (const ModelInstance* candidate : candidates) {
    const double score = FleetRouter::pressure(*candidate, running_on(running, candidate->instance_id));
    // The id rule makes the result independent of list order: with "fast-b" listed before
    // "fast-a", both at 0.0, "fast-a" still wins.
    if (!best || score < best->pressure ||
        (score == best->pressure && candidate->instance_id < best->instance->instance_id)) {
      best = Scored{candidate, score};
    }
  }
  return best;
}

std::vector<const ModelInstance*> worker_candidates(const FleetInventory& inventory, const std::string& tier,
                                                    const RunningCounts& running) {
  std::vector<const ModelInstance*> out;
  for (const auto& instance : inventory.instances) {
    if (instance.capability_tier != tier || !instance.has_role(to_string(Role::worker)) || !instance.available()) continue;
    // An unknown queue length does not exclude the instance; only a known, positive one does.
    if (instance.queued_requests && *instance.queued_requests > 0) continue;
    // With a limit of 2, an instance running 1 task is kept and one running 2 is dropped.
    if (running_on(running, instance.instance_id) >= instance.effective_limit()) continue;
    out.push_back(&instance);
  }
  return out;
}

// The policy said "auto": the pool with the lower live pressure wins, the
// fast one on a tie.
TierChoice tier_from_pressure(const FleetInventory& inventory, const RunningCounts& running, std::string basis) {
  // Each pool is represented by its best instance, not by an average, so one idle instance makes a
  // whole pool look idle.
  const auto fast = least_pressured(worker_candidates(inventory, word(Tier::fast), running), running);
  const auto strong = least_pressured(worker_candidates(inventory, word(Tier::strong), running), running);
  if (fast && strong) {
    // The `<=` gives a tie to the fast pool, for example when both pools are idle at 0.0.
    const std::string tier = word(fast->pressure <= strong->pressure ? Tier::fast : Tier::strong);
    return {tier, basis + "; " + tier + " pool had lower measured pressure"};
  }
  if (fast) return {word(Tier::fast), basis + "; only fast capacity available"};
  if (strong) return {word(Tier::strong), basis + "; only strong capacity available"};
  // Neither pool has a candidate. Since route applies the same filter with the same counts, it
  // finds none either and returns nullopt.
  return {word(Tier::strong), basis + "; compatible fallback required"};
}

}  // namespace

RunningCounts assignment_counts(const records::TaskMap& tasks) {
  RunningCounts counts;
  for (const auto& [id, task] : tasks) {
    // An empty instance id counts as unset, so no entry is made under an empty key.
    if (!task.assigned_instance || task.assigned_instance->empty() || !holds_instance(task.status)) continue;
    // A new entry starts at 0, so the first task makes it 1. Instances without such tasks have no
    // entry, and running_on reads that as 0.
    ++counts[*task.assigned_instance];
  }
  return counts;
}

int running_on(const RunningCounts& running, std::string_view instance_id) {
  // Uses find, so that asking about an unknown instance adds no entry. The map's transparent
  // comparison lets it search by string_view without building a string.
  const auto it = running.find(instance_id);
  return it == running.end() ? 0 : it->second;
}

FleetRouter::FleetRouter(const FleetInventory& inventory, config::FleetRoutingConfig policy)
    : inventory_(&inventory), policy_(std::move(policy)) {}

// For example, with a limit of 4, 2 running, 1 queued, generation under way and a median of 3
// seconds, the score is 0.5 + 0.25 + 0.15 + 0.3 = 1.2.
double FleetRouter::pressure(const ModelInstance& instance, int running) {
  // Held as a double so that 2 running of 4 gives 0.5; integer division would give 0. The limit
  // must be above zero.
  const double limit = instance.effective_limit();
  double score = running / limit;
  score += instance.queued_requests.value_or(0) / limit;
  if (instance.generation_status.value_or(false)) score += 0.15;
  if (const auto ttft = json::get_number(instance.measured_profile, "median_ttft_seconds")) {
    // The cap is reached at 5 seconds, so a very slow instance cannot outweigh the load terms
    // without bound.
    score += std::min(*ttft / 10.0, 0.5);
  }
  return score;
}

std::optional<RoutingDecision> FleetRouter::route(const TaskSpec& task, const RunningCounts& running,
                                                  const std::optional<std::string>& force_tier) const {
  TierChoice choice;
  // An unrecognised forced tier is not an error: the task goes on to the normal rules below.
  if (force_tier && tier_from(*force_tier)) {
    choice = {*force_tier, "retry explicitly requested " + *force_tier};
  } else if (task.preferred_tier != records::kAnyTier) {
    // The task's own preference comes before its risk and complexity, so a high-risk task that
    // prefers "fast" starts in the fast pool.
    choice = {task.preferred_tier, "preferred_tier=" + task.preferred_tier};
  } else {
    std::string entry;
    std::string basis;
    std::string auto_basis;
    // Either value being "high" is enough, but the low branch needs both to be "low". All other
    // mixtures use the medium policy.
    if (task.complexity == "high" || task.risk == "high") {
      entry = policy_.high_complexity;
      basis = "high complexity or risk";
      auto_basis = "high complexity policy=auto";
    } else if (task.complexity == "low" && task.risk == "low") {
      entry = policy_.low_complexity;
      basis = "low complexity and risk";
      auto_basis = "low complexity policy=auto";
    } else {
      entry = policy_.medium_complexity;
      basis = "medium policy=" + entry;
      auto_basis = "medium policy=auto";
    }
    // Live pressure is read only for "auto"; a fixed entry is taken as the tier even if that pool
    // is full, and the fallback below deals with that.
    choice = entry == "auto" ? tier_from_pressure(*inventory_, running, auto_basis) : TierChoice{entry, basis};
  }

  auto candidates = worker_candidates(*inventory_, choice.tier, running);
  bool fallback = false;
  if (candidates.empty()) {
    candidates = worker_candidates(*inventory_, other_tier(choice.tier), running);
    // Set only when the other tier really has a candidate, so the flag cannot be true without an
    // instance to go with it.
    fallback = !candidates.empty();
  }
  const auto best = least_pressured(candidates, running);
  if (!best) return std::nullopt;

  const ModelInstance& chosen = *best->instance;
  // The reason names the tier that was asked for first, and a fallback is added after it, so both
  // steps can be read from the text.
  std::string reason = choice.basis + "; " + choice.tier + " pool selected";
  if (fallback) reason += "; requested pool unavailable, fell back to " + chosen.capability_tier;
  reason += "; instance had lowest normalized pressure";

  RoutingDecision decision;
  decision.task = task.id;
  // The instance's own tier, which differs from the requested one after a fallback. Callers must
  // read this field to learn where the task really runs.
  decision.tier = chosen.capability_tier;
  decision.model = chosen.model_key;
  decision.instance = chosen.instance_id;
  decision.reason = std::move(reason);
  decision.fallback = fallback;
  decision.pressure_score = best->pressure;
  // Unknown queue and generation facts are written as null, which keeps them apart from a measured
  // 0 or false.
  decision.signals = Json{
      {"running", running_on(running, chosen.instance_id)},
      {"parallel_limit", chosen.effective_limit()},
      {"queued_requests", chosen.queued_requests ? Json(*chosen.queued_requests) : Json(nullptr)},
      {"generation_status", chosen.generation_status ? Json(*chosen.generation_status) : Json(nullptr)},
  };
  return decision;
}

}  // namespace korvane::fleet
