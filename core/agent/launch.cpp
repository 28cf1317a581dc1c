#include "core/agent/launch.hpp"

#include "core/agent/first_start.hpp"
#include "core/config/config.hpp"
#include "core/git/repository.hpp"
#include "core/support/errors.hpp"
#include "core/support/tools.hpp"

namespace korvane::agent {

Task<process::Process> launch_agent(const config::Config& config, std::vector<std::string> arguments,
                                    std::filesystem::path folder,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> environment,
                                    const sandbox::TaskSandbox& sandbox, sandbox::Role role) {
  for (const auto& argument : arguments) {
    if (argument.size() >= MAX_ARGUMENT_BYTES) {
      throw InvalidArgument("The prompt for the coding agent is too large to pass as one argument (" +
                            std::to_string(argument.size()) + " bytes; the limit is " +
                            std::to_string(MAX_ARGUMENT_BYTES - 1) + ").");
    }
  }
  std::vector<std::string> command = tools::normalize_subprocess_command({config.worker.executable});
  if (sandbox.confined()) {
    co_await furnish_home(command, sandbox);
  } else {
    co_await prepare_home(command, folder, environment);
  }
  process::Options options;
  options.argv = std::move(command);
  options.argv.insert(options.argv.end(), std::make_move_iterator(arguments.begin()),
                      std::make_move_iterator(arguments.end()));
  options.working_directory = std::move(folder);
  options.environment = std::move(environment);
  options.stdin_mode = process::Stream::null;
  options.stdout_mode = process::Stream::pipe;
  options.stderr_mode = process::Stream::pipe;
  co_return co_await process::Process::launch(sandbox.confine(std::move(options), role));
}

Task<std::unique_ptr<sandbox::TaskSandbox>> project_sandbox(std::string executable, bool unconfined,
                                                            std::filesystem::path root) {
  std::filesystem::path common;
  try {
    common = co_await git::common_git_folder(root);
  } catch (const Error&) {
    // Not a repository yet: there is no git folder to show.
  }
  const std::string agent = tools::resolve_executable(executable);
  // Named, not braced in the call: g++ 12 mishandles a braced temporary in
  // a coroutine's co_await expression.
  sandbox::TaskPlace place{root, {}, {}, common};
  co_return co_await sandbox::TaskSandbox::open(std::move(place), unconfined, agent);
}

}  // namespace korvane::agent
