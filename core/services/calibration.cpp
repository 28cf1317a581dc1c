// Both calibrations as the application runs them: the capacity calibration
// of the loaded models and the topology calibration of the fleet.
#include <algorithm>

#include "core/backends/backends.hpp"
#include "core/calibration/runner.hpp"
#include "core/fleet/calibration.hpp"
#include "core/fleet/discovery.hpp"
#include "core/inference/backend.hpp"
#include "core/records/terms.hpp"
#include "core/services/services.hpp"
#include "core/smoke/smoke.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"

namespace korvane::services {
namespace {

namespace fs = std::filesystem;

// Calibrations hold one backend for many minutes of requests; each request
// may take long on a loaded machine.
constexpr double kCalibrationTimeoutSeconds = 600.0;

// The agent check of one topology candidate, while the calibration holds
// its instances loaded: the end-to-end verification on a configuration
// shaped like it, with the fixed scheduler at the candidate's workers and at
// least two of them at work at once where it has two, so that a layout is
// only ever chosen for what a real run on it did. The verification's own
// announcements and its verdict go out as the calibration's progress.
Task<fleet::AgentCheck> validate_agent(fs::path root, config::Config config, fleet::TopologyCandidate candidate,
                                       ApplicationServices::CalibrationProgress progress) {
  smoke::SmokeOptions options;
  options.root = std::move(root);
  options.config = agent_check_configuration(config, candidate);
  if (progress) {
    options.activity = [progress, id = candidate.id](const std::string& text) { progress(id + " \u00b7 " + text); };
  }
  options.scheduler_mode = records::word(records::SchedulerMode::fixed);
  options.concurrency = candidate.total_workers;
  options.minimum_peak_workers = std::min(2, candidate.total_workers);
  const smoke::SmokeTestResult result = co_await smoke::run_mvp_smoke_test(std::move(options));
  if (progress) {
    const auto failed = std::find_if(result.steps.begin(), result.steps.end(),
                                     [](const smoke::SmokeStep& step) { return !step.success; });
    progress(failed == result.steps.end()
                 ? candidate.id + " passed the agent check."
                 : candidate.id + " failed the agent check at \"" + failed->name + "\": " + failed->detail);
  }
  co_return fleet::AgentCheck{result.success ? 1.0 : 0.0, result.duration_seconds, result.worker_retries};
}

// Runs `use` with a backend opened for a calibration and closes the backend
// on every path.
template <class Use>
Task<fs::path> with_calibration_backend(const config::Config& config, Use use) {
  auto backend = backends::create_inference_backend(config, kCalibrationTimeoutSeconds);
  co_return co_await async::with_cleanup(
      [&]() -> Task<fs::path> { co_return co_await use(*backend); },
      [&]() -> Task<void> {
        try {
          co_await backend->close();
        } catch (const std::exception&) {
          rethrow_cancellation();
          // Closing only drops connections; the calibration's own outcome counts.
        }
      });
}

}  // namespace

config::Config agent_check_configuration(const config::Config& config, const fleet::TopologyCandidate& candidate) {
  config::Config shaped = config;
  const auto& rows = candidate.instances;
  const auto strong = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.tier == to_string(records::Tier::strong); });
  const fleet::TopologyInstance* planner = strong != rows.end() ? &*strong : rows.empty() ? nullptr : &rows.front();
  if (planner) shaped.lmstudio.model = planner->model;
  shaped.fleet.topology = "explicit";
  shaped.fleet.max_loaded_instances = std::max(config.fleet.max_loaded_instances, candidate.total_instances);
  shaped.fleet.models.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    config::FleetModelConfig entry;
    entry.name = "cal-" + rows[i].tier + "-" + std::to_string(i + 1);
    entry.model = rows[i].model;
    entry.tier = rows[i].tier;
    entry.roles = planner && rows[i].model == planner->model
                      ? records::words({records::Role::planner, records::Role::worker, records::Role::reviewer})
                      : records::words({records::Role::worker});
    entry.instances = rows[i].count;
    entry.parallel_limit = rows[i].workers_per_instance;
    shaped.fleet.models.push_back(std::move(entry));
  }
  return shaped;
}

Task<fs::path> ApplicationServices::calibrate(fs::path root, bool quick, std::optional<int> max_agents,
                                              CalibrationProgress progress) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).calibration) {
    throw CoreError(
        "Direct capacity calibration currently requires LM Studio pressure telemetry. Ollama runs use the safe "
        "single-worker fallback.");
  }
  if (progress) progress("Connecting to LM Studio…");
  co_return co_await with_calibration_backend(
      config, [&](inference::InferenceBackend& backend) -> Task<fs::path> {
        calibration::CalibrationRunner runner(root, config, backend, progress);
        calibration::CalibrationOptions options;
        options.quick = quick;
        options.max_agents = max_agents;
        co_return co_await runner.run(options);
      });
}

Task<fs::path> ApplicationServices::calibrate_fleet(fs::path root, int repetitions, bool agent_validation,
                                                    CalibrationProgress progress) {
  const config::Config config = load_config(root);
  if (!config::traits(config.inference.backend).calibration) {
    throw CoreError("Fleet calibration is currently supported only by LM Studio.");
  }
  if (!config.fleet.enabled) throw CoreError("Fleet is not configured. Configure a fleet before calibration.");
  if (progress) progress("Discovering the configured LM Studio fleet…");
  fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
  fleet::AgentValidator validator;
  if (agent_validation) {
    validator = [root, config, progress](const fleet::TopologyCandidate& candidate) {
      return validate_agent(root, config, candidate, progress);
    };
  }
  const fs::path folder = co_await with_calibration_backend(
      config, [&](inference::InferenceBackend& backend) -> Task<fs::path> {
        fleet::FleetCalibrationRunner runner(root, config, std::move(inventory), backend, {}, validator, progress);
        co_return co_await runner.run(repetitions);
      });
  if (progress) progress("Fleet calibration complete: " + folder.string());
  co_return folder;
}

}  // namespace korvane::services
