#include "core/fleet/calibration.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "core/fleet/topology.hpp"
#include "core/fleet/topology_profile.hpp"
#include "core/inference/backend.hpp"
#include "core/inference/gather.hpp"
#include "core/layout/layout.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/shuffle.hpp"
#include "core/support/statistics.hpp"
#include "core/support/time.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCalibrationPrefix = "korvane-cal-";

// The errors that make one candidate infeasible rather than end the
// calibration: refusals and failures of the lifecycle and the adapters.
// Bad values (an identifier in use), a missing `lms` and cancellations
// are not among them.
bool is_general(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CoreError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A failed unload ends the whole calibration, whatever the kind of its
// error: it is carried past the handling that makes a candidate's errors
// an infeasible result, and `run` raises the error it holds.
struct ReleaseFailed {
  std::exception_ptr error;
};

TopologyResult infeasible(TopologyCandidate candidate, std::string reason) {
  candidate.feasible = false;
  candidate.feasibility_reason = std::move(reason);
  TopologyResult result;
  result.candidate = std::move(candidate);
  return result;
}

// fleet-<date>, then "-1", "-2", ... appended to the name reached so far
// while the folder exists.
fs::path new_calibration_folder(const fs::path& root) {
  const fs::path base = layout::fleet_calibrations_folder(root);
  std::string name = "fleet-" + utc_date();
  std::error_code error;
  for (int counter = 1; fs::exists(base / name, error); ++counter) name += "-" + std::to_string(counter);
  fs::create_directories(base / name, error);
  if (error) files::throw_for_errno(error.value(), "create the calibration folder", base / name);
  return base / name;
}

}  // namespace

struct FleetCalibrationRunner::Impl {
  fs::path root;
  config::Config config;
  FleetInventory inventory;
  inference::InferenceBackend& client;
  TopologyBenchmark benchmark;
  AgentValidator validator;
  Progress progress;
  LifecycleOptions lifecycle;
  // Instances this calibration loaded that may still be loaded.
  std::vector<ModelInstance> ours;

  bool manages_topology() const { return !benchmark; }
  InstanceLifecycleManager manager() { return InstanceLifecycleManager(config, inventory, lifecycle); }

  void report(const std::string& message) const {
    if (progress) progress(message);
  }

  std::optional<std::int64_t> context_length_of(const std::string& model) const {
    for (const auto& entry : config.fleet.models) {
      if (entry.model == model) {
        return entry.context_length ? std::optional<std::int64_t>(*entry.context_length) : std::nullopt;
      }
    }
    return std::nullopt;
  }

  int loaded_count(const std::string& model) const {
    return static_cast<int>(std::count_if(inventory.instances.begin(), inventory.instances.end(),
                                          [&](const ModelInstance& i) { return i.model_key == model; }));
  }

  // Unloads `instances`, last first; every one is tried, and the first
  // failure is raised after the last, as ReleaseFailed.
  Task<void> release(std::vector<ModelInstance> instances) {
    std::exception_ptr first;
    for (auto it = instances.rbegin(); it != instances.rend(); ++it) {
      try {
        co_await manager().unload(*it);
        std::erase_if(ours, [&](const ModelInstance& i) { return i.instance_id == it->instance_id; });
      } catch (...) {
        rethrow_cancellation();
        if (!first) first = std::current_exception();
      }
    }
    if (first) throw ReleaseFailed{first};
  }

  // A load a killed core left running may finish under a calibration's name
  // after the leftovers were released. Such an instance can only be a
  // calibration's own, so a failed load of that name unloads it and is tried
  // once more.
  Task<ModelInstance> load_calibration_instance(std::string model, std::string identifier) {
    std::optional<ModelInstance> loaded;
    std::exception_ptr failure;
    try {
      loaded = co_await manager().load(model, identifier, context_length_of(model));
    } catch (...) {
      failure = std::current_exception();
    }
    if (loaded) co_return std::move(*loaded);
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    bool made_room = false;
    // Named before it is awaited: g++ 12 destroys a temporary in an awaited
    // call's arguments twice.
    ModelInstance leftover{identifier, model, ""};
    try {
      co_await manager().unload(std::move(leftover));
      made_room = true;
    } catch (const std::exception&) {
      rethrow_cancellation();
      // nothing of that name to make room for: the first failure stands
    }
    if (!made_room) std::rethrow_exception(failure);
    co_return co_await manager().load(model, identifier, context_length_of(model));
  }

