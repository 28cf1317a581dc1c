// A killed core takes its children with it. This test program, started
// again as a helper, plays the core: it starts children that hold
// descendants inside and outside their groups, reports them and is killed
// with SIGKILL.
#include "core/support/guardian.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/process_tree.hpp"

namespace korvane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kReportVariable = "KORVANE_GUARDIAN_HELPER_REPORT";
constexpr const char* kRestartVariable = "KORVANE_GUARDIAN_HELPER_RESTART";
constexpr const char* kStrayVariable = "KORVANE_GUARDIAN_HELPER_STRAY";

std::vector<pid_t> numbers_in(const fs::path& file) {
  std::vector<pid_t> out;
  std::istringstream in(files::read_text_if_exists(file).value_or(""));
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// Polls `condition` until `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A child whose descendants are one process in its group and one in a
// session of its own; it writes the three ids to `pids`.
Process start_family(asio::io_context& loop, const fs::path& pids) {
  Options options;
  const std::string file = "'" + pids.string() + "'";
  options.argv = {"/bin/sh", "-c",
                  "sleep 60 & echo $! >> " + file + "; setsid sleep 60 & echo $! >> " + file + "; echo $$ >> " + file +
                      "; wait"};
  options.stdout_mode = Stream::null;
  options.stderr_mode = Stream::null;
  return Process::start(loop.get_executor(), std::move(options));
}

// The helper: the stand-in for the core. It runs only when the tests below
// start it.
TEST(GuardianHelper, StartsChildrenReportsThemAndWaitsToBeKilled) {
  const char* report = std::getenv(kReportVariable);
  if (!report) GTEST_SKIP() << "runs only as the helper of the guardian tests";
  const fs::path pids = fs::path(report).replace_extension(".pids");
  asio::io_context loop;
  std::vector<Process> children;
  children.push_back(start_family(loop, pids));
  std::vector<pid_t> guardians{guardian::guardian_pid()};
  if (std::getenv(kRestartVariable)) {
    // The families' lines are read three by three below: the second must
    // not start writing before the first has finished.
    ASSERT_TRUE(eventually([&] { return numbers_in(pids).size() == 3; }, 10s));
    // The guardian lost: the next child starts another, which must learn
    // the first child's group too.
    ::kill(guardians.back(), SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(guardians.back()), &info, WEXITED | WNOWAIT);
    children.push_back(start_family(loop, pids));
    guardians.push_back(guardian::guardian_pid());
  }
  if (std::getenv(kStrayVariable)) {
    // A process forked from the core that stopped in a session of its own
    // before it ran anything else, as a child does whose parent-death
    // signal came between its announcement and exec: it keeps every
    // descriptor of the core, the guardian's socket among them. (Left in
    // the core's group, the kernel would hang up on it once the core died.)
    const pid_t stray = ::fork();
    if (stray == 0) {
      ::setsid();
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    files::write_text(fs::path(report).replace_extension(".stray"), std::to_string(stray) + "\n");
  }
  ASSERT_TRUE(eventually([&] { return numbers_in(pids).size() == 3 * children.size(); }, 10s));
  // The session of its own is taken before the report.
  const auto family = numbers_in(pids);
  for (std::size_t i = 1; i < family.size(); i += 3) {
    ASSERT_TRUE(eventually([&] {
      tree::Facts facts;
      return tree::read_facts(family[i], facts) && facts.pgid == family[i];
    }, 10s));
  }
  std::ostringstream out;
  for (pid_t guardian : guardians) out << guardian << "\n";
  files::write_text(fs::path(report).concat(".tmp"), out.str());
  fs::rename(fs::path(report).concat(".tmp"), report);
  for (;;) ::pause();
}

struct Situation {
  const char* name;
  bool restart;  // the guardian was lost and started again
  // The child was stopped (suspended by hand, or being frozen) when the
  // core died: its group must not be hung up on as an orphaned job.
  bool child_stopped;
  // The guardian died together with the core: its children are left
  // stopped until the next guardian, started by any core, ends them.
  bool guardian_lost = false;
  // A stopped copy of the core holds the guardian's socket open after the
  // core is gone: the guardian must see the core's end all the same.
  bool stray_copy = false;
};

class GuardianTest : public ::testing::TestWithParam<Situation> {};

TEST_P(GuardianTest, EverythingAKilledCoreStartedEndsWithIt) {
  const bool restart = GetParam().restart;
  files::TemporaryDirectory folder("korvane-guardian-");
  const fs::path report = folder.path() / "report";
  asio::io_context loop;
  Options options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=GuardianHelper.*"};
  options.environment = {{kReportVariable, report.string()}};
  if (restart) options.environment.emplace_back(kRestartVariable, "1");
  if (GetParam().stray_copy) options.environment.emplace_back(kStrayVariable, "1");
  options.stdout_mode = Stream::null;
  auto helper = Process::start(loop.get_executor(), std::move(options));
  ASSERT_TRUE(eventually([&] { return fs::exists(report) || !helper.running(); }, 60s));
  ASSERT_TRUE(helper.running()) << "the helper ended before it reported";
  const auto strays = numbers_in(fs::path(report).replace_extension(".stray"));
  struct EndStrays {
    const std::vector<pid_t>& pids;
    ~EndStrays() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
  } end_strays{strays};
  ASSERT_EQ(strays.size(), GetParam().stray_copy ? 1u : 0u);
  const auto guardians = numbers_in(report);
  const auto family = numbers_in(fs::path(report).replace_extension(".pids"));
  ASSERT_EQ(guardians.size(), restart ? 2u : 1u);
  ASSERT_EQ(family.size(), restart ? 6u : 3u);
  const pid_t guardian = guardians.back();
  ASSERT_TRUE(tree::alive(guardian));
  // The guardian is out of the core's group and session, and keeps no
  // descriptor of the core but its socket. The core does not wait for it to
  // set itself up, which ends with its watch on the core's exit.
  const fs::path guardian_fds = "/proc/" + std::to_string(guardian) + "/fd";
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink(guardian_fds / "4", error).string() == "anon_inode:[pidfd]";
  }, 10s));
  tree::Facts facts;
  ASSERT_TRUE(tree::read_facts(guardian, facts));
  EXPECT_NE(facts.pgid, helper.pid());
  EXPECT_EQ(facts.pgid, guardian);
  std::size_t descriptors = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(guardian_fds)) {
    ++descriptors;
  }
  EXPECT_EQ(descriptors, 5u) << "the null device three times, the socket and the core's exit";
  for (pid_t pid : family) EXPECT_TRUE(tree::alive(pid)) << pid;
  if (GetParam().child_stopped) {
    const pid_t child = family[2];
    ::kill(child, SIGSTOP);
    ASSERT_TRUE(eventually([&] { return tree::read_facts(child, facts) && facts.state == 'T'; }, 10s));
  }

  if (GetParam().guardian_lost) {
    ::kill(guardian, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !tree::alive(guardian); }, 10s));
  }
  helper.signal(SIGKILL);
  if (GetParam().guardian_lost) {
    const pid_t child = family[2];
    ASSERT_TRUE(eventually([&] { return tree::read_facts(child, facts) && facts.state == 'T'; }, 10s))
        << "the child that lost its core is stopped";
    for (pid_t pid : family) EXPECT_TRUE(tree::alive(pid)) << "nobody ends " << pid << " yet";
    // Another core's guardian: this process's own, started again.
    const pid_t own = guardian::guardian_pid();
    ASSERT_GT(own, 0);
    ::kill(own, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !tree::alive(own); }, 10s));
    ASSERT_TRUE(guardian::ensure_started());
    ASSERT_NE(guardian::guardian_pid(), own);
  }
  const auto all_gone = [&] {
    for (pid_t pid : family) {
      if (tree::alive(pid)) return false;
    }
    return !tree::alive(guardian);
  };
  EXPECT_TRUE(eventually(all_gone, 10000ms)) << "a child, a descendant or the guardian outlived the killed core";
}

INSTANTIATE_TEST_SUITE_P(Guardian, GuardianTest,
                         ::testing::Values(Situation{"WithItsFirstGuardian", false, false},
                                           Situation{"AfterTheGuardianWasStartedAgain", true, false},
                                           Situation{"WhileAChildIsStopped", false, true},
                                           Situation{"TogetherWithItsGuardian", false, false, true},
                                           Situation{"WhileAStoppedCopyHoldsItsSocket", false, false, false, true}),
                         [](const ::testing::TestParamInfo<Situation>& info) { return info.param.name; });

}  // namespace
}  // namespace korvane::process
