#pragma once
// The arithmetic of a topology calibration: which layouts of the configured
// fleet to try (how many instances of the strong and the fast model, and
// how many workers each instance serves), how repeated measurements of one
// layout combine, and which measured layout is selected.
//
// Candidate identifiers, with w a worker level and n an instance count:
// "single-1x-w<w>", "same-<n>x-w1" and "same-2x-w2" for one configured
// model; "strong-1" / "strong-1-w<w>", "strong-<n>x-w1", the same for
// "fast-", and "strong-<s>-fast-<f>" with an optional "-sw<a>-fw<b>" suffix
// for a strong and a fast model together.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"

namespace korvane::fleet {

// Every candidate within the configured bounds, in generation order, each
// marked feasible or not (the first failing bound gives its reason):
// "exceeds max_loaded_instances", "exceeds worker.max_agents", or "resource
// estimate permits at most <n> instance(s) of <key>" from
// `safe_instance_limits` (model key to the most instances an estimate
// allows).
std::vector<TopologyCandidate> generate_topology_candidates(
    const config::Config& config, const FleetInventory& inventory,
    const std::map<std::string, int>& safe_instance_limits = {});

// "replicated" (a row with several instances), else "continuous_batching"
// (a row with several workers per instance), else "heterogeneous" (several
// models), else "continuous_batching".
std::string topology_family(const TopologyCandidate& candidate);

// Whether the result counts as measured: its candidate is feasible and it
// was attempted at least once.
bool is_measured(const TopologyResult& result);

// Its success rate when set; else successful over attempted when any
// succeeded; else 1.0 when attempted, 0.0 when not.
double reliability(const TopologyResult& result);

// Repeated measurements of one candidate as one result: the candidate of the
// first measured one (else of the first), the medians of each figure's
// known values, and the counts of attempts and successes.
TopologyResult aggregate_measurements(const std::vector<TopologyResult>& measurements);

// The measured, feasible results with a known speed, most reliable first,
// then fastest; equal keys keep their order.
std::vector<std::size_t> rank_results(const std::vector<TopologyResult>& results);

// Up to three of the ranking for the agent check, one per family first,
// then the best of the rest.
std::vector<std::size_t> agent_shortlist(const std::vector<TopologyResult>& results,
                                         const std::vector<std::size_t>& ranking);

struct TopologySelection {
  std::optional<std::size_t> selected;  // index into the results
  std::string reason;
};
// Among the measured results: the best pass rates (within 0.01 of the
// highest), then the most reliable (likewise); then the lowest end-to-end
// completion time when any is known, else the highest speed.
TopologySelection select_topology(const std::vector<TopologyResult>& results);

}  // namespace korvane::fleet
