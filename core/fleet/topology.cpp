/*
 * Turns the fleet configuration into candidate layouts and turns measurements of them into one
 * choice. Generation first lists layouts and then marks the ones that break a bound, so rejected
 * layouts stay in the output with their reason. Repeated measurements fold into one result per
 * layout, and ranking, shortlisting and selection work on a vector of such results. Those steps
 * pass positions in that vector rather than copies, so the vector must keep its order while the
 * positions are in use.
 */
#include "core/fleet/topology.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "core/records/terms.hpp"
#include "core/support/statistics.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;
namespace {

// The parallel limit a model's instances offer: the largest effective limit
// of its loaded instances, else the entry's parallel limit (1 when unset);
// never above the agent ceiling, never below 1.
int parallel_of(const config::FleetModelConfig& entry, const config::Config& config, const FleetInventory& inventory) {
  std::optional<int> loaded;
  for (const auto& instance : inventory.instances) {
    // Instances are matched by model key. Loaded limits of 2 and 4 give 4 even when the entry sets
    // 8, and an agent ceiling of 3 then lowers that to 3.
    if (instance.model_key == entry.model) loaded = std::max(loaded.value_or(0), instance.effective_limit());
  }
  const int limit = loaded.value_or(entry.parallel_limit.value_or(1));
  return std::max(1, std::min(limit, config.worker.max_agents));
}

// 1, min(2, p), min(4, p) and p, ascending and distinct.
std::vector<int> worker_levels(int p) {
  // The set sorts and removes repeats: p = 1 gives {1}, p = 3 gives {1, 2, 3} and p = 8 gives {1,
  // 2, 4, 8}. With p at least 1, the first level is 1 and the last is p.
  std::set<int> levels = {1, std::min(2, p), std::min(4, p), p};
  return {levels.begin(), levels.end()};
}

struct Generator {
  std::vector<TopologyCandidate> out;
  std::set<std::string> seen;

  void add(std::string id, std::vector<TopologyInstance> rows) {
    // The first layout with a given identifier wins; a later one is dropped whatever its rows
    // hold.
    if (!seen.insert(id).second) return;
    TopologyCandidate candidate;
    candidate.id = std::move(id);
    candidate.total_instances = 0;
    candidate.total_workers = 0;
    // The totals must be summed before the rows are moved into the candidate below.
    for (const auto& row : rows) {
      candidate.total_instances += row.count;
      candidate.total_workers += row.count * row.workers_per_instance;
    }
    candidate.instances = std::move(rows);
    out.push_back(std::move(candidate));
  }
};

TopologyInstance row_of(const config::FleetModelConfig& entry, int count, int workers) {
  return TopologyInstance{entry.model, entry.tier, count, workers};
}

// "<prefix>-1" or "<prefix>-1-w<w>" per worker level, then "<prefix>-<n>x-w1".
void add_tier(Generator& generator, const std::string& prefix, const config::FleetModelConfig& entry,
              const std::vector<int>& levels, int maximum) {
  // With levels {1, 2, 4}, prefix "strong" and maximum 3 this yields strong-1, strong-1-w2 and
  // strong-1-w4, then strong-2x-w1 and strong-3x-w1 from the loop below.
  for (int w : levels) {
    generator.add(prefix + "-1" + (w > 1 ? "-w" + std::to_string(w) : ""), {row_of(entry, 1, w)});
  }
  for (int n = 2; n <= maximum; ++n) {
    generator.add(prefix + "-" + std::to_string(n) + "x-w1", {row_of(entry, n, 1)});
  }
}

}  // namespace

