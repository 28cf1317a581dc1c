#pragma once
// What the calibration tests and the calibration benchmark share: a root
// folder beside the fake LM Studio server and the fake `lms`, and the
// fake's scripts whose capacity model sets where throughput stops growing.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/lifecycle.hpp"
#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::calibration::fixture {

using fakes::Json;

// One model loaded once, whose instance serves `knee` requests at once and
// queues the rest, every answer `tokens` long at `stream` tokens per second
// (the shared rate is no limit). Throughput grows up to the knee and stays
// flat after it.
inline Json knee_script(int knee, int tokens, double stream = 1000.0, double ttft = 0.01) {
  return Json{{"models", Json::array({Json{{"key", "pub/coder"}, {"size_bytes", 1000000}, {"estimate_bytes", 1000000}}})},
              {"loaded", Json::array({Json{{"model", "pub/coder"},
                                           {"identifier", "coder-1"},
                                           {"context_length", 8192},
                                           {"parallel", knee}}})},
              {"capacity", Json{{"tokens_per_second", 1e7},
                                {"stream_tokens_per_second", stream},
                                {"parallel", knee},
                                {"ttft_seconds", ttft},
                                {"ttft_growth_seconds", 0.0}}},
              {"chats", Json::array({Json{{"match", "UNIQUE-"}, {"replies", Json::array({Json{{"tokens", tokens}}})}}})},
              {"default_reply", "warm"}};
}

// A strong and a fast model, nothing loaded; instances serve two requests
// at once and load in `load_seconds`.
inline Json two_model_script(double load_seconds = 0.0) {
  return Json{{"models", Json::array({Json{{"key", "pub/strong"}, {"size_bytes", 2000000}, {"estimate_bytes", 2000000}},
                                      Json{{"key", "pub/fast"}, {"size_bytes", 1000000}, {"estimate_bytes", 1000000}}})},
              {"loaded", Json::array()},
              {"capacity", Json{{"tokens_per_second", 1e7},
                                {"stream_tokens_per_second", 4000},
                                {"parallel", 2},
                                {"ttft_seconds", 0.005},
                                {"ttft_growth_seconds", 0.0},
                                {"load_seconds", load_seconds}}},
              {"default_reply", Json{{"tokens", 96}}}};
}

// Polls `condition` every 20 ms; false when `limit` passed first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A root folder and the fake server; the fake `lms` finds the server
// through the process environment, which the site sets and restores.
class CalibrationSite {
 public:
  explicit CalibrationSite(const Json& script) : server_(std::make_unique<fakes::FakeServer>("lmstudio", script)) {
    for (const auto& [name, value] : server_->lms_environment()) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value->c_str(), 1);
    }
  }
  ~CalibrationSite() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  CalibrationSite(const CalibrationSite&) = delete;
  CalibrationSite& operator=(const CalibrationSite&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  const fakes::FakeServer& server() const { return *server_; }

  config::Config config() const {
    config::Config config;
    config.lmstudio.base_url = server_->url();
    config.lmstudio.lms_executable = fakes::fake_lms_path().string();
    config.lmstudio.telemetry_poll_seconds = 0.25;
    return config;
  }

  // The two models of two_model_script as an enabled fleet.
  config::Config fleet_config(int max_agents) const {
    config::Config config = this->config();
    config.worker.max_agents = max_agents;
    config.fleet.enabled = true;
    config.fleet.max_loaded_instances = 3;
    config::FleetModelConfig strong;
    strong.name = "strong";
    strong.model = "pub/strong";
    strong.tier = "strong";
    strong.roles = {"planner", "worker", "reviewer"};
    strong.parallel_limit = 2;
    strong.context_length = 4096;
    config::FleetModelConfig fast = strong;
    fast.name = "fast";
    fast.model = "pub/fast";
    fast.tier = "fast";
    fast.roles = {"worker"};
    fast.parallel_limit = 1;
    config.fleet.models = {strong, fast};
    return config;
  }

  // Loads decided against a fixed 32 GiB machine, whatever this one has.
  static fleet::LifecycleOptions lifecycle() {
    fleet::LifecycleOptions options;
    options.physical_memory = [] { return std::optional<std::int64_t>(std::int64_t{32} << 30); };
    return options;
  }

 private:
  files::TemporaryDirectory dir_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvane::calibration::fixture