  // Loads what the candidate lacks; on a failure after some loads, those
  // are unloaded again before the failure passes on.
  Task<std::vector<ModelInstance>> prepare(const TopologyCandidate& candidate) {
    std::set<std::string> named;
    for (const auto& row : candidate.instances) named.insert(row.model);
    for (const auto& instance : inventory.instances) {
      if (!named.count(instance.model_key)) {
        throw CoreError("candidate cannot be isolated without unloading pre-existing non-candidate instances");
      }
    }
    std::vector<ModelInstance> loaded;
    std::optional<ModelInstance> loading;
    auto load_all = [&]() -> Task<void> {
      for (const auto& row : candidate.instances) {
        const int present = loaded_count(row.model);
        if (present > row.count) {
          throw CoreError(
              "candidate requires fewer instances than are already loaded; refusing to unload pre-existing instances "
              "automatically");
        }
        for (int index = present + 1; index <= row.count; ++index) {
          loading = ModelInstance{kCalibrationPrefix + row.tier + "-" + std::to_string(index), row.model, row.tier};
          ModelInstance instance = co_await load_calibration_instance(row.model, loading->instance_id);
          loading.reset();
          ours.push_back(instance);
          loaded.push_back(std::move(instance));
        }
      }
    };
    // An instance left loaded would make every later candidate fail to be
    // isolated: a failed release ends the calibration instead of the
    // failure it cleaned up after.
    auto release_on_failure = [&](const std::exception_ptr& failure) -> Task<void> {
      if (!failure) co_return;
      // The server may go on with a load whose command was stopped.
      if (is_cancellation(failure) && loading) loaded.push_back(*loading);
      co_await release(loaded);
    };
    co_await async::with_cleanup(load_all, release_on_failure);
    co_return loaded;
  }

