// Real child processes: pipes, exit codes, signals, groups and clean-up.
#include "core/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process_tree.hpp"
#include "core/support/text.hpp"

namespace korvane::process {
namespace {

using namespace std::chrono_literals;

// Waits (briefly) until a process id is gone; a reaped child disappears at once.
bool gone_soon(pid_t pid) {
  // Polls up to 200 times, 10 ms apart, so it gives up after about two seconds. A zombie counts as
  // gone, since tree::alive is false for state Z; a process nobody has collected yet still passes.
  for (int i = 0; i < 200 && tree::alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !tree::alive(pid);
}

// The other options keep their defaults: standard input on the null device, both outputs on pipes,
// which is what lets the tests read them.
Options command(std::vector<std::string> argv) {
  Options options;
  options.argv = std::move(argv);
  return options;
}
Options shell(std::string script) { return command({"/bin/sh", "-c", std::move(script)}); }

TEST(Process, CollectsBothOutputsAndExitStatus) {
  auto result = async::run_blocking([]() -> Task<Completed> {
    auto child = Process::start(co_await asio::this_coro::executor, shell("echo out; echo err >&2; exit 3"));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(Process, ReportsTheSignalThatEndedAChild) {
  auto status = async::run_blocking([]() -> Task<ExitStatus> {
    // $$ is the shell's own id, so the shell itself dies by signal 9 and the status is -9, not an
    // exit code.
    auto child = Process::start(co_await asio::this_coro::executor, shell("kill -9 $$"));
    co_return co_await child.wait();
  }());
  EXPECT_EQ(status, -SIGKILL);
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutBlocking) {
  // 8 MiB on each stream: far more than a pipe holds, so both must be read as they fill.
  auto result = async::run_blocking([]() -> Task<Completed> {
    // The streams are filled one after the other by a shell that holds both open. Reading either
    // one to its end before touching the other would hang: the unread pipe fills, its head blocks,
    // and the end of the first stream does not come.
    auto child = Process::start(co_await asio::this_coro::executor,
                                shell("head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2"));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), 8388608u);
  EXPECT_EQ(result.err.size(), 8388608u);
}

TEST(Process, MissingProgramIsAClearError) {
  // This loop is not run, so the error has to come out of start itself, before any asynchronous
  // work.
  asio::io_context loop;
  try {
    Process::start(loop.get_executor(), command({"korvane-no-such-program"}));
    FAIL() << "started a program that does not exist";
  } catch (const NotFoundError& error) {
    EXPECT_NE(std::string(error.what()).find("korvane-no-such-program"), std::string::npos);
  }
}

TEST(Process, StopEndsTheWholeGroupIncludingAGrandchildThatIgnoresTerm) {
  pid_t grandchild = 0;
  async::run_blocking([&]() -> Task<void> {
    // An ignored signal stays ignored across fork and exec, so the sleep ignores TERM as the shell
    // does, and only the SIGKILL after the grace period can end either. The wait keeps the shell
    // alive as the parent.
    Options options = shell("trap '' TERM; sleep 60 & echo $!; wait");
    auto child = Process::start(co_await asio::this_coro::executor, std::move(options));
    std::array<char, 64> buffer{};
    const auto n = co_await child.read_stdout(buffer);
    // The read returns the id followed by a newline; stoi stops at the newline.
    grandchild = std::stoi(std::string(buffer.data(), n));
    EXPECT_TRUE(tree::alive(grandchild));
    const ExitStatus status = co_await child.stop(200ms);
    EXPECT_EQ(status, -SIGKILL);
  }());
  EXPECT_TRUE(gone_soon(grandchild));
}

// The coding agent runs each shell command in a session of its own, out of
// its group, and ends on a TERM without ending them; the shell here does the
// same. Stopping the child and dropping it both end the command too.
TEST(Process, StoppingOrDroppingAChildAlsoEndsWhatItStartedOutsideItsGroup) {
  for (const bool stop : {true, false}) {
    pid_t outside = 0;
    async::run_blocking([&]() -> Task<void> {
      // Without job control a background process stays in the shell's group and is no group
      // leader, so setsid needs no fork of its own and $! is the id of the sleep itself.
      auto child = Process::start(co_await asio::this_coro::executor, shell("setsid sleep 60 & echo $!; wait"));
      std::array<char, 64> buffer{};
      const auto n = co_await child.read_stdout(buffer);
      outside = std::stoi(std::string(buffer.data(), n));
      // The id can be printed before setsid has taken effect. Until the group id equals the
      // process id, the sleep is still in the shell's group, and a plain group signal would reach
      // it without the search for descendants being tested.
      tree::Facts facts;
      while (!tree::read_facts(outside, facts) || facts.pgid != outside) co_await async::sleep_for(2ms);
      if (stop) {
        // This shell has no trap, so it ends on the TERM with -15. A status of -9 would mean that
        // the grace period had to run out first.
        EXPECT_EQ(co_await child.stop(5s), -SIGTERM);
      }
    }());
    EXPECT_TRUE(gone_soon(outside)) << (stop ? "stopped" : "dropped");
  }
}

TEST(Process, DestroyingTheOwnerKillsAndReapsARunningChild) {
  pid_t pid = 0;
  {
    // The loop is not run here, so the kill and the reaping must work without it. It is declared
    // before the child and therefore outlives it.
    asio::io_context loop;
    Options options = shell("sleep 60");
    auto child = Process::start(loop.get_executor(), std::move(options));
    pid = child.pid();
    EXPECT_TRUE(tree::alive(pid));
  }
  EXPECT_FALSE(tree::alive(pid));  // killed and reaped: not even a zombie remains
}

TEST(Process, CancellingAWaitLeavesNoChildBehind) {
  pid_t pid = 0;
  async::run_blocking([&]() -> Task<void> {
    auto child = Process::start(co_await asio::this_coro::executor, shell("sleep 60"));
    pid = child.pid();
    // The timeout cancels only the wait. The child is passed by reference and stays in the outer
    // coroutine, whose end destroys it and so kills the sleep.
    const bool finished = co_await async::with_timeout(
        [](Process& p) -> Task<void> { co_await p.wait(); }(child), 100ms);
    EXPECT_FALSE(finished);
  }());
  EXPECT_FALSE(tree::alive(pid));
}

TEST(Process, ChildrenStartWithDefaultSignals) {
  // The core ignores SIGPIPE; a child must not inherit that (nor a blocked mask).
  ::signal(SIGPIPE, SIG_IGN);
  auto result = async::run_blocking([]() -> Task<Completed> {
    // /proc/self is the grep process, which inherits its blocked mask and ignored signals from the
    // shell, so its lines show what the shell was started with.
    auto child = Process::start(co_await asio::this_coro::executor, shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("SigBlk:\t0000000000000000"), std::string::npos) << result.out;
  // SIGPIPE is signal 13: bit 0x1000 of the ignored set.
  const auto ignored = result.out.substr(result.out.find("SigIgn:\t") + 8, 16);
  // Signal n is bit n - 1 of the mask, so 13 gives 1 << 12 = 0x1000. Only that bit is tested;
  // other ignored signals do not fail the test.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x1000, 0u) << result.out;
}

TEST(Process, EnvironmentChangesAndWorkingFolderReachTheChild) {
  auto result = async::run_blocking([]() -> Task<Completed> {
    // ${HOME-unset} gives the fallback only when HOME is absent. A HOME merely set to empty would
    // print a blank line, so removing and emptying are told apart.
    Options options = shell("echo \"$KORVANE_PROBE\"; pwd; echo \"${HOME-unset}\"");
    options.environment = {{"KORVANE_PROBE", "set"}, {"HOME", std::nullopt}};
    options.working_directory = "/tmp";
    auto child = Process::start(co_await asio::this_coro::executor, std::move(options));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.out, "set\n/tmp\nunset\n");
}

// Live processes whose whole command line is `argv`.
std::vector<pid_t> running_commands(const std::vector<std::string>& argv) {
  std::string wanted;
  // /proc/<pid>/cmdline ends each argument with a NUL, the last included: {"/bin/sleep", "61.42"}
  // becomes "/bin/sleep", NUL, "61.42", NUL.
  for (const auto& arg : argv) wanted += arg + '\0';
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips entries such as "self" and "meminfo", so that stol below sees digits only.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process may end during the scan; its file then reads as empty and does not match.
    if (line == wanted && tree::alive(pid)) out.push_back(pid);
  }
  return out;
}

TEST(Process, LaunchingOffTheLoopStartsAndRefusesAsStartingOnItDoes) {
  files::TemporaryDirectory folder;
  const auto not_executable = folder.path() / "not-executable";
  // The content is a valid script, so the missing execute permission is the only ground for
  // refusal. The case depends on atomic_write not setting that permission.
  files::atomic_write(not_executable, "#!/bin/sh\nexit 0\n");
  // Each case sets exactly one of the two functions; a null check selects the refusal branch
  // below.
  struct Case {
    const char* name;
    Options options;
    std::function<void(const Completed&)> check;   // the child ran
    std::function<bool(const std::exception&)> refusal;  // or it was refused so
  };
  const std::vector<Case> cases = {
      {"output, status and working folder",
       [&] {
         Options options = shell("pwd; echo err >&2; exit 4");
         options.working_directory = folder.path();
         return options;
       }(),
       [&](const Completed& done) {
         EXPECT_EQ(done.status, 4);
         EXPECT_EQ(done.out, folder.path().string() + "\n");
         EXPECT_EQ(done.err, "err\n");
       },
       nullptr},
      {"a program that does not exist", command({"korvane-no-such-program"}), nullptr,
       [](const std::exception& error) { return dynamic_cast<const NotFoundError*>(&error) != nullptr; }},
      {"a file that is not executable", command({not_executable.string()}), nullptr,
       [](const std::exception& error) { return dynamic_cast<const PermissionError*>(&error) != nullptr; }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Results leave the coroutine through these two, because the ASSERT macros use a plain return,
    // which a coroutine does not allow.
    std::optional<Completed> done;
    std::exception_ptr failure;
    async::run_blocking([&]() -> Task<void> {
      try {
        auto child = co_await Process::launch(each.options);
        done = co_await communicate(child);
      } catch (...) {
        failure = std::current_exception();
      }
    }());
    if (each.check) {
      ASSERT_TRUE(done.has_value());
      each.check(*done);
    } else {
      ASSERT_TRUE(failure);
      // Rethrowing recovers the exception object with its dynamic type, which the dynamic_cast in
      // each refusal needs.
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        EXPECT_TRUE(each.refusal(error)) << error.what();
      }
    }
  }
}

TEST(Process, CancellingALaunchLeavesNoChildBehind) {
  // A command line no other process has, so that a child left running
  // shows up among all processes.
  const std::vector<std::string> argv = {"/bin/sleep", "61." + std::to_string(::getpid())};
  async::run_blocking([&]() -> Task<void> {
    // With no time allowed, the cancellation is meant to land while the launch is still under way.
    // Should the launch finish first, the wait on a sleep of over a minute keeps the coroutine
    // from completing.
    const bool finished = co_await async::with_timeout(
        [](std::vector<std::string> argv) -> Task<void> {
          auto child = co_await Process::launch(command(std::move(argv)));
          co_await child.wait();
        }(argv),
        0ms);
    EXPECT_FALSE(finished);
  }());
  // A cancelled launch hands back no process id, hence the search by command line. It scans once
  // without polling, so the child must already be gone when run_blocking returns.
  EXPECT_TRUE(running_commands(argv).empty());
}

}  // namespace
}  // namespace korvane::process
