#pragma once
// Driving the coding agent outside a task attempt: the provider
// configuration every agent process receives, the planner that turns a goal
// into a validated Plan through the agent's read-only planning mode, and the
// check that the agent's catalogue holds every fleet destination.
//
// The configuration document never holds a token value: it refers to (or
// names) the backend's token variable, and `agent_environment` sets that
// variable in the child's environment alone when the token comes from
// korvane.toml, so the agent can send it while the document stays clean.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.hpp"
#include "core/records/plan.hpp"
#include "core/support/async.hpp"
#include "core/support/json.hpp"
#include "core/support/process.hpp"
#include "core/workers/activity.hpp"

namespace korvane::planner {

// The variable that carries the configuration document to the agent.
inline constexpr std::string_view AGENT_CONFIG_VARIABLE = "OPENCODE_CONFIG_CONTENT";
// The provider id under which the agent sees the configured server.
inline constexpr std::string_view PROVIDER_ID = "korvane";
// The longest single argument the kernel passes to a new program (Linux's
// MAX_ARG_STRLEN, its terminating NUL included).
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 131072;

// The agent configuration for `model` (first in the catalogue), then each
// further destination not seen before. The second shape is used when the
// agent executable's stem is "opencode2". A coding worker's document also
// carries the command-security permission rules for the configuration's
// approved commands.
Json opencode_config(const config::Config& config, const std::string& model,
                     const std::optional<std::vector<std::string>>& selectable_models = std::nullopt,
                     bool secure_worker = false);

// The changes to a copy of the core's environment that an agent process
// gets: the document as one JSON text in OPENCODE_CONFIG_CONTENT and, when
// the backend has a token, the token variable the document names.
std::vector<std::pair<std::string, std::optional<std::string>>> agent_environment(const config::Config& config,
                                                                                  const Json& document);

// The first plan-like object (one with "tasks") in the agent's output;
// InvalidArgument "planner output did not contain a JSON plan object".
Json extract_json(std::string_view text);

// Starts the agent with `arguments` after the executable (resolved like any
// tool): working folder `folder`, standard input the null device, both
// outputs piped, a process group of its own; its home is made ready first
// (core/agent/first_start.hpp). A prompt that no single argument can carry
// fails with InvalidArgument before anything starts; other launch failures
// are the process layer's errors.
Task<process::Process> launch_agent(const config::Config& config, std::vector<std::string> arguments,
                                    std::filesystem::path folder,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> environment);

struct AgentRun {
  std::string stdout_text;  // UTF-8, invalid bytes replaced
  std::string stderr_text;
  int exit_code = 0;
};

class OpenCodePlanner {
 public:
  using ActivityCallback = std::function<void(const workers::Activity&)>;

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
