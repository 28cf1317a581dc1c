// Validation of small fixture projects with real validators: detected pytest
// and npm suites, configured commands, none at all, and validators that must
// be stopped with everything they started.
#include <gtest/gtest.h>

#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/validation/validation.hpp"
#include "tests/agents/agent_fixture.hpp"

namespace korvane::validation {
namespace {

using namespace std::chrono_literals;
using testing::becomes_gone;
using testing::read_pid;
namespace fs = std::filesystem;

// The mode is replaced with read, write and execute for the owner; without the execute bit the
// script could not be started by name.
void make_script(const fs::path& path, const std::string& body) {
  files::write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// A PATH whose python3 behaves as the case says, ahead of the real one, so
// that detection finds it as the machine's interpreter.
class FakePython {
 public:
  // Changes PATH for the whole process, so it must be in place before the validation starts and
  // stay alive until it ends. The old value stays behind the new directory, which keeps sh, npm
  // and the rest reachable.
  explicit FakePython(const std::string& body) {
    make_script(bin_.path() / "python3", body);
    // Copied before setenv, which may invalidate the pointer getenv returned. The check is needed
    // because a std::string cannot be built from null.
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.path().string() + ":" + saved_).c_str(), 1);
  }
  // The body runs before the members are destroyed, so PATH stops naming the directory before it
  // is removed.
  ~FakePython() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  files::TemporaryDirectory bin_;
  std::string saved_;
};

struct Project {
  std::vector<std::pair<std::string, std::string>> files;
};

// Runs one validation to its end. The sandbox is passed by reference, so it is held here until
// run_blocking returns. By default a missing suite is no failure and no time limit is given.
ValidationOutcome validate(const fs::path& worktree, std::vector<std::string> configured, const fs::path& log,
                           bool no_tests_is_failure = false, std::optional<double> timeout = std::nullopt) {
  const auto sandbox = testing::unconfined_sandbox(worktree);
  return async::run_blocking(
      run_validation(worktree, std::move(configured), log, *sandbox, no_tests_is_failure, timeout));
}

TEST(ValidationRun, FixtureProjectsAsTheExitCodesSay) {
  const std::string no_suite = "[korvane] " + std::string(NO_SUITE_DETAIL) + "\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string python;  // the fake interpreter's body, or empty for none
    std::vector<std::string> configured;
    bool no_tests_is_failure;
    bool passed;
    int exit_code;
    std::string detail;
  };
  // pytest exits with 5 when it collects no tests. That becomes a pass with 0, unless tests are
  // required, when the 5 is kept. A project with no suite has no validator status to keep, so
  // there the failure is 1. The npm case has no fake and needs npm and node on the machine. In
  // "configured command wins over a suite" the fake python would exit 1, so passing shows it did
  // not decide the result.
  const std::vector<Case> cases = {
      {"pytest passes", {{"tests/test_a.py", ""}}, "echo \"$@\"; exit 0", {}, false, true, 0, "validation passed"},
      {"pytest collects nothing", {{"conftest.py", ""}}, "exit 5", {}, false, true, 0, std::string(NO_SUITE_DETAIL)},
      {"pytest collects nothing, tests required", {{"conftest.py", ""}}, "exit 5", {}, true, false, 5,
       "validator exited 5"},
      {"pytest fails", {{"src/app_test.py", ""}}, "echo '1 failed'; exit 1", {}, false, false, 1,
       "validator exited 1"},
      {"npm test passes", {{"package.json", R"({"scripts":{"test":"node -e \"process.exit(0)\""}})"}}, "", {}, false,
       true, 0, "validation passed"},
      {"configured command fails", {}, "", {"sh", "-c", "echo out; echo err >&2; exit 3"}, false, false, 3,
       "validator exited 3"},
      {"configured command wins over a suite", {{"conftest.py", ""}}, "exit 1", {"true"}, false, true, 0,
       "validation passed"},
      {"no suite", {{"README.md", "hi"}}, "", {}, false, true, 0, std::string(NO_SUITE_DETAIL)},
      {"no suite, tests required", {}, "", {}, true, false, 1, std::string(NO_SUITE_DETAIL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TemporaryDirectory project;
    for (const auto& [path, content] : c.files) files::write_text(project.path() / path, content);
    // Optional, so that only cases with a body replace the interpreter. It is destroyed at the end
    // of each iteration, which restores PATH before the next case.
    std::optional<FakePython> python;
    if (!c.python.empty()) python.emplace(c.python);
    // The test does not create the attempt directory, so the log's parent has to be made during
    // the run.
    const fs::path log = project.path() / "attempt" / "validation.log";
    const auto outcome = validate(project.path(), c.configured, log, c.no_tests_is_failure);
    EXPECT_EQ(outcome.passed, c.passed);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.detail, c.detail);
    const std::string text = files::read_text(log);
    // A validator that ran gets a header with its command as JSON, then its output, then the
    // closing line. Otherwise the closing line is the whole log.
    if (outcome.executed()) {
      EXPECT_TRUE(text.starts_with("[korvane] validator: " + json::spaced(Json(outcome.command)) + "\n")) << text;
      EXPECT_TRUE(text.ends_with("\n[korvane] " + c.detail + "\n")) << text;
    } else {
      EXPECT_EQ(text, "[korvane] " + c.detail + "\n");
    }
  }
}

