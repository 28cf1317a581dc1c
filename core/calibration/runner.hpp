#pragma once
// The capacity calibration: how many coding-shaped requests the loaded LM
// Studio models serve at once before throughput stops growing. It sends
// synthetic requests at several concurrency levels, first to each model
// alone and then to all of them together, records every request and the
// server's pressure telemetry, and leaves a calibration folder
// (<root>/.korvane/calibration/cal-<date>-<8 hex>/) and the root's
// capacity.json.
//
// Folder lifecycle: manifest.json and an empty telemetry.jsonl exist before
// the first request; samples.jsonl grows batch by batch; aggregate.json,
// then capacity.json, report.csv and report.html are written only when every
// batch has been measured. A calibration that fails or is cancelled leaves
// its partial files and no aggregate.json (which is how a folder reads as
// unfinished), and the previous capacity.json untouched; the telemetry
// poller has ended before `run` returns or raises.
//
// At every level exactly `level` requests are in flight at once: each batch
// starts them together and waits for the last.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/support/task.hpp"

namespace korvane::inference {
class InferenceBackend;
}

namespace korvane::calibration {

struct CalibrationOptions {
  std::vector<int> candidates;     // levels; empty: [calibration] concurrency
  std::optional<int> repetitions;  // none or 0: [calibration] repetitions
  bool quick = false;              // smaller workloads
  std::optional<int> max_agents;   // the ceiling; none or 0: [worker] max_agents
};

class CalibrationRunner {
 public:
  using Progress = std::function<void(const std::string& message)>;

  // `client` (an open backend) and the runner must outlive `run`.
  CalibrationRunner(std::filesystem::path root, config::Config config, inference::InferenceBackend& client,
                    Progress progress = {});
  ~CalibrationRunner();
  CalibrationRunner(const CalibrationRunner&) = delete;
  CalibrationRunner& operator=(const CalibrationRunner&) = delete;

  // Measures and returns the calibration folder. Fails when nothing
  // suitable is loaded, when a chat fails (after stopping the poller), or
  // when a document cannot be written.
  Task<std::filesystem::path> run(CalibrationOptions options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::calibration
