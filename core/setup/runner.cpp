/*
 * Runs setup commands as child processes, logs their output and can stop their whole process tree.
 * run() launches a command and then waits on two things side by side: the readers, which split
 * both outputs into lines, and a waiter, which watches for the exit or the time limit and then
 * tells the readers when to give up. The state they share is a Running object, which running_ also
 * points to so that terminate() can reach the command. spawn() is separate: it starts a detached
 * server and does not wait for it.
 */
#include "core/setup/runner.hpp"

#include <signal.h>

#include <array>
#include <cerrno>
#include <optional>

#include "core/setup/actions.hpp"
#include "core/setup/started_servers.hpp"
#include "core/setup/stream_lines.hpp"
#include "core/support/errors.hpp"
#include "core/support/process.hpp"

namespace korvane::setup {
namespace {

using namespace std::chrono_literals;
using async::Clock;

constexpr std::size_t kChunkBytes = 1024;
constexpr auto kHeartbeat = 8s;
constexpr auto kInterruptGrace = 3s;
constexpr auto kTerminateGrace = 1s;
constexpr auto kKillWait = 1s;
// How long the readers may still drain the outputs once the command ended.
constexpr auto kDrainAfterExit = 1s;

// Signals the command's group (every child leads its own session, so its id
// is the group's), or the command alone when the group cannot be signalled
// and `alone_too`. False when nothing could be signalled.
bool signal_tree(const process::Process& command, int number, bool alone_too) {
  if (::kill(-command.pid(), number) == 0) return true;
  return alone_too && ::kill(command.pid(), number) == 0;
}

// Drops the result of wait(), leaving a plain Task<void> to put under a time limit.
Task<void> wait_exit(process::Process& command) { co_await command.wait(); }

// The staged stop of a command's whole tree.
Task<void> stop_tree(process::Process& command) {
  // Three stages with waits of at most 3, 1 and 1 seconds. The outcome of a wait is not looked at:
  // even when the command itself has gone, the next signal still goes to its group and reaches
  // children that stayed behind. A stage that finds nothing to signal ends the stop.
  if (!command.running()) co_return;
  if (!signal_tree(command, SIGINT, true)) co_return;
  co_await async::with_timeout(wait_exit(command), kInterruptGrace);
  if (!signal_tree(command, SIGTERM, false)) co_return;
  co_await async::with_timeout(wait_exit(command), kTerminateGrace);
  if (!signal_tree(command, SIGKILL, true)) co_return;
  co_await async::with_timeout(wait_exit(command), kKillWait);
}

std::string whole_seconds(Clock::duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

std::string with_time_out_note(std::string error_output) {
  // Puts the note on a line of its own, so that it does not run into an unfinished last line:
  // "abc" becomes "abc", a newline and the note.
  if (!error_output.empty() && error_output.back() != '\n') error_output += '\n';
  return error_output + "command timed out";
}

}  // namespace

struct SetupCommandRunner::Running {
  Running(process::Process child, std::string display, const async::Executor& executor)
      : process(std::move(child)), display(std::move(display)), deadline_set(executor) {}

  process::Process process;
  std::string display;
  Clock::time_point started = Clock::now();
  std::array<StreamLines, 2> streams;  // standard output, standard error
  // Once set, the readers give up at this time.
  std::optional<Clock::time_point> reader_deadline;
  async::Notifier deadline_set;

