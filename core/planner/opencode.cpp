#include "core/planner/opencode.hpp"

#include "core/agent/first_start.hpp"

#include <set>

#include "core/inference/backend.hpp"
#include "core/lmstudio/lms_cli.hpp"
#include "core/planner/extract.hpp"
#include "core/planner/prompts.hpp"
#include "core/security/commands.hpp"
#include "core/setup/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/workers/process.hpp"

namespace korvane::planner {
namespace {

bool second_shape(const config::Config& config) {
  return config::executable_stem(config.worker.executable) == "opencode2";
}

Json catalogue(const std::string& model, const std::optional<std::vector<std::string>>& selectable_models) {
  Json models = Json::object();
  models[model] = Json{{"name", model}};
  if (selectable_models) {
    for (const auto& other : *selectable_models) {
      if (!models.contains(other)) models[other] = Json{{"name", other}};
    }
  }
  return models;
}

std::string tail_of(std::string_view text, std::size_t characters) {
  return text::utf8_tail_chars(text::trim(text), characters);
}

std::string seconds_text(int seconds) { return std::to_string(seconds); }

}  // namespace

Json opencode_config(const config::Config& config, const std::string& model,
                     const std::optional<std::vector<std::string>>& selectable_models, bool secure_worker) {
  const inference::BackendConnection connection = inference::inference_connection(config);
  const bool v2 = second_shape(config);
  Json document = Json::object();
  // The value the agent file writer puts into opencode.json.
  document["$schema"] = setup::AGENT_CONFIG_SCHEMA;
  Json provider = Json::object();
  if (!v2) {
    provider["npm"] = "@ai-sdk/openai-compatible";
    provider["name"] = connection.display_name;
    Json options = Json{{"baseURL", connection.openai_base_url}};
    if (connection.api_token_environment) {
      options["apiKey"] = "{env:" + *connection.api_token_environment + "}";
    } else if (connection.fallback_api_key) {
      options["apiKey"] = *connection.fallback_api_key;
    }
    provider["options"] = std::move(options);
    provider["models"] = catalogue(model, selectable_models);
    document["provider"] = Json{{PROVIDER_ID, std::move(provider)}};
  } else {
    provider["package"] = "@opencode-ai/ai/providers/openai-compatible";
    provider["name"] = connection.display_name;
    Json settings = Json{{"baseURL", connection.openai_base_url}};
    if (connection.fallback_api_key) settings["apiKey"] = *connection.fallback_api_key;
    provider["settings"] = std::move(settings);
    provider["models"] = catalogue(model, selectable_models);
    if (connection.api_token_environment) provider["env"] = Json::array({*connection.api_token_environment});
    document["providers"] = Json{{PROVIDER_ID, std::move(provider)}};
  }
  if (secure_worker) {
    const Json permissions =
        security::command_permission_config(config.worker.command_security.approved_commands, v2);
    for (auto it = permissions.begin(); it != permissions.end(); ++it) document[it.key()] = it.value();
  }
  return document;
}

std::vector<std::pair<std::string, std::optional<std::string>>> agent_environment(const config::Config& config,
                                                                                  const Json& document) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  std::string name(AGENT_CONFIG_VARIABLE);
  changes.emplace_back(std::move(name), json::spaced(document));
  // A token from korvane.toml reaches the agent through the variable the
  // document names, set for this child only; a token that came from the
  // core's environment is passed on unchanged the same way.
  const inference::BackendConnection connection = inference::inference_connection(config);
  if (connection.api_token_environment && connection.api_token) {
    changes.emplace_back(*connection.api_token_environment, *connection.api_token);
  }
  return changes;
}

Json extract_json(std::string_view text) {
  auto plan = find_json_object(text, [](const Json& value) { return value.contains("tasks"); });
  if (!plan) throw InvalidArgument("planner output did not contain a JSON plan object");
  return std::move(*plan);
}

Task<process::Process> launch_agent(const config::Config& config, std::vector<std::string> arguments,
                                    std::filesystem::path folder,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> environment) {
  for (const auto& argument : arguments) {
    if (argument.size() >= MAX_ARGUMENT_BYTES) {
      throw InvalidArgument("The prompt for the coding agent is too large to pass as one argument (" +
                            std::to_string(argument.size()) + " bytes; the limit is " +
                            std::to_string(MAX_ARGUMENT_BYTES - 1) + ").");
    }
  }
  std::vector<std::string> command = lmstudio::normalize_subprocess_command({config.worker.executable});
  co_await agent::prepare_home(command, folder, environment);
  process::Options options;
  options.argv = std::move(command);
  options.argv.insert(options.argv.end(), std::make_move_iterator(arguments.begin()),
                      std::make_move_iterator(arguments.end()));
  options.working_directory = std::move(folder);
  options.environment = std::move(environment);
  options.stdin_mode = process::Stream::null;
  options.stdout_mode = process::Stream::pipe;
  options.stderr_mode = process::Stream::pipe;
  co_return process::Process::start(co_await asio::this_coro::executor, std::move(options));
}