std::vector<TopologyCandidate> generate_topology_candidates(const config::Config& config,
                                                            const FleetInventory& inventory,
                                                            const std::map<std::string, int>& safe_instance_limits) {
  const auto& entries = config.fleet.models;
  if (entries.empty()) return {};
  // At most three instances are tried however many the configuration allows: a setting of 8 gives
  // 3, a setting of 2 gives 2.
  const int maximum = std::min(config.fleet.max_loaded_instances, 3);
  Generator generator;

  if (entries.size() == 1) {
    const auto& entry = entries.front();
    const int p = parallel_of(entry, config, inventory);
    for (int w : worker_levels(p)) generator.add("single-1x-w" + std::to_string(w), {row_of(entry, 1, w)});
    for (int n = 2; n <= maximum; ++n) {
      generator.add("same-" + std::to_string(n) + "x-w1", {row_of(entry, n, 1)});
      // Two workers on each of two instances need a parallel limit of at least 2. Adding the
      // layout inside the loop places it between same-2x-w1 and same-3x-w1.
      if (n == 2 && p >= 2) generator.add("same-2x-w2", {row_of(entry, 2, 2)});
    }
  } else {
    // Finds the first configured entry of a tier, so later entries of the same tier take no part.
    // The pointer refers into the configuration's own list; null means the tier is absent, and
    // without either tier no layout is generated.
    auto first_of = [&](Tier tier) -> const config::FleetModelConfig* {
      for (const auto& entry : entries) {
        if (entry.tier == to_string(tier)) return &entry;
      }
      return nullptr;
    };
    const auto* strong = first_of(Tier::strong);
    const auto* fast = first_of(Tier::fast);
    // The levels are empty only when the tier is absent, which is why back() is called on them
    // only after both pointers have been checked.
    const std::vector<int> strong_levels = strong ? worker_levels(parallel_of(*strong, config, inventory)) : std::vector<int>{};
    const std::vector<int> fast_levels = fast ? worker_levels(parallel_of(*fast, config, inventory)) : std::vector<int>{};
    if (strong) add_tier(generator, word(Tier::strong), *strong, strong_levels, maximum);
    if (fast) add_tier(generator, word(Tier::fast), *fast, fast_levels, maximum);
    if (strong && fast) {
      const int strong_top = strong_levels.back();
      const int fast_top = fast_levels.back();
      // Each pair has at least one instance of both models and at most `maximum` together: for 3
      // the pairs are 1+1, 1+2 and 2+1, for 1 there are none.
      for (int s = 1; s <= maximum - 1; ++s) {
        for (int f = 1; f <= maximum - s; ++f) {
          // Worker levels rise on one side at a time, plus one shared step to 2 and 2, which
          // avoids the full product. Strong levels {1, 2, 4} with fast levels {1, 2} give (1,1),
          // (1,2), (2,1), (2,2), (4,1), in the set's sorted order.
          std::set<std::pair<int, int>> variants = {{1, 1}};
          for (int w : strong_levels) {
            if (w > 1) variants.insert({w, 1});
          }
          for (int w : fast_levels) {
            if (w > 1) variants.insert({1, w});
          }
          if (strong_top > 1 && fast_top > 1) variants.insert({std::min(2, strong_top), std::min(2, fast_top)});
          for (const auto& [a, b] : variants) {
            std::string id = "strong-" + std::to_string(s) + "-fast-" + std::to_string(f);
            // Once one side differs from 1 both levels are named, as in strong-2-fast-1-sw1-fw2,
            // so the variants of a pair keep distinct identifiers.
            if (a != 1 || b != 1) id += "-sw" + std::to_string(a) + "-fw" + std::to_string(b);
            generator.add(std::move(id), {row_of(*strong, s, a), row_of(*fast, f, b)});
          }
        }
      }
    }
  }

  for (TopologyCandidate& candidate : generator.out) {
    std::optional<std::string> reason;
    // The loops above already stay within this bound, but the one-instance layouts are added
    // regardless, so the check takes effect when the setting is below 1.
    if (candidate.total_instances > config.fleet.max_loaded_instances) {
      reason = "exceeds max_loaded_instances";
    } else if (candidate.total_workers > config.worker.max_agents) {
      reason = "exceeds worker.max_agents";
    } else {
      for (const auto& row : candidate.instances) {
        const auto limit = safe_instance_limits.find(row.model);
        // A model without an entry in the map is not limited, while an entry of 0 rules out even
        // one instance.
        if (limit != safe_instance_limits.end() && row.count > limit->second) {
          reason = "resource estimate permits at most " + std::to_string(limit->second) + " instance(s) of " +
                   row.model;
          break;
        }
      }
    }
    if (reason) {
      candidate.feasible = false;
      candidate.feasibility_reason = *reason;
    }
  }
  return generator.out;
}