  Task<TopologyResult> direct_benchmark(const TopologyCandidate& candidate) {
    std::vector<std::string> destinations;
    for (const auto& row : candidate.instances) {
      std::vector<const ModelInstance*> available;
      for (const auto& instance : inventory.instances) {
        if (instance.model_key == row.model && instance.available()) available.push_back(&instance);
      }
      if (static_cast<int>(available.size()) < row.count) {
        co_return infeasible(candidate, "required instances are not currently loaded");
      }
      for (int k = 0; k < row.count; ++k) {
        for (int w = 0; w < row.workers_per_instance; ++w) destinations.push_back(available[k]->instance_id);
      }
    }
    std::vector<Task<inference::ChatResponse>> requests;
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      requests.push_back(client.chat(destinations[i],
                                     "Korvane fleet calibration " + candidate.id + "-" + std::to_string(i) +
                                         ". Write a deterministic short Python function and one test.",
                                     96, 0.0));
    }
    const auto start = Clock::now();
    const auto responses = co_await inference::gather(std::move(requests));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> ttfts;
    std::optional<double> speed;
    for (const auto& response : responses) {
      if (response.stats.time_to_first_token_seconds) ttfts.push_back(*response.stats.time_to_first_token_seconds);
      if (response.stats.tokens_per_second) speed = speed.value_or(0.0) + *response.stats.tokens_per_second;
    }
    TopologyResult result;
    result.candidate = candidate;
    result.direct_wall_seconds = wall;
    result.median_ttft_seconds = statistics::median(std::move(ttfts));
    result.generation_tokens_per_second = speed;
    result.repetitions = 1;
    result.successful_repetitions = 1;
    result.measurement_success_rate = 1.0;
    co_return result;
  }

  // Prepare, benchmark, release. A general error while preparing or
  // benchmarking makes the result an infeasible copy; any other error, and
  // a failed release, ends the calibration.
  Task<TopologyResult> measure(const TopologyCandidate& candidate) {
    if (!manages_topology()) co_return co_await benchmark(candidate);
    std::vector<ModelInstance> prepared;
    try {
      co_return co_await async::with_cleanup(
          [&]() -> Task<TopologyResult> {
            prepared = co_await prepare(candidate);
            co_return co_await direct_benchmark(candidate);
          },
          [&]() -> Task<void> { co_await release(std::move(prepared)); });
    } catch (const CoreError& error) {
      // A failed release is no CoreError, so it is not made one here.
      co_return infeasible(candidate, error.what());
    }
  }

  // The agent check of one shortlisted candidate, changing the candidate in
  // place (and so both where the profile lists it).
  Task<void> check_with_agent(TopologyResult& result, TopologyCandidate& original) {
    auto change = [&](auto&& edit) {
      edit(result.candidate);
      edit(original);
    };
    std::vector<ModelInstance> prepared;
    if (manages_topology()) {
      std::exception_ptr failure;
      try {
        prepared = co_await prepare(result.candidate);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (!is_general(failure)) std::rethrow_exception(failure);
        std::string reason;
        try {
          std::rethrow_exception(failure);
        } catch (const CoreError& error) {
          reason = error.what();
        }
        change([&](TopologyCandidate& c) {
          c.feasible = false;
          c.feasibility_reason = reason;
        });
        co_return;
      }
    }
    const AgentCheck check = co_await async::with_cleanup(
        [&]() -> Task<AgentCheck> { co_return co_await validator(result.candidate); },
        [&]() -> Task<void> { co_await release(std::move(prepared)); });
    result.pass_rate = check.pass_rate;
    result.median_completion_seconds = check.completion_seconds;
    change([&](TopologyCandidate& c) {
      c.feasibility_reason += "; agent retries=" + std::to_string(check.worker_retries);
    });
  }

  // "korvane-cal-" instances are only ever loaded by a calibration, which
  // releases them on every path it can; any found now were left by a core
  // that was killed.
  Task<void> release_leftovers() {
    std::vector<ModelInstance> leftovers;
    for (const auto& instance : inventory.instances) {
      if (instance.instance_id.starts_with(kCalibrationPrefix)) leftovers.push_back(instance);
    }
    if (leftovers.empty()) co_return;
    report("Releasing instances left by an earlier calibration…");
    co_await release(std::move(leftovers));
  }

  // On the way out of a failed or cancelled calibration: one more try at
  // what it loaded and could not unload before.
  Task<void> release_what_is_ours() {
    std::vector<ModelInstance> remaining;
    for (const auto& instance : ours) {
      if (inventory.instance(instance.instance_id)) remaining.push_back(instance);
    }
    try {
      co_await release(std::move(remaining));
    } catch (const ReleaseFailed& failed) {
      log::warning("A calibration instance could not be unloaded: " + error_text(failed.error));
    }
  }

  Task<fs::path> calibrate(int repetitions, const std::map<std::string, int>& limits) {
    if (manages_topology()) co_await release_leftovers();
    std::vector<TopologyCandidate> candidates = generate_topology_candidates(config, inventory, limits);
    std::vector<std::size_t> feasible;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].feasible) feasible.push_back(i);
    }
    std::mt19937_64 generator(static_cast<std::uint64_t>(config.calibration.seed));
    std::vector<std::size_t> order;
    for (int repetition = 0; repetition < std::max(1, repetitions); ++repetition) {
      std::vector<std::size_t> copy = feasible;
      seeded_shuffle(copy, generator);
      order.insert(order.end(), copy.begin(), copy.end());
    }

    // Measurements grouped by candidate in order of first measurement.
    std::vector<std::size_t> group_candidate;
    std::vector<std::vector<TopologyResult>> groups;
    for (std::size_t step = 0; step < order.size(); ++step) {
      const std::size_t index = order[step];
      report("Measuring " + candidates[index].id + " (" + std::to_string(step + 1) + "/" +
             std::to_string(order.size()) + ")");
      TopologyResult measured = co_await measure(candidates[index]);
      auto at = std::find(group_candidate.begin(), group_candidate.end(), index);
      if (at == group_candidate.end()) {
        group_candidate.push_back(index);
        groups.emplace_back();
        at = group_candidate.end() - 1;
      }
      groups[static_cast<std::size_t>(at - group_candidate.begin())].push_back(std::move(measured));
    }
    std::vector<TopologyResult> results;
    for (const auto& group : groups) results.push_back(aggregate_measurements(group));

    if (validator) {
      const std::vector<std::size_t> shortlist = agent_shortlist(results, rank_results(results));
      for (std::size_t step = 0; step < shortlist.size(); ++step) {
        const std::size_t index = shortlist[step];
        report("Checking " + results[index].candidate.id + " with the coding agent (" + std::to_string(step + 1) + "/" +
               std::to_string(shortlist.size()) + ")");
        co_await check_with_agent(results[index], candidates[group_candidate[index]]);
      }
    }

    const TopologySelection selection = select_topology(results);
    Json tested = Json::array();
    for (const auto& result : results) tested.push_back(result.to_json());
    Json generated = Json::array();
    for (const auto& candidate : candidates) generated.push_back(candidate.to_json());
    Json downloaded = Json::array();
    for (const auto& model : inventory.downloaded) downloaded.push_back(model.to_json());
    Json loaded = Json::array();
    for (const auto& instance : inventory.instances) loaded.push_back(instance.to_json());

    Json profile = Json::object();
    profile["profile_version"] = 2;
    profile["models"] = downloaded;
    profile["loaded_instances"] = loaded;
    profile["tested_topologies"] = tested;
    profile["candidate_topologies"] = generated;
    profile["recommended_topology"] =
        selection.selected ? results[*selection.selected].candidate.to_json() : Json::object();
    profile["selection_reason"] = selection.reason;
    profile["routing_profiles"] = Json::object();
    profile["machine_signature"] = machine_signature(inventory);
    profile["created_at"] = utc_now();

    const fs::path folder = new_calibration_folder(root);
    const std::string text = json::document(profile, true);
    files::atomic_write(folder / "profile.json", text);
    files::atomic_write(layout::fleet_file(root), text);
    co_return folder;
  }
};

FleetCalibrationRunner::FleetCalibrationRunner(fs::path root, config::Config config, FleetInventory inventory,
                                               inference::InferenceBackend& client, TopologyBenchmark benchmark,
                                               AgentValidator agent_validator, Progress progress,
                                               LifecycleOptions lifecycle)
    : impl_(std::make_unique<Impl>(Impl{std::move(root), std::move(config), std::move(inventory), client,
                                        std::move(benchmark), std::move(agent_validator), std::move(progress),
                                        std::move(lifecycle), {}})) {}

FleetCalibrationRunner::~FleetCalibrationRunner() = default;

const FleetInventory& FleetCalibrationRunner::inventory() const { return impl_->inventory; }

Task<fs::path> FleetCalibrationRunner::run(int repetitions, std::map<std::string, int> safe_instance_limits) {
  try {
    co_return co_await async::with_cleanup(
        [&]() -> Task<fs::path> { co_return co_await impl_->calibrate(repetitions, safe_instance_limits); },
        [&](const std::exception_ptr& failure) -> Task<void> {
          if (failure) co_await impl_->release_what_is_ours();
        });
  } catch (const ReleaseFailed& failed) {
    std::rethrow_exception(failed.error);
  }
}

}  // namespace korvane::fleet
