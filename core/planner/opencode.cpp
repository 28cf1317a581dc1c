/*
 * Runs the coding agent as a sandboxed child process and turns what it prints into a plan. plan()
 * drives the loop: it builds a prompt, gives it to invoke(), sends the captured standard output
 * through extract_json() and the record's own validation, and carries an error text into the next
 * prompt. Apart from that loop, verify_opencode_models() prepares a catalogue listing and leaves
 * the child process to check_catalogue(). Both paths configure the agent through opencode_config()
 * and agent_environment() and run it in the planner role.
 */
#include "core/planner/opencode.hpp"

#include <set>

#include "core/agent/configuration.hpp"
#include "core/agent/extract.hpp"
#include "core/agent/launch.hpp"
#include "core/agent/output.hpp"
#include "core/planner/prompts.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::planner {
namespace {

// Trimming comes first, so that trailing blank lines do not use up the character budget.
std::string tail_of(std::string_view text, std::size_t characters) {
  return text::utf8_tail_chars(text::trim(text), characters);
}

std::string seconds_text(int seconds) { return std::to_string(seconds); }

}  // namespace

Json extract_json(std::string_view text) {
  // Tests only that the key is present; the shape of "tasks" is left to Plan::from_json in plan().
  auto plan = agent::find_json_object(text, [](const Json& value) { return value.contains("tasks"); });
  if (!plan) throw InvalidArgument("planner output did not contain a JSON plan object");
  return std::move(*plan);
}

OpenCodePlanner::OpenCodePlanner(std::filesystem::path root, config::Config config, std::string model,
                                 ActivityCallback on_activity)
    : root_(std::move(root)), config_(std::move(config)), model_(std::move(model)), on_activity_(std::move(on_activity)) {}

Task<AgentRun> OpenCodePlanner::invoke(std::string prompt) {
  const Json document = agent::opencode_config(config_, model_);
  // Named, not braced in the call: g++ 12 mishandles a braced list of
  // literals in a coroutine's co_await expression.
  std::vector<std::string> arguments = {"run", "--pure", "--model", "korvane/" + model_, "--agent", "plan"};
  // The prompt goes last, after every option. It is moved from here on and must not be read again.
  arguments.insert(arguments.end(), {"--format", "json", "--dir", root_.string(), std::move(prompt)});
  // Declared before the child and so destroyed after it: the sandbox outlives the process object
  // on each way out, exceptions included.
  const std::unique_ptr<sandbox::TaskSandbox> box =
      co_await agent::project_sandbox(config_.worker.executable, config_.worker.unconfined, root_);
  process::Process child = co_await agent::launch_agent(config_, std::move(arguments), root_,
                                                        agent::agent_environment(config_, document), *box,
                                                        sandbox::Role::planner);
  const int limit = config_.worker.planner_timeout();
  agent::ProcessOutput output =
      co_await agent::communicate_with_activity(child, limit, on_activity_, {}, root_);
  AgentRun run;
  // A time-out is returned as a result, not thrown, so plan() treats it like another failed run
  // and may retry. The line is added at the end because plan() keeps only the tail of the text; it
  // also makes stderr non-blank, so plan() quotes it rather than stdout.
  if (output.timed_out) {
    output.stderr_bytes += "\nOpenCode planner timed out after " + seconds_text(limit) + " seconds.";
    run.exit_code = 124;
  } else {
    run.exit_code = child.exit_status().value_or(0);
  }
  run.stdout_text = text::repair_utf8(output.stdout_bytes);
  run.stderr_text = text::repair_utf8(output.stderr_bytes);
  co_return run;
}

Task<records::Plan> OpenCodePlanner::plan(std::string goal, int retries, std::optional<records::Plan> previous) {
  std::optional<std::string> error;
  // retries = 2 gives three runs; retries = -1 gives none and goes straight to the final throw
  // with an empty error.
  const int attempts = retries + 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // `error` holds only the latest failure, since each failed attempt overwrites it. The call
    // stands outside the try block, so an exception from invoke() ends plan() at once.
    const AgentRun run = co_await invoke(planner_prompt(goal, error, previous));
    if (run.exit_code != 0) {
      // A view into `run`, valid until this iteration ends; tail_of() copies what it keeps.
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
Task<void> check_catalogue(process::Options options, std::vector<std::string> destinations,
                           Task<std::unique_ptr<sandbox::TaskSandbox>> opening) {
  const std::unique_ptr<sandbox::TaskSandbox> box = co_await std::move(opening);
  process::Process child = co_await process::Process::launch(box->confine(std::move(options), sandbox::Role::planner));
  const process::Completed done = co_await process::communicate(child);
  if (done.status != 0) {
    throw CoreError("OpenCode could not list the project-local Korvane model catalog: " +
                    tail_of(text::repair_utf8(done.err), 500));
  }
  // Whole words are compared, not substrings: a listed "korvane/coder-14b" does not satisfy the
  // destination "coder". If "a" and "b" are wanted and only "korvane/a" is listed, the message
  // ends in ['b'].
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
  // Needs the emptiness check above for front(), and must come before `destinations` is moved into
  // the task below.
  const Json document = agent::opencode_config(config, destinations.front(), destinations);
  std::vector<std::string> argv = {config.worker.executable, "models", std::string(agent::PROVIDER_ID)};
  process::Options options;
  options.argv = tools::normalize_subprocess_command(argv);
  options.working_directory = root;
  options.environment = agent::agent_environment(config, document);
  // With no input attached, a child that tries to read gets end-of-file instead of waiting.
  options.stdin_mode = process::Stream::null;
  return check_catalogue(std::move(options), std::move(destinations),
                         agent::project_sandbox(config.worker.executable, config.worker.unconfined, root));
}

}  // namespace korvane::planner
