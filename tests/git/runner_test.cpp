// The git runner and the repository check against real git.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "core/git/repository.hpp"
#include "core/support/errors.hpp"
#include "repository_fixture.hpp"
#include "tests/fakes/scoped_environment.hpp"

namespace korvane::git::testing {
namespace {

using namespace std::chrono_literals;

using fakes::ScopedEnvironment;

// A shell command run through a git alias, so it runs as git's child with
// git's environment and standard input.
std::vector<std::string> through_git(const std::string& script) {
  // git hands an alias that begins with "!" to a shell, and -c defines it for this one call only.
  // The last argument then invokes it by name.
  return {"-c", "alias.probe=!" + script, "probe"};
}

using Runner = RepositoryTest;

TEST_F(Runner, AFailureIsRaisedNamingTheArgumentsOrHandedBack) {
  // The empty folder stands for the repository, and false turns off the check, so the failure is
  // returned.
  const GitResult accepted = run({"rev-parse", "--verify", "no-such-branch"}, {}, false);
  EXPECT_NE(accepted.returncode, 0);
  EXPECT_NE(accepted.stderr_text.find("fatal"), std::string::npos);

  try {
    run({"rev-parse", "--verify", "no-such-branch"});
    FAIL() << "a failing git call with check must raise";
  } catch (const CoreError& error) {
    // The message joins the arguments with spaces and continues with git's own error text, whose
    // final newline is dropped.
    EXPECT_TRUE(text::starts_with(error.what(), "git rev-parse --verify no-such-branch failed: fatal")) << error.what();
    EXPECT_FALSE(text::ends_with(error.what(), "\n"));
  }

  const GitResult ok = run({"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(ok.returncode, 0);
  // run keeps the output as git wrote it, newline included; only out trims it.
  EXPECT_EQ(ok.stdout_text, "main\n");
}

TEST_F(Runner, GitNeverPromptsAndReadsNothing) {
  {
    // nullopt removes the variable, so the 0 comes from the runner. The second block shows that a
    // value already set is kept.
    ScopedEnvironment unset(ScopedEnvironment::Changes{{"GIT_TERMINAL_PROMPT", std::nullopt}});
    EXPECT_EQ(out(through_git("printf %s \"$GIT_TERMINAL_PROMPT\"")), "0");
  }
  {
    ScopedEnvironment set(ScopedEnvironment::Changes{{"GIT_TERMINAL_PROMPT", "1"}});
    EXPECT_EQ(out(through_git("printf %s \"$GIT_TERMINAL_PROMPT\"")), "1");
  }
  // Standard input is the null device: a reader sees its end at once.
  EXPECT_EQ(out(through_git("wc -c")), "0");
}

TEST_F(Runner, OutputIsDecodedWithInvalidBytesReplaced) {
  // The octal escapes reach the shell's printf and become the bytes FF and FE, which never occur
  // in valid UTF-8. One goes to each stream, so both are checked.
  const GitResult result = run(through_git("printf 'a\\377b'; printf 'c\\376' >&2"));
  // EF BF BD is the replacement character U+FFFD. The literal is split because "b" is a hex digit
  // and would otherwise be read as part of the last escape.
  EXPECT_EQ(result.stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(result.stderr_text, "c\xEF\xBF\xBD");
}

TEST_F(Runner, AMissingFolderIsReportedAsSuch) {
  EXPECT_THROW(run({"status"}, scratch() / "missing"), NotFoundError);
}

// Alive and not a zombie waiting to be reaped by init.
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie passes this too,
  // hence the look into /proc.
  if (::kill(pid, 0) != 0) return false;
  const auto stat = files::read_text_if_exists("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The command name stands in parentheses and may itself contain some, so the last one is
  // searched. In "123 (sleep) Z" it is at index 10 and the state at 12.
  const auto paren = stat->rfind(')');
  // A line too short to hold a state counts as alive, so odd input cannot make the process look
  // gone.
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

TEST_F(Runner, CancellationStopsGitAndWhatItStarted) {
  const fs::path pid_file = scratch() / "child.pid";
  // exec keeps the shell's process id, so the id written to the file is also that of the sleep.
  const auto args = through_git("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
  const auto finished = async::run_blocking([&]() -> Task<bool> {
    auto started = async::Clock::now();
    // The limit only bounds the wait for the pid file; the call is cancelled
    // once git's child is known to run.
    auto call = [&]() -> Task<GitResult> { co_return co_await git(root(), args); };
    // git's child runs once it has become the `sleep` it executes.
    auto running = [&] {
      const auto pid = files::read_text_if_exists(pid_file);
      // The file may be seen before echo has finished writing; the newline at its end shows that
      // the number is complete.
      if (!pid || pid->empty() || pid->back() != '\n') return false;
      const auto name = files::read_text_if_exists("/proc/" + std::to_string(std::stoi(*pid)) + "/comm");
      return name && *name == "sleep\n";
    };
    auto waiter = [&]() -> Task<void> {
      while (!running()) {
        co_await async::sleep_for(10ms);
        // Gives up well before the 60 second sleep ends, so the call cannot win the race merely by
        // finishing.
        if (async::Clock::now() - started > 30s) co_return;
      }
    };
    using namespace asio::experimental::awaitable_operators;
    // The side that finishes first cancels the other. Index 0 means that git returned by itself,
    // index 1 that the waiter ended and git was cancelled.
    auto result = co_await (call() || waiter());
    co_return result.index() == 0;
  }());
  EXPECT_FALSE(finished) << "git should still have been running";
  // Stops here if the waiter ran out of time without a pid file, since the next line reads it.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t child = std::stoi(files::read_text(pid_file));
  bool gone = false;
  // The process may take a moment to disappear, so it is polled for about 3 seconds, 300 times 10
  // ms.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !alive(child);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the command git started outlived the cancelled call";
}

TEST_F(Runner, RepositoryCheckNeedsARepositoryWithACommit) {
  EXPECT_NO_THROW(async::run_blocking(ensure_repository(root())));
  fs::create_directories(root() / "src");
  // A folder inside the repository passes as well as its root.
  EXPECT_NO_THROW(async::run_blocking(ensure_repository(root() / "src")));

  const fs::path plain = scratch() / "plain";
  fs::create_directories(plain);
  struct Case {
    fs::path folder;
    std::string message;
  };
  const fs::path empty = scratch() / "empty";
  fs::create_directories(empty);
  run({"init", "-q", "-b", "main"}, empty);
  // A missing folder gets the same message as a plain one, while a repository without commits gets
  // a message of its own.
  for (const Case& c : {Case{plain, "korvane run requires an existing Git repository with at least one commit"},
                        Case{scratch() / "missing", "korvane run requires an existing Git repository with at least one commit"},
                        Case{empty, "korvane run requires a repository with at least one commit"}}) {
    try {
      async::run_blocking(ensure_repository(c.folder));
      ADD_FAILURE() << c.folder << " passed the check";
    } catch (const CoreError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.folder;
    }
  }
}

}  // namespace
}  // namespace korvane::git::testing