  // The time is stored before the notification, because the woken task looks at reader_deadline
  // again.
  void set_reader_deadline(Clock::time_point when) {
    reader_deadline = when;
    deadline_set.notify();
  }
};

SetupCommandRunner::SetupCommandRunner(std::shared_ptr<Logger> logger, Output output, bool verbose)
    : logger_(std::move(logger)), output_(std::move(output)), verbose_(verbose) {
  if (!logger_) logger_ = shared_setup_logger();
}

SetupCommandRunner::~SetupCommandRunner() = default;

Task<void> SetupCommandRunner::read_stream(Running& running, bool error_stream) {
  const std::string label = error_stream ? "stderr" : "stdout";
  std::array<char, kChunkBytes> buffer;
  while (true) {
    std::size_t n = 0;
    if (error_stream) {
      n = co_await running.process.read_stderr(buffer);
    } else {
      n = co_await running.process.read_stdout(buffer);
    }
    // A read of 0 bytes is the end of this output. A last line without a newline is still held in
    // the StreamLines then, and run() collects it with finish().
    if (n == 0) co_return;
    for (const auto& line : running.streams[error_stream ? 1 : 0].feed(std::string_view(buffer.data(), n))) {
      logger_->info(label + ": " + line);
      // Each line is logged, but it reaches the caller's callback only in verbose mode.
      if (verbose_ && output_) output_(line);
    }
  }
}

Task<CommandResult> SetupCommandRunner::run(std::vector<std::string> args, std::filesystem::path cwd,
                                            double time_limit_seconds) {
  using namespace asio::experimental::awaitable_operators;
  const std::string display = format_command(args);
  logger_->info("running: " + display);

  process::Options options;
  options.argv = tools::normalize_subprocess_command(args);
  options.working_directory = cwd;
  std::shared_ptr<Running> running;
  try {
    auto child = co_await process::Process::launch(std::move(options));
    running = std::make_shared<Running>(std::move(child), display, co_await asio::this_coro::executor);
  } catch (const std::exception& error) {
    // Comes before the logging, so that what it rethrows leaves run() and is not turned into a
    // result with code 127.
    rethrow_cancellation();
    logger_->error(std::string("could not start command: ") + error.what());
    // 127 is the code a shell uses for a command it cannot find. The launch error takes the place
    // of stderr, so callers handle it like any failed command.
    co_return CommandResult{127, "", error.what()};
  }
  running_ = running;
  Running& r = *running;

  auto heartbeat = [&]() -> Task<void> {
    for (int beat = 1;; ++beat) {
      // Each beat is timed from the start and not from the previous beat, so delays do not add up:
      // 8, 16, 24 seconds.
      co_await async::sleep_for(r.started + beat * kHeartbeat - Clock::now());
      if (!r.process.running()) continue;
      const std::string seconds = whole_seconds(Clock::now() - r.started);
      logger_->debug("process active after " + seconds + "s: " + display);
      // Sent without regard to verbose_, so a quiet command still shows signs of life.
      if (output_) output_("Process active \u00b7 " + seconds + "s elapsed \u00b7 no failure reported");
    }
  };
  auto exit_code = [&]() -> Task<int> {
    // The heartbeat loops without end, so only wait() can win with a value and index 0 holds the
    // exit code. The heartbeat is cancelled once the command ends.
    auto ended = co_await (r.process.wait() || heartbeat());
    co_return std::get<0>(ended);
  };
  bool timed_out = false;
  std::optional<int> code;
  auto waiter = [&]() -> Task<void> {
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time_limit_seconds));
    // An empty optional means that the limit ran out first.
    code = co_await async::with_timeout(exit_code(), limit);
    if (code) {
      // The readers need a deadline even after a normal exit: a child left in the background may
      // hold the pipes open, and the end of the output would then not come.
      r.set_reader_deadline(Clock::now() + kDrainAfterExit);
      co_return;
    }
    timed_out = true;
    // The readers keep running during the stop, so what the command prints while shutting down is
    // still captured. Their deadline is set only afterwards, to the present moment.
    co_await stop_tree(r.process);
    logger_->error("command timed out: " + display);
    r.set_reader_deadline(Clock::now());
  };
  auto until_deadline = [&]() -> Task<void> {
    while (!r.reader_deadline) co_await r.deadline_set.wait_for(1h);
    // Sleeps for what remains of the deadline, or not at all if it has passed.
    if (*r.reader_deadline > Clock::now()) co_await async::sleep_for(*r.reader_deadline - Clock::now());
  };
  auto readers = [&]() -> Task<void> {
    // Ends when both outputs are at their end or when the deadline comes, whichever is first; the
    // other side is cancelled.
    co_await ((read_stream(r, false) && read_stream(r, true)) || until_deadline());
  };

  // Both sides must finish, so the result has the exit code as well as the drained output.
  co_await async::with_cleanup([&]() -> Task<void> { co_await (readers() && waiter()); },
                               [&](const std::exception_ptr& failure) -> Task<void> {
                                 // If run() is left by an exception, the command is stopped first
                                 // and does not go on running with nobody waiting for it.
                                 if (failure) co_await stop_tree(r.process);
                                 // Clears the slot only if it still holds this command. The local
                                 // pointer keeps the Running alive for the lines below.
                                 if (running_ == running) running_.reset();
                               });

  for (int stream = 0; stream < 2; ++stream) {
    for (const auto& line : r.streams[stream].finish()) {
      logger_->info(std::string(stream == 0 ? "stdout" : "stderr") + ": " + line);
      if (verbose_ && output_) output_(line);
    }
  }
  // A command stopped at the time limit gets -1, whatever its own exit status was.
  CommandResult result{timed_out ? -1 : code.value_or(-1), r.streams[0].text(), r.streams[1].text()};
  if (timed_out) result.stderr_text = with_time_out_note(std::move(result.stderr_text));
  logger_->info("exit=" + std::to_string(result.returncode));
  logger_->info("stdout:\n" + result.stdout_text);
  logger_->info("stderr:\n" + result.stderr_text);
  co_return result;
}

Task<bool> SetupCommandRunner::spawn(std::vector<std::string> args, std::filesystem::path cwd) {
  const std::string display = format_command(args);
  logger_->info("spawning: " + display);
  process::Options options;
  options.argv = tools::normalize_subprocess_command(args);
  options.working_directory = cwd;
  try {
    // Must be read before the options are moved away in the next statement. A path such as
    // "/usr/local/bin/ollama" gives "ollama".
    const std::string program = std::filesystem::path(options.argv.empty() ? "" : options.argv.front()).filename();
    const pid_t pid = process::spawn_detached(std::move(options));
    remember_started_server(pid, program);
  } catch (const std::exception& error) {
    logger_->error("could not spawn " + display + ": " + error.what());
    co_return false;
  }
  // True says only that the process was started, not that the server is up.
  co_return true;
}

Task<void> SetupCommandRunner::terminate() {
  // The copy keeps the process object alive during the stop, even if run() ends meanwhile and
  // clears running_. run() itself is not cancelled: it sees the exit and returns its result.
  const std::shared_ptr<Running> running = running_;
  if (!running) co_return;
  co_await stop_tree(running->process);
}

}  // namespace korvane::setup
