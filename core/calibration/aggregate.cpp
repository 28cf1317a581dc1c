/*
 * Turns measured requests into throughput figures per concurrency level, picks a starting level
 * and a safe maximum from them, and writes both into a JSON profile. Samples flow through
 * `aggregate_samples` into rows, and `recommend` reads from each row only its rate and its count
 * of invalid requests. `build_profile` runs `recommend` again for each target but takes the
 * headline figures ready-made from its caller. A figure that could not be measured stays an empty
 * optional throughout and becomes null in the JSON.
 */
#include "core/calibration/aggregate.hpp"

#include <algorithm>

#include "core/fleet/freshness.hpp"
#include "core/fleet/topology_profile.hpp"
#include "core/support/statistics.hpp"
#include "core/support/time.hpp"

namespace korvane::calibration {
namespace {

using statistics::median;
using statistics::percentile;

// Tests whether the optional holds something, not what it holds, so a measured 0 is written as 0
// and only a missing value becomes null.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// No elapsed time gives no rate instead of an infinite one. The missing rate is written as null
// and counts as 0 in `recommend`.
std::optional<double> ratio(double amount, double seconds) {
  if (seconds == 0) return std::nullopt;
  return amount / seconds;
}

// Checks the type first, so a value that is not an object reads like one without the key.
std::optional<std::int64_t> integer_member(const Json& object, const char* key) {
  return object.is_object() ? json::get_integer(object, key) : std::nullopt;
}

}  // namespace

Json Sample::to_json() const {
  Json out = Json::object();
  out["timestamp"] = timestamp;
  out["phase"] = phase;
  out["group"] = group;
  out["model"] = model;
  out["destination"] = destination;
  out["sequence"] = sequence;
  out["slot"] = slot;
  out["concurrency"] = concurrency;
  out["workload"] = workload;
  out["max_output_tokens"] = max_output_tokens;
  out["minimum_output_tokens"] = minimum_output_tokens;
  out["input_tokens"] = optional_json(input_tokens);
  out["output_tokens"] = optional_json(output_tokens);
  out["tokens_per_second"] = optional_json(tokens_per_second);
  out["ttft_seconds"] = optional_json(ttft_seconds);
  out["latency_seconds"] = latency_seconds;
  out["valid"] = valid;
  out["attempt"] = attempt;
  out["queued_predictions"] = optional_json(queued_predictions);
  out["invalid_reason"] = optional_json(invalid_reason);
  out["batch_wall_seconds"] = optional_json(batch_wall_seconds);
  return out;
}

Json AggregateRow::to_json() const {
  Json out = Json::object();
  out["valid_requests"] = valid_requests;
  out["invalid_requests"] = invalid_requests;
  out["median_wall_seconds"] = optional_json(median_wall_seconds);
  out["requests_per_second"] = optional_json(requests_per_second);
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["input_tokens_per_second"] = optional_json(input_tokens_per_second);
  out["generation_tokens_per_second"] = optional_json(generation_tokens_per_second);
  out["median_ttft_seconds"] = optional_json(median_ttft_seconds);
  out["p95_ttft_seconds"] = optional_json(p95_ttft_seconds);
  out["median_latency_seconds"] = optional_json(median_latency_seconds);
  out["p95_latency_seconds"] = optional_json(p95_latency_seconds);
  out["queued_request_observations"] = queued_request_observations;
  return out;
}

Json aggregate_json(const Aggregate& aggregate) {
  Json out = Json::object();
  for (const auto& [level, row] : aggregate) out[std::to_string(level)] = row.to_json();
  return out;
}

// Splits the samples by level first, then computes a row for each level that has a valid sample; a
// level found only in `invalid` never reaches the result. The groups hold pointers into `samples`,
// which is why that vector must stay unchanged until the rows are done.
Aggregate aggregate_samples(const std::vector<Sample>& samples) {
  std::map<int, std::vector<const Sample*>> valid;
  std::map<int, int> invalid;
  for (const Sample& sample : samples) {
    if (sample.valid) {
      valid[sample.concurrency].push_back(&sample);
    } else {
      ++invalid[sample.concurrency];
    }
  }
  Aggregate out;
  for (const auto& [level, rows] : valid) {
    AggregateRow row;
    row.valid_requests = static_cast<int>(rows.size());
    row.invalid_requests = invalid.count(level) ? invalid[level] : 0;
    std::vector<double> walls, latencies, ttfts, speeds;
    double latency_total = 0;
    for (const Sample* sample : rows) {
      if (sample->batch_wall_seconds) walls.push_back(*sample->batch_wall_seconds);
      latencies.push_back(sample->latency_seconds);
      latency_total += sample->latency_seconds;
      if (sample->ttft_seconds) ttfts.push_back(*sample->ttft_seconds);
      if (sample->tokens_per_second) speeds.push_back(*sample->tokens_per_second);
      // A sample without token counts adds 0 here but still counts as a valid request, so the
      // token sums cover only what was reported.
      row.input_tokens += sample->input_tokens.value_or(0);
      row.output_tokens += sample->output_tokens.value_or(0);
      if (sample->queued_predictions.value_or(0) > 0) ++row.queued_request_observations;
    }
    // Every sample of a batch carries its wall time, so a whole batch of
    // `level` valid samples adds its wall time once.
    double total_wall = latency_total;
    // The wall time replaces the latency sum because requests of a batch overlap. At level 2,
    // batches of 4 s and 6 s give the walls 4, 4, 6, 6; their sum 20 over 2 is 10 s, and four
    // valid requests in 10 s make a rate of 0.4.
    if (!walls.empty()) {
      total_wall = 0;
      for (double wall : walls) total_wall += wall;
      total_wall /= level;
    }
    row.median_wall_seconds = median(walls);
    row.requests_per_second = ratio(row.valid_requests, total_wall);
    row.input_tokens_per_second = ratio(static_cast<double>(row.input_tokens), total_wall);
    // This is the median speed of single requests, while the input rate above is a total over the
    // level's wall time, so the two are not on the same scale.
    row.generation_tokens_per_second = median(speeds);
    row.median_ttft_seconds = median(ttfts);
    row.p95_ttft_seconds = percentile(ttfts, 0.95);
    row.median_latency_seconds = median(latencies);
    row.p95_latency_seconds = percentile(latencies, 0.95);
    out.emplace(level, row);
  }
  return out;
}

Recommendation recommend(const Aggregate& aggregate) {
  // Must come before the search for the best rate, which dereferences the first row.
  if (aggregate.empty()) return {};
  auto rate = [](const AggregateRow& row) { return row.requests_per_second.value_or(0.0); };
  double best = rate(aggregate.begin()->second);
  for (const auto& [level, row] : aggregate) best = std::max(best, rate(row));

  Recommendation out;
  // Levels ascend, so the first match is the lowest. With rates 0.5, 0.95, 1.0 and 0.98 at levels
  // 1, 2, 4 and 8 the bar is 0.9, and level 2 wins although 4 is faster. If every rate is missing,
  // the bar is 0 and the lowest level passes.
  for (const auto& [level, row] : aggregate) {
    if (rate(row) >= 0.9 * best) {
      out.recommended = level;
      break;
    }
  }
  out.safe_max = out.recommended;
  // Searches from the top, independently of the level chosen above. In the same example the bar is
  // 0.75 and level 8 passes; one invalid request at 8 moves the result down to 4. If no level
  // qualifies, the fallback set before the loop stands.
  for (auto it = aggregate.rbegin(); it != aggregate.rend(); ++it) {
    if (it->second.invalid_requests == 0 && rate(it->second) >= 0.75 * best) {
      out.safe_max = it->first;
      break;
    }
  }
  return out;
}

// Describes the first target in the single-model fields (`model`, `load_config`,
// `tested_concurrency`) and every target in `models`. `targets` and `per_model` are matched by
// index, so they must be in the same order.
Json build_profile(const ProfileInputs& inputs) {
  const fleet::MachineNames machine = fleet::machine_names();
  const Json* first = inputs.targets.empty() ? nullptr : &inputs.targets.front();
  // Gives null both when there is no target and when the target lacks the key, so the `model`
  // object has the same keys in every profile.
  auto first_member = [&](const char* key) {
    const Json* value = first ? json::member(*first, key) : nullptr;
    return value ? *value : Json(nullptr);
  };

  std::vector<fleet::SignatureRow> signature;
  Json measured = Json::array();
  Json models = Json::array();
  for (std::size_t i = 0; i < inputs.targets.size(); ++i) {
    const Json& target = inputs.targets[i];
    const std::string key = json::get_string(target, "key").value_or("");
    measured.push_back(key);
    const Json* destinations = json::get_array(target, "destinations");
    const Json* load_config = json::get_object(target, "load_config");
    signature.push_back(fleet::SignatureRow{key, destinations ? static_cast<int>(destinations->size()) : 0,
                                            load_config ? integer_member(*load_config, "context_length") : std::nullopt,
                                            json::get_integer(target, "parallel_limit")});

    // The conditional yields a temporary in both cases, and binding it to a const reference keeps
    // it alive for this iteration. A target without an aggregate gets an empty one, and so the
    // figures 1 and 1.
    const Aggregate& own = i < inputs.per_model.size() ? inputs.per_model[i] : Aggregate{};
    const Recommendation figures = recommend(own);
    const std::int64_t capacity = json::get_integer(target, "capacity").value_or(1);
    // Starts from a copy of the target, so its whole description is kept and the measured figures
    // are added to it.
    Json entry = target;
    entry["tested_concurrency"] = aggregate_json(own);
    entry["recommended_starting_concurrency"] = figures.recommended;
    // The tightest of three limits wins: a measured 4 with capacity 4 and 3 agents gives 3. A
    // target without a capacity counts as 1.
    entry["safe_max_concurrency"] =
        std::min<std::int64_t>({figures.safe_max, capacity, static_cast<std::int64_t>(inputs.max_agents)});
    models.push_back(std::move(entry));
  }

  Json profile = Json::object();
  profile["profile_version"] = 2;
  profile["machine"] = Json{{"system", machine.system},
                            {"release", machine.release},
                            {"architecture", machine.architecture},
                            {"processor", machine.processor}};
  profile["lmstudio"] = Json{{"backend", "LM Studio"}, {"parallel_limit", inputs.fleet_capacity}};
  profile["max_agents"] = inputs.max_agents;
  profile["configuration_signature"] = fleet::configuration_signature(std::move(signature));
  profile["fleet_capacity"] = inputs.fleet_capacity;
  profile["model"] = Json{{"key", first_member("key")},
                          {"instance_id", first_member("instance_id")},
                          {"format", first_member("format")},
                          {"max_context_length", first_member("max_context_length")}};
  const Json* first_load = first ? json::get_object(*first, "load_config") : nullptr;
  profile["load_config"] = first_load ? *first_load : Json::object();
  profile["tested_concurrency"] =
      inputs.per_model.empty() ? Json::object() : aggregate_json(inputs.per_model.front());
  // Copied, not moved, because the `combined` object below needs the same list.
  profile["measured_models"] = measured;
  profile["models"] = std::move(models);
  profile["combined"] = Json{{"models", measured},
                             {"tested_concurrency", aggregate_json(inputs.combined)},
                             {"measured", !inputs.combined.empty()}};
  // Unlike the per-model cap, the limit here is the larger of capacity and agents: a measured 8
  // with capacity 8 and 3 agents stays 8. The recommendation itself is not capped.
  profile["recommended_starting_concurrency"] = inputs.headline.recommended;
  profile["safe_max_concurrency"] =
      std::min(inputs.headline.safe_max, std::max(inputs.fleet_capacity, inputs.max_agents));
  profile["created_at"] = utc_now();
  profile["interpretation"] = "starting profile; runtime admission remains adaptive";
  return profile;
}

}  // namespace korvane::calibration
