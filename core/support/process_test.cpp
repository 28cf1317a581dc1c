// Real child processes: pipes, exit codes, signals, groups and clean-up.
#include "core/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/support/errors.hpp"
#include "core/support/process_tree.hpp"
#include "core/support/text.hpp"

namespace korvane::process {
namespace {

using namespace std::chrono_literals;

// Alive and not a zombie waiting for init (which may take seconds to reap
// orphans in a container).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat;
  if (FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buffer[512];
    stat.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
    std::fclose(file);
  }
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// Waits (briefly) until a process id is gone; a reaped child disappears at once.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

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
    auto child = Process::start(co_await asio::this_coro::executor, shell("kill -9 $$"));
    co_return co_await child.wait();
  }());
  EXPECT_EQ(status, -SIGKILL);
}

TEST(Process, DrainsLargeOutputOnBothStreamsWithoutBlocking) {
  // 8 MiB on each stream: far more than a pipe holds, so both must be read as they fill.
  auto result = async::run_blocking([]() -> Task<Completed> {
    auto child = Process::start(co_await asio::this_coro::executor,
                                shell("head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2"));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.size(), 8388608u);
  EXPECT_EQ(result.err.size(), 8388608u);
}

TEST(Process, MissingProgramIsAClearError) {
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
    Options options = shell("trap '' TERM; sleep 60 & echo $!; wait");
    auto child = Process::start(co_await asio::this_coro::executor, std::move(options));
    std::array<char, 64> buffer{};
    const auto n = co_await child.read_stdout(buffer);
    grandchild = std::stoi(std::string(buffer.data(), n));
    EXPECT_TRUE(alive(grandchild));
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
      auto child = Process::start(co_await asio::this_coro::executor, shell("setsid sleep 60 & echo $!; wait"));
      std::array<char, 64> buffer{};
      const auto n = co_await child.read_stdout(buffer);
      outside = std::stoi(std::string(buffer.data(), n));
      tree::Facts facts;
      while (!tree::read_facts(outside, facts) || facts.pgid != outside) co_await async::sleep_for(2ms);
      if (stop) {
        EXPECT_EQ(co_await child.stop(5s), -SIGTERM);
      }
    }());
    EXPECT_TRUE(gone_soon(outside)) << (stop ? "stopped" : "dropped");
  }
}

TEST(Process, DestroyingTheOwnerKillsAndReapsARunningChild) {
  pid_t pid = 0;
  {
    asio::io_context loop;
    Options options = shell("sleep 60");
    auto child = Process::start(loop.get_executor(), std::move(options));
    pid = child.pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));  // killed and reaped: not even a zombie remains
}

TEST(Process, CancellingAWaitLeavesNoChildBehind) {
  pid_t pid = 0;
  async::run_blocking([&]() -> Task<void> {
    auto child = Process::start(co_await asio::this_coro::executor, shell("sleep 60"));
    pid = child.pid();
    const bool finished = co_await async::with_timeout(
        [](Process& p) -> Task<void> { co_await p.wait(); }(child), 100ms);
    EXPECT_FALSE(finished);
  }());
  EXPECT_FALSE(alive(pid));
}

TEST(Process, ChildrenStartWithDefaultSignals) {
  // The core ignores SIGPIPE; a child must not inherit that (nor a blocked mask).
  ::signal(SIGPIPE, SIG_IGN);
  auto result = async::run_blocking([]() -> Task<Completed> {
    auto child = Process::start(co_await asio::this_coro::executor, shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("SigBlk:\t0000000000000000"), std::string::npos) << result.out;
  // SIGPIPE is signal 13: bit 0x1000 of the ignored set.
  const auto ignored = result.out.substr(result.out.find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x1000, 0u) << result.out;
}

TEST(Process, EnvironmentChangesAndWorkingFolderReachTheChild) {
  auto result = async::run_blocking([]() -> Task<Completed> {
    Options options = shell("echo \"$KORVANE_PROBE\"; pwd; echo \"${HOME-unset}\"");
    options.environment = {{"KORVANE_PROBE", "set"}, {"HOME", std::nullopt}};
    options.working_directory = "/tmp";
    auto child = Process::start(co_await asio::this_coro::executor, std::move(options));
    co_return co_await communicate(child);
  }());
  EXPECT_EQ(result.out, "set\n/tmp\nunset\n");
}

}  // namespace
}  // namespace korvane::process
