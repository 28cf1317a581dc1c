#include "core/agent/launch.hpp"

#include "core/config/config.hpp"
#include "core/support/errors.hpp"
#include "core/support/tools.hpp"

namespace korvane::agent {

process::Process launch_agent(const async::Executor& executor, const config::Config& config,
                              std::vector<std::string> arguments, const std::filesystem::path& folder,
                              std::vector<std::pair<std::string, std::optional<std::string>>> environment) {
  for (const auto& argument : arguments) {
    if (argument.size() >= MAX_ARGUMENT_BYTES) {
      throw InvalidArgument("The prompt for the coding agent is too large to pass as one argument (" +
                            std::to_string(argument.size()) + " bytes; the limit is " +
                            std::to_string(MAX_ARGUMENT_BYTES - 1) + ").");
    }
  }
  std::vector<std::string> argv{config.worker.executable};
  argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  process::Options options;
  options.argv = tools::normalize_subprocess_command(argv);
  options.working_directory = folder;
  options.environment = std::move(environment);
  options.own_process_group = true;
  options.stdin_mode = process::Stream::null;
  options.stdout_mode = process::Stream::pipe;
  options.stderr_mode = process::Stream::pipe;
  return process::Process::start(executor, std::move(options));
}

}  // namespace korvane::agent