std::string topology_family(const TopologyCandidate& candidate) {
  const auto& rows = candidate.instances;
  // The order of the tests decides mixed cases: strong-2-fast-1-sw2-fw1 is replicated,
  // strong-1-fast-1-sw2-fw1 is continuous_batching, and strong-1-fast-1 is heterogeneous.
  if (std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.count > 1; })) return "replicated";
  if (std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.workers_per_instance > 1; })) {
    return "continuous_batching";
  }
  std::set<std::string> models;
  for (const auto& row : rows) models.insert(row.model);
  return models.size() > 1 ? "heterogeneous" : "continuous_batching";
}

bool is_measured(const TopologyResult& result) { return result.candidate.feasible && result.repetitions > 0; }

double reliability(const TopologyResult& result) {
  // A result from aggregate_measurements has this rate whenever it combined something, so zero
  // successes in three attempts stay 0.0 and don't reach the 1.0 fallback below.
  if (result.measurement_success_rate) return *result.measurement_success_rate;
  if (result.successful_repetitions > 0) {
    return static_cast<double>(result.successful_repetitions) / std::max(1, result.repetitions);
  }
  return result.repetitions > 0 ? 1.0 : 0.0;
}

TopologyResult aggregate_measurements(const std::vector<TopologyResult>& measurements) {
  TopologyResult out;
  if (measurements.empty()) return out;
  const TopologyResult* first_measured = nullptr;
  for (const auto& measurement : measurements) {
    if (is_measured(measurement)) {
      first_measured = &measurement;
      break;
    }
  }
  out.candidate = (first_measured ? *first_measured : measurements.front()).candidate;
  // Takes a pointer to the member so that one helper serves all the figures. Unknown values are
  // left out rather than counted as zero: 40, unknown, 44 and 42 have the median 42.
  auto median_over = [&](std::optional<double> TopologyResult::*figure) {
    std::vector<double> values;
    for (const auto& measurement : measurements) {
      if (measurement.*figure) values.push_back(*(measurement.*figure));
    }
    return statistics::median(std::move(values));
  };
  out.pass_rate = median_over(&TopologyResult::pass_rate);
  out.median_completion_seconds = median_over(&TopologyResult::median_completion_seconds);
  out.direct_wall_seconds = median_over(&TopologyResult::direct_wall_seconds);
  out.median_ttft_seconds = median_over(&TopologyResult::median_ttft_seconds);
  out.generation_tokens_per_second = median_over(&TopologyResult::generation_tokens_per_second);
  out.resource_pressure = median_over(&TopologyResult::resource_pressure);
  // Counts the entries passed in, not the sum of their own repetitions. Three entries of which two
  // are measured give 3, 2 and a rate of about 0.67.
  out.repetitions = static_cast<int>(measurements.size());
  out.successful_repetitions =
      static_cast<int>(std::count_if(measurements.begin(), measurements.end(), is_measured));
  out.measurement_success_rate = static_cast<double>(out.successful_repetitions) / out.repetitions;
  return out;
}

std::vector<std::size_t> rank_results(const std::vector<TopologyResult>& results) {
  std::vector<std::size_t> ranking;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Requiring a speed here is what allows the comparison below to dereference it unchecked.
    if (results[i].candidate.feasible && results[i].generation_tokens_per_second) ranking.push_back(i);
  }
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
    const double ra = reliability(results[a]);
    const double rb = reliability(results[b]);
    // Exact comparison keeps the ordering consistent, which the sort requires. Reliability
    // outranks speed: 1.0 at 30 tokens per second comes before 0.67 at 90.
    if (ra != rb) return ra > rb;
    return *results[a].generation_tokens_per_second > *results[b].generation_tokens_per_second;
  });
  return ranking;
}

