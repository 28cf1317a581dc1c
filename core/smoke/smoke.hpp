#pragma once
// The verification of a project's whole local chain, the way a real run
// uses it: git, the inference server, the selected model answering a direct
// request, the coding agent listing that model, then a complete run (agents,
// admission, validation, review, merge) on a throw-away repository built from
// a fixed plan, and a final test of the merged result.
//
// Every expected problem is a failed step with its layer and remedy; the
// first failing check ends the chain and nothing after it is recorded. An
// unexpected error becomes the step "Smoke test" after those recorded. A
// cancellation is not a step: it reaches the caller. The throw-away
// repository (a temporary folder "korvane-mvp-smoke-...") is removed on every
// path unless `keep_fixture` is set.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/inference/models.hpp"
#include "core/records/plan.hpp"
#include "core/records/run_state.hpp"
#include "core/records/terms.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::smoke {

struct SmokeStep {
  std::string name;
  bool success = false;
  std::string detail;
  std::string layer = "Korvane";
  std::optional<std::string> remedy;  // none when the step succeeded

  Json to_json() const;
};

struct SmokeTestResult {
  bool success = false;
  std::vector<SmokeStep> steps;  // in the order recorded
  double duration_seconds = 0.0;
  std::optional<std::string> artifact_directory;  // the fixture, only when kept
  int worker_retries = 0;

  Json to_json() const;
};

struct SmokeOptions {
  std::filesystem::path root;
  std::optional<config::Config> config;  // the configuration found for the root when none is given
  std::function<void(const SmokeStep&)> progress;
  std::function<void(const std::string&)> activity;
  bool keep_fixture = false;
  std::string scheduler_mode = records::word(records::kDefaultScheduler);
  std::optional<int> concurrency;
  int minimum_peak_workers = 1;  // above 1: the parallel fixture
};

Task<SmokeTestResult> run_mvp_smoke_test(SmokeOptions options);

// The remedy of a failed step whose check gave none, by its layer.
std::string default_remedy(std::string_view layer);

// Whether the model itself wrote `marker`: in the text or reasoning of its
// output items, never in what the server echoes of the request around them.
bool answer_has_marker(const inference::ChatResponse& response, std::string_view marker);

// The fixed plans: one task, or two independent tasks and one that needs both.
records::Plan fixture_plan(bool parallel);

// The dependent task of the parallel plan ran only after both of its
// prerequisites merged: all three merged, its start not before either
// prerequisite ended, and no status report showed it at work while one was
// still unmerged (`seen_early`).
bool dependency_order_held(const records::RunState& final_state, bool seen_early);

}  // namespace korvane::smoke
