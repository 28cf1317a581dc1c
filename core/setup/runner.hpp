#pragma once
// SetupCommandRunner: runs long outside commands (installers, package
// managers, command-line model downloads, model deletions) and starts local
// servers.
//
// `run` starts the command in a session of its own with standard input from
// the null device and returns its CommandResult once it has ended:
//   - both outputs are collected whole, decoded as UTF-8 (escapes and CR
//     kept); each line is also written to the logger at info level as
//     "stdout: <line>" or "stderr: <line>", and passed to `output` when the
//     runner is verbose (see stream_lines.hpp for what a line is);
//   - every 8 s while it runs, "Process active · <n>s elapsed · no failure
//     reported" goes to `output` (verbose or not) and "process active after
//     <n>s: <command>" to the log at debug level;
//   - a program that cannot be started gives exit code 127, empty output and
//     the reason as error output; nothing is raised;
//   - past its time limit the command's whole process tree is stopped (below)
//     and the result has exit code -1 with "command timed out" ending the
//     error output;
//   - cancelling the caller stops the tree before the cancellation goes on
//     (while the command is being started too: a cancellation is never a
//     program that cannot be started);
//   - nothing the command started outlives `run`: once the command has
//     ended, a process of its tree that still holds an output open is waited
//     for at most 1 s, then killed.
//
// Stopping the tree: SIGINT to its group; after 3 s SIGTERM; after 1 s more
// SIGKILL. A stage that finds nothing left to signal ends the stop.
//
// One runner runs one command at a time; `terminate` may come from another
// task (a cancelled download) and stops the command `run` is running.
// `output` is called on the event loop, from the command's reading tasks.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/setup/setup_log.hpp"
#include "core/support/task.hpp"
#include "core/support/tools.hpp"

namespace korvane::setup {

using CommandResult = tools::CommandResult;

class SetupCommandRunner {
 public:
  using Output = std::function<void(const std::string& line)>;

  static constexpr double DEFAULT_TIME_LIMIT_SECONDS = 900.0;

  explicit SetupCommandRunner(std::shared_ptr<Logger> logger = shared_setup_logger(), Output output = {},
                              bool verbose = false);
  ~SetupCommandRunner();
  SetupCommandRunner(const SetupCommandRunner&) = delete;
  SetupCommandRunner& operator=(const SetupCommandRunner&) = delete;

  // `cwd` empty: the core's working folder.
  Task<CommandResult> run(std::vector<std::string> args, std::filesystem::path cwd = {},
                          double time_limit_seconds = DEFAULT_TIME_LIMIT_SECONDS);

  // Starts a server detached: null standard streams, a session of its own,
  // not waited for. It keeps running after the core exits; the core
  // remembers it (started_servers.hpp) so that stopping the server reaches
  // exactly it. False (and an error record) when it cannot be started.
  Task<bool> spawn(std::vector<std::string> args, std::filesystem::path cwd = {});

  // Stops the command `run` is running, with its process tree; nothing when
  // none runs. Returns once the stop is done.
  Task<void> terminate();

  Logger& logger() { return *logger_; }

 private:
  struct Running;
  Task<void> read_stream(Running& running, bool error_stream);

  std::shared_ptr<Logger> logger_;
  Output output_;
  bool verbose_;
  std::shared_ptr<Running> running_;
};

}  // namespace korvane::setup
