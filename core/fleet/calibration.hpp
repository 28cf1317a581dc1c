#pragma once
// Topology calibration: how the configured fleet is best laid out on this
// machine. Each feasible candidate (core/fleet/topology.hpp) is measured
// several times in a seeded interleaved order: its missing instances are
// loaded as "korvane-cal-<tier>-<index>", every destination gets one chat at
// once, and the loaded instances are unloaded again before the next
// candidate. Up to three of the best then go through the agent check. The
// selected layout and every measurement are stored as the topology profile
// <root>/.korvane/fleet.json, with a copy in
// <root>/.korvane/fleet-calibration/fleet-<date>[-1[-2...]]/profile.json.
//
// Instances: only what the calibration itself loaded is ever unloaded, on
// every path (a failure, a failed unload, a cancellation): when an unload
// fails, the others are still released and the failed one is tried once
// more on the way out. "korvane-cal-" instances found at the start were left
// by a calibration that could not finish (its core was killed) and are
// released first, so they neither block nor distort this one.
// Nothing is written until the end: a calibration that ends with an error
// leaves no folder and no fleet.json.
// Progress: "Measuring <id> (<k>/<n>)" before each of the n measurements and
// "Checking <id> with the coding agent (<k>/<n>)" before each agent check.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/config/config.hpp"
#include "core/fleet/lifecycle.hpp"
#include "core/fleet/models.hpp"
#include "core/support/task.hpp"

namespace korvane::inference {
class InferenceBackend;
}

namespace korvane::fleet {

// A measurement that replaces the direct benchmark; with it the runner
// loads and unloads nothing.
using TopologyBenchmark = std::function<Task<TopologyResult>(const TopologyCandidate&)>;

// What an agent check of a candidate reports.
struct AgentCheck {
  double pass_rate = 0;
  double completion_seconds = 0;
  int worker_retries = 0;
};
// Runs the coding agent against a candidate whose instances are loaded; an
// error ends the calibration.
using AgentValidator = std::function<Task<AgentCheck>(const TopologyCandidate&)>;

class FleetCalibrationRunner {
 public:
  using Progress = std::function<void(const std::string& message)>;

  // `client` must outlive `run`. `inventory` is the discovered fleet; the
  // runner's copy follows every load and unload.
  FleetCalibrationRunner(std::filesystem::path root, config::Config config, FleetInventory inventory,
                         inference::InferenceBackend& client, TopologyBenchmark benchmark = {},
                         AgentValidator agent_validator = {}, Progress progress = {}, LifecycleOptions lifecycle = {});
  ~FleetCalibrationRunner();
  FleetCalibrationRunner(const FleetCalibrationRunner&) = delete;
  FleetCalibrationRunner& operator=(const FleetCalibrationRunner&) = delete;

  // Measures, selects, writes the profile and returns the calibration's
  // folder. `repetitions` below 1 counts as 1. A bad-value error from a
  // load (an identifier in use), a failed unload and a failing agent check
  // end it with that error; other per-candidate problems make the candidate
  // infeasible with the failing component's text.
  Task<std::filesystem::path> run(int repetitions = 3, std::map<std::string, int> safe_instance_limits = {});

  const FleetInventory& inventory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::fleet