TEST(ValidationRun, LogsTheValidatorsBytesAndItsMergedStreams) {
  files::TemporaryDirectory project;
  const fs::path log = project.path() / "validation.log";
  // The shell receives \377 as an octal escape and printf turns it into the single byte 0xff,
  // which is not valid UTF-8 and must reach the log unchanged.
  const auto outcome = validate(project.path(), {"sh", "-c", "printf 'out\\377\\n'; printf 'err\\n' >&2; exit 2"}, log);
  EXPECT_FALSE(outcome.passed);
  // The header shows each backslash of the command doubled by JSON escaping, while the output
  // below it is raw. The err line follows out, in the order written, although it came through
  // stderr. The empty line is the newline put before the closing line.
  EXPECT_EQ(files::read_text(log), "[korvane] validator: [\"sh\", \"-c\", \"printf 'out\\\\377\\\\n'; printf "
                                   "'err\\\\n' >&2; exit 2\"]\nout\xff\nerr\n\n[korvane] validator exited 2\n");
}

TEST(ValidationRun, AMissingPytestIsNamed) {
  files::TemporaryDirectory project;
  files::write_text(project.path() / "tests" / "test_a.py", "");
  // Exit status 1 is also what failing tests give, so only the message on stderr can tell the two
  // apart.
  FakePython python("echo \"$0: No module named pytest\" >&2; exit 1");
  const auto outcome = validate(project.path(), {}, project.path() / "v.log");
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.exit_code, 1);
  // The interpreter's path lies in a temporary directory, so the expected text takes it from the
  // reported command.
  EXPECT_EQ(outcome.detail, "this project has a pytest suite, but " + outcome.command.front() +
                                " cannot import pytest; install pytest for that interpreter or set "
                                "project.test_command explicitly");
}

// Both cases report 127, the status shells use for a command that was not found, and return an
// outcome instead of throwing.
TEST(ValidationRun, ValidatorsThatCannotStart) {
  files::TemporaryDirectory project;
  const auto missing = validate(project.path(), {"no-such-validator-x", "run"}, project.path() / "a.log");
  EXPECT_FALSE(missing.passed);
  EXPECT_EQ(missing.exit_code, 127);
  // Only the beginning is compared; the text after the colon is left open.
  EXPECT_TRUE(missing.detail.starts_with("validator 'no-such-validator-x' could not be executed: ")) << missing.detail;
  // No validator header appears, since nothing was started.
  EXPECT_EQ(files::read_text(project.path() / "a.log"), "[korvane] " + missing.detail + "\n");

  // The command itself could run, so the missing worktree is what stops it. The outcome still
  // reports the command that was asked for.
  const auto gone = validate(project.path() / "nowhere", {"true"}, project.path() / "b.log");
  EXPECT_EQ(gone.exit_code, 127);
  EXPECT_EQ(gone.detail, "worktree directory does not exist: " + (project.path() / "nowhere").string());
  EXPECT_EQ(gone.command, (std::vector<std::string>{"true"}));
}

TEST(ValidationRun, ATimeOutStopsTheValidatorsWholeGroup) {
  files::TemporaryDirectory project;
  const fs::path pids = project.path() / "helper.pid";
  // A test suite that starts a server and never ends.
  const std::string body = "sleep 300 & echo $! > '" + pids.string() + "'; echo started; wait";
  const auto outcome = validate(project.path(), {"sh", "-c", body}, project.path() / "v.log", false, 0.5);
  EXPECT_FALSE(outcome.passed);
  EXPECT_TRUE(outcome.timed_out);
  // The same status the timeout utility gives for a command that ran out of time.
  EXPECT_EQ(outcome.exit_code, 124);
  EXPECT_EQ(outcome.detail, "validator timed out after 0.5 seconds");
  const std::string log = files::read_text(project.path() / "v.log");
  // The script prints this after writing the pid file, so finding it also means the pid was
  // recorded. The newline in front ends the header line.
  EXPECT_NE(log.find("\nstarted\n"), std::string::npos) << log;  // the output read so far is kept
  EXPECT_TRUE(log.ends_with("\n[korvane] validator timed out after 0.5 seconds\n"));
  // Asserted first because without a real pid the check below would prove nothing.
  ASSERT_GT(read_pid(pids), 0);
  EXPECT_TRUE(becomes_gone(read_pid(pids)));
}

TEST(ValidationRun, ACancelledValidationLeavesNoProcess) {
  files::TemporaryDirectory project;
  const fs::path pids = project.path() / "pids";
  // Writes the helper's pid first and then appends the shell's own; the order matters because the
  // first redirection truncates the file.
  const std::string body = "sleep 300 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait";
  const std::vector<std::string> command = {"sh", "-c", body};
  const auto sandbox = testing::unconfined_sandbox(project.path());
  // The limit is set around the coroutine and none is passed to run_validation, so the run is
  // cancelled from outside instead of ending in a timed-out outcome. That is why validate(), which
  // waits for the outcome, is not used here.
  const auto finished = async::run_blocking(async::with_timeout(
      run_validation(project.path(), command, project.path() / "v.log", *sandbox), 500ms));
  EXPECT_FALSE(finished);
  const auto lines = testing::read_lines(pids);
  // Both pids must be on file, or the loop would pass without having checked the shell and its
  // helper.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& pid : lines) EXPECT_TRUE(becomes_gone(std::atoi(pid.c_str()))) << pid;
  // Unlike a validator's own time-out, which keeps the output read so far, a cancelled run leaves
  // no log.
  EXPECT_FALSE(fs::exists(project.path() / "v.log"));
}

}  // namespace
}  // namespace korvane::validation
