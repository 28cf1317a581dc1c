#pragma once
// Project validation: the project's own test command, configured or detected
// from the worktree, really run in the attempt's worktree before a change may
// be reviewed and merged.
//
// A failing or missing validator never raises: every such case is an outcome
// with `passed` false and a detail that says why. A project without any test
// suite passes unless the configuration says that is a failure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/task.hpp"

namespace korvane::sandbox {
class TaskSandbox;
}

namespace korvane::validation {

// pytest's exit code for "no tests were collected".
inline constexpr int PYTEST_NO_TESTS_EXIT_CODE = 5;
// The marker of npm's generated placeholder test script.
inline constexpr std::string_view NPM_PLACEHOLDER_MARKER = "no test specified";
// What an interpreter without pytest prints.
inline constexpr std::string_view MISSING_PYTEST_MARKER = "No module named pytest";
inline constexpr std::string_view NO_SUITE_DETAIL =
    "no automated test suite detected in this project; deterministic validation had nothing to execute";
// The exit code of a validator stopped at its time limit (the core's own
// time-out code, as for the agent).
inline constexpr int TIMEOUT_EXIT_CODE = 124;

struct ValidationOutcome {
  bool passed = false;
  int exit_code = 0;
  std::string detail;                // one line, for people and the failure record
  std::vector<std::string> command;  // empty when nothing was run
  bool timed_out = false;            // stopped at its time limit
  // The test runner could not work at all (it did not start, or its
  // interpreter lacks pytest): no change of the task's code can make it pass.
  bool cannot_run = false;

  bool executed() const { return !command.empty(); }
};

// Runs the validator of `worktree` and writes `log_path` whole at the end.
// The validator runs in a process group of its own; when `timeout_seconds`
// passes, or the caller is cancelled, the whole group is stopped (SIGTERM,
// then SIGKILL after 5 s). A time-out is a failed outcome with exit code 124;
// a cancellation goes on to the caller after the group is gone.
// It runs in `sandbox` (sandbox::Role::validator), which must outlive the
// call.
Task<ValidationOutcome> run_validation(std::filesystem::path worktree, std::vector<std::string> configured,
                                       std::filesystem::path log_path, const sandbox::TaskSandbox& sandbox,
                                       bool no_tests_is_failure = false,
                                       std::optional<double> timeout_seconds = std::nullopt);

// The command that will validate the worktree (possibly empty): a configured
// command wins (a "python" the PATH lacks becomes the interpreter found),
// else the detected one.
std::vector<std::string> resolve_test_command(const std::filesystem::path& worktree,
                                              const std::vector<std::string>& configured);

// A pytest suite ("<interpreter> -m pytest"), else a real npm test script
// ("<npm> test"), else empty. The interpreter is the project's own when it
// has one with pytest: "bin/python" of a ".venv" or "venv" folder in the
// worktree, else in the repository's main working tree (where an untracked
// environment lives when `worktree` is a linked one); otherwise
// python_interpreter().
std::vector<std::string> detect_test_command(const std::filesystem::path& worktree);

// The outcome of a validator that ran to its end.
ValidationOutcome interpret(const std::vector<std::string>& command, int exit_code, bool no_tests_is_failure,
                            std::string_view output);

// The full path of python3 on the PATH, else of python, else "python3".
std::string python_interpreter();

}  // namespace korvane::validation
