#include "core/calibration/plan.hpp"

#include <algorithm>
#include <set>

#include "core/inference/backend.hpp"
#include "core/lmstudio/client.hpp"
#include "core/support/errors.hpp"
#include "core/support/shuffle.hpp"
#include "core/support/text.hpp"

namespace korvane::calibration {
namespace {

std::string listing(int lines) {
  std::vector<std::string> out;
  for (int i = 0; i < lines; ++i) {
    const std::string n = std::to_string(i);
    out.push_back("module_" + n + ".py: def transform_" + n + "(value): return value + " + n);
  }
  return text::join(out, "\n");
}

std::vector<int> ascending_distinct(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::string> sorted_distinct(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

CalibrationTarget target_of(const inference::Model& model, const std::function<int()>& fallback_parallel) {
  CalibrationTarget target;
  target.key = model.key;
  for (const auto& instance : model.loaded_instances) target.destinations.push_back(instance.id);
  if (target.destinations.empty()) target.destinations.push_back(model.key);
  const auto parallel = model.effective_parallel_limit();
  target.parallel_limit = parallel && *parallel != 0 ? static_cast<int>(*parallel) : fallback_parallel();
  target.model = model;
  return target;
}

}  // namespace

std::int64_t Workload::minimum_output_tokens() const {
  return static_cast<std::int64_t>(static_cast<double>(max_output_tokens) * minimum_output_ratio);
}

std::vector<Workload> workloads(bool quick) {
  const std::int64_t budget = quick ? 48 : 192;
  const std::string files = listing(quick ? 40 : 180);
  const std::string third = files.substr(0, files.size() / 3);
  return {
      {"prefill-heavy",
       "UNIQUE-PREFILL-17 Review this repository listing and produce a concise numbered refactor plan with exactly 12 "
       "numbered items.\n" +
           files,
       budget, 0.25},
      {"decode-heavy",
       "UNIQUE-DECODE-29 Write a numbered implementation checklist with exactly 24 concise steps for adding a "
       "transactional job queue. Do not stop before item 24.",
       2 * budget, 0.45},
      {"mixed",
       "UNIQUE-MIXED-43 Diagnose race conditions in a Python async worker pool and give exactly 16 numbered fixes with "
       "brief code-oriented explanations. Do not stop early.\n" +
           third,
       budget, 0.35},
      {"heterogeneous-prefill",
       "UNIQUE-HET-A-71 Phase A: inspect the code-like input and list exactly 12 risks.\n" + files, budget, 0.25},
      {"heterogeneous-decode",
       "UNIQUE-HET-B-89 Phase B: produce exactly 24 numbered test cases for a scheduler. Do not stop before item 24.",
       2 * budget, 0.45},
  };
}

int CalibrationTarget::capacity() const {
  return std::max(1, parallel_limit * std::max<int>(1, static_cast<int>(destinations.size())));
}

Json CalibrationTarget::describe() const {
  Json load_config = Json::object();
  Json instance_id = nullptr;
  if (!model.loaded_instances.empty()) {
    const auto& first = model.loaded_instances.front();
    instance_id = first.id;
    const Json config = first.config.to_json();
    for (const auto& [key, value] : config.items()) {
      if (!value.is_null()) load_config[key] = value;
    }
  }
  Json out = Json::object();
  out["key"] = key;
  out["instances"] = destinations.size();
  out["destinations"] = destinations;
  out["parallel_limit"] = parallel_limit;
  out["capacity"] = capacity();
  out["format"] = model.format ? Json(*model.format) : Json(nullptr);
  out["max_context_length"] = model.max_context_length ? Json(*model.max_context_length) : Json(nullptr);
  out["load_config"] = std::move(load_config);
  out["instance_id"] = std::move(instance_id);
  return out;
}

std::vector<CalibrationTarget> resolve_targets(const std::vector<inference::Model>& models,
                                               const config::Config& config,
                                               const std::function<int()>& fallback_parallel) {
  std::vector<const inference::Model*> ready;
  for (const auto& model : models) {
    if (model.ready() && model.type == "llm") ready.push_back(&model);
  }
  if (ready.empty()) {
    throw CoreError(
        "LM Studio is connected, but no LLM is loaded. Open Environment → Model combinations and explicitly choose a "
        "downloaded model before calibration.");
  }
  std::vector<CalibrationTarget> targets;
  if (config.fleet.enabled && !config.fleet.models.empty()) {
    std::vector<std::string> fleet_keys;
    for (const auto& row : config.fleet.models) fleet_keys.push_back(row.model);
    for (const std::string& key : fleet_keys) {
      const bool taken = std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.key == key; });
      if (taken) continue;
      for (const auto* model : ready) {
        if (model->key == key) {
          targets.push_back(target_of(*model, fallback_parallel));
          break;
        }
      }
    }
    if (targets.empty()) {
      std::vector<std::string> ready_keys;
      for (const auto* model : ready) ready_keys.push_back(model->key);
      throw CoreError(
          "None of the configured models (" + text::join(sorted_distinct(fleet_keys), ", ") +
          ") is loaded in LM Studio (loaded: " + text::join(sorted_distinct(ready_keys), ", ") +
          "). Load one in Environment → Model combinations, or give a loaded model a job there, then measure again.");
    }
    return targets;
  }
  if (const auto configured = inference::configured_model(config)) {
    if (const auto chosen = inference::select_loaded_model(models, configured)) {
      targets.push_back(target_of(*chosen, fallback_parallel));
      return targets;
    }
  }
  for (const auto* model : ready) targets.push_back(target_of(*model, fallback_parallel));
  return targets;
}

std::vector<int> cap_candidates(const std::vector<int>& candidates, int parallel, std::optional<int> ceiling) {
  const int limit = std::max(parallel, ceiling.value_or(parallel));
  std::vector<int> out;
  for (int level : candidates) {
    if (level > 0 && level <= limit) out.push_back(level);
  }
  if (ceiling && *ceiling > 0) out.push_back(*ceiling);
  return ascending_distinct(std::move(out));
}

int planned_requests(const std::vector<int>& capacities, const std::vector<int>& levels, int repetitions, int ceiling) {
  const auto sum = [](const std::vector<int>& values) {
    int total = 0;
    for (int value : values) total += value;
    return total;
  };
  int requests = 0;
  int together = 0;
  for (int capacity : capacities) {
    requests += 1 + repetitions * sum(cap_candidates(levels, capacity, ceiling));
    together += capacity;
  }
  if (capacities.size() > 1) requests += repetitions * sum(cap_candidates(levels, together, ceiling));
  return requests;
}

std::vector<int> interleaved_order(const std::vector<int>& candidates, int repetitions, std::int64_t seed) {
  const std::vector<int> levels = ascending_distinct(candidates);
  std::mt19937_64 generator(static_cast<std::uint64_t>(seed));
  std::vector<int> order;
  std::vector<int> previous;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    std::vector<int> shuffled = levels;
    seeded_shuffle(shuffled, generator);
    if (shuffled == previous && shuffled.size() > 1) std::rotate(shuffled.begin(), shuffled.begin() + 1, shuffled.end());
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    previous = std::move(shuffled);
  }
  return order;
}

std::vector<Destination> combined_ring(const std::vector<CalibrationTarget>& targets) {
  std::size_t depth = 0;
  for (const auto& target : targets) depth = std::max(depth, target.destinations.size());
  std::vector<Destination> ring;
  for (std::size_t d = 0; d < depth; ++d) {
    for (const auto& target : targets) {
      if (d < target.destinations.size()) ring.push_back(Destination{target.destinations[d], target.key});
    }
  }
  return ring;
}

}  // namespace korvane::calibration
