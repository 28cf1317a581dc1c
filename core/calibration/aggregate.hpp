#pragma once
// The arithmetic of a capacity calibration: request samples become one
// aggregate row per concurrency level, the rows give a recommended starting
// concurrency and a safe maximum, and everything together becomes the
// capacity profile (capacity.json) that run creation seeds its admission
// from.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/json.hpp"

namespace korvane::calibration {

// One measured request: a line of samples.jsonl.
struct Sample {
  std::string timestamp;  // when the response was handled
  std::string phase;      // "model" or "combined"
  std::string group;      // the target's key, or every key joined by " + "
  std::string model;      // the model that owns the destination
  std::string destination;
  int sequence = 0;  // the batch's index in its phase's order
  int slot = 0;      // the request's index in its batch
  int concurrency = 0;
  std::string workload;
  std::int64_t max_output_tokens = 0;
  std::int64_t minimum_output_tokens = 0;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<double> tokens_per_second;
  std::optional<double> ttft_seconds;
  double latency_seconds = 0;
  bool valid = false;
  int attempt = 1;
  std::optional<int> queued_predictions;
  std::optional<std::string> invalid_reason;
  std::optional<double> batch_wall_seconds;

  Json to_json() const;
};

// The figures of one concurrency level; `to_json` writes them in this order.
struct AggregateRow {
  int valid_requests = 0;
  int invalid_requests = 0;
  std::optional<double> median_wall_seconds;
  std::optional<double> requests_per_second;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<double> input_tokens_per_second;
  std::optional<double> generation_tokens_per_second;
  std::optional<double> median_ttft_seconds;
  std::optional<double> p95_ttft_seconds;
  std::optional<double> median_latency_seconds;
  std::optional<double> p95_latency_seconds;
  int queued_request_observations = 0;

  Json to_json() const;
};

// Level to its row, levels ascending; only levels with a valid sample.
using Aggregate = std::map<int, AggregateRow>;
// {"<level>": row, ...}.
Json aggregate_json(const Aggregate& aggregate);

// Groups the valid samples by concurrency. A level's wall time is the sum of
// its batch wall times over the level (each whole batch once), or without
// them the sum of the latencies; its rate is valid requests over that.
Aggregate aggregate_samples(const std::vector<Sample>& samples);

struct Recommendation {
  int recommended = 1;
  int safe_max = 1;
};
// The lowest level within 90 % of the best rate; the safe maximum is the
// highest level without invalid requests within 75 % of it (the recommended
// level when none is), and may lie below the recommendation. A missing
// rate counts 0; an empty aggregate gives (1, 1).
Recommendation recommend(const Aggregate& aggregate);

// What the runner measured, for the profile.
struct ProfileInputs {
  // Per measured model, in calibration order: the description the runner
  // passes (key, instances, destinations, parallel_limit, capacity, format,
  // max_context_length, load_config, instance_id).
  std::vector<Json> targets;
  std::vector<Aggregate> per_model;  // one per target, same order
  Aggregate combined;                // empty without a combined phase
  Recommendation headline;
  int fleet_capacity = 1;
  int max_agents = 1;
};

// The capacity profile document (capacity.json).
Json build_profile(const ProfileInputs& inputs);

}  // namespace korvane::calibration