OpenCodePlanner::OpenCodePlanner(std::filesystem::path root, config::Config config, std::string model,
                                 ActivityCallback on_activity)
    : root_(std::move(root)), config_(std::move(config)), model_(std::move(model)), on_activity_(std::move(on_activity)) {}

Task<AgentRun> OpenCodePlanner::invoke(std::string prompt) {
  const Json document = opencode_config(config_, model_);
  // Named, not braced in the call: g++ 12 mishandles a braced list of
  // literals in a coroutine's co_await expression.
  std::vector<std::string> arguments = {"run", "--pure", "--model", "korvane/" + model_, "--agent", "plan"};
  arguments.insert(arguments.end(), {"--format", "json", "--dir", root_.string(), std::move(prompt)});
  process::Process agent =
      co_await launch_agent(config_, std::move(arguments), root_, agent_environment(config_, document));
  const int limit = config_.worker.planner_timeout();
  workers::ProcessOutput output =
      co_await workers::communicate_with_activity(agent, limit, on_activity_, {}, root_);
  AgentRun run;
  if (output.timed_out) {
    output.stderr_bytes += "\nOpenCode planner timed out after " + seconds_text(limit) + " seconds.";
    run.exit_code = 124;
  } else {
    run.exit_code = agent.exit_status().value_or(0);
  }
  run.stdout_text = text::repair_utf8(output.stdout_bytes);
  run.stderr_text = text::repair_utf8(output.stderr_bytes);
  co_return run;
}

Task<records::Plan> OpenCodePlanner::plan(std::string goal, int retries, std::optional<records::Plan> previous) {
  std::optional<std::string> error;
  const int attempts = retries + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const AgentRun run = co_await invoke(planner_prompt(goal, error, previous));
    if (run.exit_code != 0) {
      const std::string_view source = text::is_blank(run.stderr_text) ? run.stdout_text : run.stderr_text;
      error = "OpenCode exited " + std::to_string(run.exit_code) + ": " + tail_of(source, 1000);
      continue;
    }
    try {
      co_return records::Plan::from_json(extract_json(run.stdout_text));
    } catch (const ValidationError& failure) {
      error = failure.what();
    } catch (const InvalidArgument& failure) {
      error = failure.what();
    }
  }
  throw CoreError("planner failed after " + std::to_string(attempts) + " attempts: " + error.value_or(""));
}

namespace {

// The listing itself; the configuration is used up before, so the
// coroutine's frame stays small.
Task<void> check_catalogue(process::Options options, std::vector<std::string> destinations) {
  const auto executor = co_await asio::this_coro::executor;
  process::Process child = process::Process::start(executor, std::move(options));
  const process::Completed done = co_await process::communicate(child);
  if (done.status != 0) {
    throw CoreError("OpenCode could not list the project-local Korvane model catalog: " +
                    tail_of(text::repair_utf8(done.err), 500));
  }
  std::set<std::string> words;
  for (auto& word : text::split_whitespace(text::repair_utf8(done.out))) words.insert(std::move(word));
  std::string missing;
  for (const auto& destination : destinations) {
    if (words.contains("korvane/" + destination) || words.contains(destination)) continue;
    if (!missing.empty()) missing += ", ";
    missing += "'" + destination + "'";
  }
  if (!missing.empty()) throw CoreError("OpenCode did not expose configured fleet destinations: [" + missing + "]");
}

}  // namespace

Task<void> verify_opencode_models(const config::Config& config, std::vector<std::string> destinations,
                                  const std::filesystem::path& root) {
  if (destinations.empty()) throw CoreError("No fleet model destinations were provided to OpenCode.");
  const Json document = opencode_config(config, destinations.front(), destinations);
  std::vector<std::string> argv = {config.worker.executable, "models", std::string(PROVIDER_ID)};
  process::Options options;
  options.argv = lmstudio::normalize_subprocess_command(argv);
  options.working_directory = root;
  options.environment = agent_environment(config, document);
  options.stdin_mode = process::Stream::null;
  return check_catalogue(std::move(options), std::move(destinations));
}

}  // namespace korvane::planner