std::vector<std::size_t> agent_shortlist(const std::vector<TopologyResult>& results,
                                         const std::vector<std::size_t>& ranking) {
  constexpr std::size_t kShortlist = 3;
  std::vector<std::size_t> out;
  std::set<std::string> families;
  // If the ranking's families are replicated, replicated, continuous_batching, this pass takes the
  // first and third. The second pass then appends the second, so the output need not follow the
  // ranking's order.
  for (std::size_t index : ranking) {
    if (out.size() == kShortlist) break;
    if (families.insert(topology_family(results[index].candidate)).second) out.push_back(index);
  }
  for (std::size_t index : ranking) {
    if (out.size() == kShortlist) break;
    if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  return out;
}

TopologySelection select_topology(const std::vector<TopologyResult>& results) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (is_measured(results[i])) kept.push_back(i);
  }
  if (kept.empty()) return {std::nullopt, "No feasible topology produced measurements."};

  // Narrows the survivors to those within an absolute 0.01 of the best among them: of 0.90, 0.895
  // and 0.88 the first two stay. A result without the figure is dropped.
  auto keep_within = [&](auto figure) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i : kept) {
      if (const auto value = figure(results[i])) best = std::max(best, *value);
    }
    std::vector<std::size_t> out;
    for (std::size_t i : kept) {
      const auto value = figure(results[i]);
      if (value && *value >= best - 0.01) out.push_back(i);
    }
    return out;
  };
  const bool any_pass_rate =
      std::any_of(kept.begin(), kept.end(), [&](std::size_t i) { return results[i].pass_rate.has_value(); });
  // Without the guard, a set with no known pass rate would be emptied here, and the later
  // dereference of the minimum needs at least one survivor.
  if (any_pass_rate) kept = keep_within([](const TopologyResult& r) { return r.pass_rate; });
  // Reliability has a value for every result, so the best one stays. It is compared only among
  // those left by the pass-rate step.
  kept = keep_within([](const TopologyResult& r) { return std::optional<double>(reliability(r)); });

  // When no layout passed its agent check, the checks' times are those of
  // failures and say nothing of how well a layout works: the choice then
  // rests on the direct measurements, provisionally.
  const bool none_passed = any_pass_rate && std::all_of(kept.begin(), kept.end(), [&](std::size_t i) {
    return results[i].pass_rate.value_or(0.0) <= 0.0;
  });
  const bool any_completion = !none_passed && std::any_of(kept.begin(), kept.end(), [&](std::size_t i) {
    return results[i].median_completion_seconds.has_value();
  });
  if (any_completion) {
    // An unknown time sorts behind the known ones, and this branch runs only when at least one
    // survivor has a time.
    constexpr double kUnknown = std::numeric_limits<double>::infinity();
    const auto best = std::min_element(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
      const auto key = [&](std::size_t i) {
        // Pairs compare time first, so 12.0 s at pressure 0.9 beats 12.1 s at 0.2. If both parts
        // are equal, the earlier result wins.
        return std::pair(results[i].median_completion_seconds.value_or(kUnknown),
                         results[i].resource_pressure.value_or(0.0));
      };
      return key(a) < key(b);
    });
    return {*best,
            "Validation and measurement repeatability remained acceptable; selected the lowest measured end-to-end "
            "completion time, using resource pressure only as a tie breaker."};
  }
  const auto best = std::min_element(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    const auto key = [&](std::size_t i) {
      // Negating the speed lets the minimum find the fastest. Equal speeds are decided by the
      // shorter time to first token, with an unknown one last.
      return std::pair(-results[i].generation_tokens_per_second.value_or(0.0),
                       results[i].median_ttft_seconds.value_or(std::numeric_limits<double>::infinity()));
    };
    return key(a) < key(b);
  });
  return {*best,
          "No agent completion measurement was available; selected the best repeatable direct-inference candidate "
          "provisionally. Agent validation is still recommended."};
}

}  // namespace korvane::fleet
