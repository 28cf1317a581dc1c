#pragma once
// What a capacity calibration measures and in which order: the models it
// sends to (targets), the concurrency levels of each, the seeded order of
// those levels, the five coding-shaped workloads, and the ring of
// destinations that the combined phase spreads its requests over.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/inference/models.hpp"

namespace korvane::calibration {

struct Workload {
  std::string name;
  std::string prompt;
  std::int64_t max_output_tokens = 0;
  double minimum_output_ratio = 0.35;

  // A response with fewer output tokens than this is not valid.
  std::int64_t minimum_output_tokens() const;
};

// The five workloads in their fixed order; `quick` halves neither their
// number nor their shape, only their size (an output budget of 48 tokens
// and a 40-line listing, else 192 and 180).
std::vector<Workload> workloads(bool quick = false);

// One measured model.
struct CalibrationTarget {
  std::string key;
  // Its loaded instances' ids in the server's order, or the key alone.
  std::vector<std::string> destinations;
  int parallel_limit = 1;
  inference::Model model;

  // Requests the model serves at once across its instances.
  int capacity() const;
  // What the profile records of it: key, instances, destinations,
  // parallel_limit, capacity, format, max_context_length, load_config (the
  // first instance's, without null members) and instance_id.
  Json describe() const;
};

// The ready language models to measure: the fleet's models (in fleet order)
// when the fleet is enabled and lists any, else the configured model, else
// every ready one. `fallback_parallel` gives the parallel limit of a model
// that reports none. Fails (CoreError) when nothing suitable is loaded.
std::vector<CalibrationTarget> resolve_targets(const std::vector<inference::Model>& models,
                                               const config::Config& config,
                                               const std::function<int()>& fallback_parallel);

// The levels to measure, ascending and distinct: the requested ones above 0
// and up to the larger of `parallel` and `ceiling`, plus the ceiling itself.
std::vector<int> cap_candidates(const std::vector<int>& candidates, int parallel,
                                std::optional<int> ceiling = std::nullopt);

// The levels once per repetition, each repetition shuffled by one generator
// seeded with `seed`; a shuffle equal to the previous repetition's is
// rotated left by one place. One seed always gives one order.
std::vector<int> interleaved_order(const std::vector<int>& candidates, int repetitions, std::int64_t seed);

// How many chats a calibration sends to targets of these capacities: per
// target a warm-up and its levels once per repetition, then, with more than
// one target, the combined levels once per repetition. A short answer is
// asked once more, beyond this count.
int planned_requests(const std::vector<int>& capacities, const std::vector<int>& levels, int repetitions, int ceiling);

struct Destination {
  std::string id;
  std::string owner;  // the target's key
};
// Depth first: the first destination of every target, then the second, and
// so on, so consecutive slots fall on different models.
std::vector<Destination> combined_ring(const std::vector<CalibrationTarget>& targets);

}  // namespace korvane::calibration
