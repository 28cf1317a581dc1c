#pragma once
// The planner that turns a goal into a validated Plan through the coding
// agent's read-only planning mode, and the check that the agent's catalogue
// holds every fleet destination.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/activity.hpp"
#include "core/config/config.hpp"
#include "core/records/plan.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::planner {

// The first plan-like object (one with "tasks") in the agent's output;
// InvalidArgument "planner output did not contain a JSON plan object".
Json extract_json(std::string_view text);

struct AgentRun {
  std::string stdout_text;  // UTF-8, invalid bytes replaced
  std::string stderr_text;
  int exit_code = 0;
};

class OpenCodePlanner {
 public:
  using ActivityCallback = std::function<void(const agent::Activity&)>;

  OpenCodePlanner(std::filesystem::path root, config::Config config, std::string model,
                  ActivityCallback on_activity = {});

  // A validated plan after at most retries + 1 agent runs, each carrying the
  // previous run's error back to the model; CoreError "planner failed after
  // <n> attempts: <last error>" when none gave one. A launch failure of the
  // agent is not retried. `previous` is the plan being revised.
  Task<records::Plan> plan(std::string goal, int retries = 2, std::optional<records::Plan> previous = std::nullopt);

  // One planning run of the agent, stopped at worker.planner_timeout (then
  // exit code 124 and the time-out line at the end of the error text).
  Task<AgentRun> invoke(std::string prompt);

 private:
  std::filesystem::path root_;
  config::Config config_;
  std::string model_;
  ActivityCallback on_activity_;
};

// Asks the agent to list the "korvane" catalogue and checks that every
// destination is in it; CoreError otherwise (an empty list fails at once,
// when called). The arguments are used before this returns.
Task<void> verify_opencode_models(const config::Config& config, std::vector<std::string> destinations,
                                  const std::filesystem::path& root);

}  // namespace korvane::planner
