// Both calibrations as the application runs them: the capacity calibration
// of the loaded models and the topology calibration of the fleet.
#include "core/backends/backends.hpp"
#include "core/calibration/runner.hpp"
#include "core/fleet/calibration.hpp"
#include "core/fleet/discovery.hpp"
#include "core/inference/backend.hpp"
#include "core/services/services.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"

namespace korvane::services {
namespace {

namespace fs = std::filesystem;

// Calibrations hold one backend for many minutes of requests; each request
// may take long on a loaded machine.
constexpr double kCalibrationTimeoutSeconds = 600.0;

// The agent check of a topology candidate: the coding agent's catalogue
// check against a configuration shaped like the candidate. The check itself
// belongs to setup, which the core does not have yet; until it does, the
// topology calibration runs without an agent check and selects its layout
// provisionally (its selection reason says so). This is the one place where
// the check is handed to the calibration.
std::optional<fleet::AgentValidator> topology_agent_check(const fs::path& /*root*/,
                                                         const config::Config& /*config*/) {
  return std::nullopt;
}

// Runs `use` with a backend opened for a calibration and closes the backend
// on every path.
template <class Use>
Task<fs::path> with_calibration_backend(const config::Config& config, Use use) {
  auto backend = backends::create_inference_backend(config, kCalibrationTimeoutSeconds);
  std::exception_ptr failure;
  fs::path folder;
  try {
    folder = co_await use(*backend);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) co_await async::begin_cleanup();
  try {
    co_await backend->close();
  } catch (const std::exception&) {
    rethrow_cancellation();
    // Closing only drops connections; the calibration's own outcome counts.
  }
  if (failure) std::rethrow_exception(failure);
  co_return folder;
}

}  // namespace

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
    if (auto check = topology_agent_check(root, config)) validator = std::move(*check);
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
