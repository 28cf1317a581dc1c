// SetupCommandRunner against real processes and signals: what reaches the
// output and the result, the limits, and that nothing it started survives.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <mutex>

#include "core/setup/runner.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/setup/setup_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs real shell commands through SetupCommandRunner and compares the lines it delivers, the
// result it returns and what it logs with what was expected. Each RunnerCase is one row of the
// first test's table; its script leaves signals and process ids in files in a scratch folder,
// where they can be read after everything has been stopped. The other tests cover a program that
// cannot be started, the heartbeat of a long command, and a stop from outside while the command
// runs on an event loop.
struct RunnerCase {
  std::string title;
  std::string script;  // run by sh -c; "$1" is a scratch folder
  double limit_seconds = 30;
  bool verbose = true;
  int returncode = 0;
  std::vector<std::string> delivered;    // the output lines, in order
  std::string stdout_contains = {};      // raw text the result keeps
  std::string stderr_ends_with = {};
  std::vector<std::string> signal_log = {};  // what the traps wrote to "$1/signals", in order
  bool grandchild = false;                   // "$1/grandchild" holds a pid that must be gone afterwards
};

TEST(SetupRunner, DeliversLinesKeepsTheTextAndStopsWhatOutlivesItsLimit) {
  // The scripts are escaped twice: C++ turns \\r into \r, which the shell's printf turns into a
  // carriage return, and %% prints one percent sign. The fields are positional, so the grandchild
  // rows fill the text and signal fields with empty values to reach the last one. In the timeout
  // rows the limit is 1 second and the code is -1, even where the TERM trap exits with 0. SIGKILL
  // cannot be trapped, so the row that ends with it also logs just INT and TERM.
  const std::vector<RunnerCase> cases = {
      {"progress redrawn with carriage returns gives one line per update",
       "printf 'fetch  10%%\\rfetch  55%%\\rfetch 100%%\\n'", 30, true, 0,
       {"fetch  10%", "fetch  55%", "fetch 100%"}},
      {"blank lines and lines of spaces are never delivered", "printf '   \\n\\n\\t\\r\\nonly line\\r\\n  \\n' >&2", 30,
       true, 0, {"only line"}},
      {"coloured output arrives without its escapes, the result keeps them",
       "printf '\\033[1;32mgreen\\033[0m done\\n'; printf '\\033[31mred\\033[0m' >&2", 30, true, 0,
       {"green done", "red"}, "\x1b[1;32mgreen\x1b[0m done\n"},
      {"a quiet runner delivers no command output", "echo hidden", 30, false, 0, {}},
      {"the exit code is the command's", "echo failing >&2; exit 3", 30, true, 3, {"failing"}},
      {"past its limit a command is interrupted, then terminated when it ignores SIGINT",
       "trap 'echo INT >> \"$1/signals\"' INT; trap 'echo TERM >> \"$1/signals\"; exit 0' TERM; echo started;"
       " while :; do sleep 0.05; done 2>/dev/null",
       1, true, -1, {"started"}, "started\n", "command timed out", {"INT", "TERM"}},
      {"one that ignores SIGINT and SIGTERM is killed",
       "trap 'echo INT >> \"$1/signals\"' INT; trap 'echo TERM >> \"$1/signals\"' TERM; echo started;"
       " while :; do sleep 0.05; done 2>/dev/null",
       1, true, -1, {"started"}, "", "command timed out", {"INT", "TERM"}},
      {"a background grandchild ignoring SIGINT does not survive the stop",
       "sleep 300 & echo $! > \"$1/grandchild\"; wait", 1, true, -1, {}, "", "command timed out", {}, true},
      {"a grandchild holding the output open does not survive a normal exit",
       "sleep 300 & echo $! > \"$1/grandchild\"; echo parent done", 30, true, 0, {"parent done"}, "", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new folder and logger for each row, so signal files and log lines of one case cannot
    // satisfy the next.
    files::TemporaryDirectory scratch;
    RecordingLogger log;
    std::vector<std::string> delivered;
    SetupCommandRunner runner(log.shared(), [&](const std::string& line) { delivered.push_back(line); }, c.verbose);
    const auto started = std::chrono::steady_clock::now();
    // After sh -c and the script, the next argument becomes $0 and the scratch folder becomes $1.
    // A background sleep started this way ignores SIGINT, since a non-interactive shell sets that
    // for its background jobs. It also inherits the output pipe, so waiting for the pipe to close
    // would take up to 300 seconds after the parent has exited.
    const CommandResult result = async::run_blocking(
        runner.run({"sh", "-c", c.script, "sh", scratch.path().string()}, {}, c.limit_seconds));
    // Reported, not asserted: the stages' timing is the contract, the
    // machine's speed is not.
    std::cout << "[ " << c.title << " ] took "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    EXPECT_EQ(result.returncode, c.returncode) << result.stderr_text;
    // Full equality, so a blank line delivered by mistake fails just like a missing one.
    EXPECT_EQ(delivered, c.delivered);
    // An empty expectation means that the row makes no claim about this text, not that it must be
    // empty.
    if (!c.stdout_contains.empty()) {
      EXPECT_NE(result.stdout_text.find(c.stdout_contains), std::string::npos);
    }
    if (!c.stderr_ends_with.empty()) {
      // Compared at the end, because the timeout message follows whatever the command itself wrote
      // to stderr.
      EXPECT_TRUE(text::ends_with(result.stderr_text, c.stderr_ends_with)) << result.stderr_text;
    }
    // A row without traps leaves no file, which reads as an empty list and equals the default
    // signal_log. "INT" and "TERM" on two lines become two entries, so the order of the stages is
    // checked too.
    const auto signals = files::read_text_if_exists(scratch.path() / "signals").value_or("");
    EXPECT_EQ(text::split_whitespace(signals), c.signal_log);
    if (c.grandchild) {
      const std::string pid = text::trim(files::read_text_if_exists(scratch.path() / "grandchild").value_or(""));
      // Fatal when empty, because stoi throws on a string without digits.
      ASSERT_FALSE(pid.empty());
      EXPECT_TRUE(gone_within(std::stoi(pid))) << "grandchild " << pid << " survived";
    }
    EXPECT_TRUE(log.contains("INFO", "running: sh -c"));
    // Timeouts are included here: they are logged as exit=-1.
    EXPECT_TRUE(log.contains("INFO", "exit=" + std::to_string(c.returncode)));
    // Each delivered line must also be in the log, after a prefix that ends in a colon. For the
    // quiet row the list is empty, so nothing is claimed about its log.
    for (const auto& line : c.delivered) EXPECT_TRUE(log.contains("INFO", ": " + line)) << line;
    if (c.returncode == -1) {
      EXPECT_TRUE(log.contains("ERROR", "command timed out: sh -c"));
    }
  }
}

// Failing to start is an ordinary result, not an exception: 127, the code shells use for a command
// that was not found, with the program's name in stderr.
TEST(SetupRunner, AProgramThatDoesNotExistGives127AndStartsNothing) {
  RecordingLogger log;
  std::vector<std::string> delivered;
  SetupCommandRunner runner(log.shared(), [&](const std::string& line) { delivered.push_back(line); }, true);
  const CommandResult result = async::run_blocking(runner.run({"korvane-no-such-program", "--version"}));
  EXPECT_EQ(result.returncode, 127);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_NE(result.stderr_text.find("korvane-no-such-program"), std::string::npos) << result.stderr_text;
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(log.contains("ERROR", "could not start command"));
}

TEST(SetupRunner, ALongCommandReportsAHeartbeatEvenWhenQuiet) {
  RecordingLogger log;
  std::vector<std::string> delivered;
  SetupCommandRunner runner(log.shared(), [&](const std::string& line) { delivered.push_back(line); }, false);
  // The command outlasts the 8 second mark by 0.6 seconds. The list below must hold exactly one
  // entry, so there may be no earlier heartbeat and no second one before the end.
  const CommandResult result = async::run_blocking(runner.run({"sleep", "8.6"}));
  EXPECT_EQ(result.returncode, 0);
  EXPECT_EQ(delivered, std::vector<std::string>{"Process active \u00b7 8s elapsed \u00b7 no failure reported"});
  EXPECT_TRUE(log.contains("DEBUG", "process active after 8s: sleep 8.6"));
}

// The caller's cancellation, and `terminate` from another task, stop the
// whole tree before run gives up; both are triggered by the command's own
// "started" line, never by a clock.
TEST(SetupRunner, CancellingOrTerminatingStopsTheTreeFirst) {
  for (const bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminate" : "cancellation");
    files::TemporaryDirectory scratch;
    // The process id is written before "started" is printed, so the file is complete by the time
    // that line triggers the stop.
    const std::string script = "sleep 300 & echo $! > \"$1/grandchild\"; echo started; wait";
    std::exception_ptr failure;
    std::optional<CommandResult> result;
    asio::io_context loop;
    asio::cancellation_signal cancel;
    // Declared before it is assigned, because the callback refers to it by reference and uses it
    // only once the command is running.
    std::shared_ptr<SetupCommandRunner> runner;
    runner = std::make_shared<SetupCommandRunner>(
        shared_setup_logger(),
        [&](const std::string& line) {
          if (line != "started") return;
          if (terminate) {
            // The callback is called while run is still at work on this loop, so terminate gets a
            // task of its own instead of being waited for here.
            asio::co_spawn(loop, runner->terminate(), asio::detached);
          } else {
            // Posted, so the signal is raised from the loop after the callback has returned and
            // not in the middle of delivering a line.
            asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
          }
        },
        true);
    // The limit of 600 seconds is longer than the 300 second sleep, so a timeout cannot be what
    // ends the command.
    asio::co_spawn(loop, runner->run({"sh", "-c", script, "sh", scratch.path().string()}, {}, 600),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, CommandResult value) {
                     failure = error;
                     if (!error) result = value;
                   }));
    // Returns when no work is left on the loop, so run and a possible terminate have both finished
    // before the grandchild is looked for.
    loop.run();
    const std::string pid = text::trim(files::read_text(scratch.path() / "grandchild"));
    EXPECT_TRUE(gone_within(std::stoi(pid))) << "grandchild " << pid << " survived";
    // The two ways of stopping end differently: after terminate, run returns a result with a
    // non-zero code, while after a cancellation it throws and gives no result.
    if (terminate) {
      ASSERT_FALSE(failure);
      ASSERT_TRUE(result);
      EXPECT_NE(result->returncode, 0);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_TRUE(is_cancellation(failure));
    }
  }
}

}  // namespace
}  // namespace korvane::setup
