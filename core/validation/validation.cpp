#include "core/validation/validation.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/agent/output.hpp"
#include "core/git/worktrees.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/process.hpp"
#include "core/support/record.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::validation {
namespace {

namespace fs = std::filesystem;

std::string on_path(const std::string& name) { return process::find_on_path(name, std::getenv("PATH")); }

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool is_test_file_name(const std::string& name) {
  return (name.starts_with("test_") || name.ends_with("_test.py")) && name.ends_with(".py");
}

// True when a folder holds a ".py" file at any depth.
bool holds_python_file(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && it->path().filename().string().ends_with(".py")) return true;
  }
  return false;
}

bool has_pytest_suite(const fs::path& worktree) {
  if (is_file(worktree / "conftest.py")) return true;
  for (const char* name : {"tests", "test"}) {
    if (is_folder(worktree / name) && holds_python_file(worktree / name)) return true;
  }
  // A test file at the top or directly inside a top-level folder.
  std::error_code error;
  for (fs::directory_iterator it(worktree, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) {
      if (is_test_file_name(it->path().filename().string())) return true;
    } else if (it->is_directory(ignored)) {
      std::error_code inner;
      for (fs::directory_iterator sub(it->path(), inner), sub_end; !inner && sub != sub_end; sub.increment(inner)) {
        std::error_code ignored_too;
        if (sub->is_regular_file(ignored_too) && is_test_file_name(sub->path().filename().string())) return true;
      }
    }
  }
  return false;
}

bool has_npm_test_script(const fs::path& worktree) {
  const fs::path manifest = worktree / "package.json";
  if (!is_file(manifest)) return false;
  const auto bytes = files::read_text_if_exists(manifest);
  if (!bytes) return false;
  const auto value = json::try_parse(text::repair_utf8(*bytes));
  if (!value || !value->is_object()) return false;
  const Json* scripts = json::get_object(*value, "scripts");
  if (!scripts) return false;
  const auto test = json::get_string(*scripts, "test");
  if (!test || text::is_blank(*test)) return false;
  return text::lower_ascii(*test).find(NPM_PLACEHOLDER_MARKER) == std::string::npos;
}

// The repository's main working tree when `worktree` is a linked one: its
// git folder's "commondir" leads to the shared ".git", which lies in it.
std::optional<fs::path> main_working_tree(const fs::path& worktree) {
  const auto git_folder = git::linked_git_folder(worktree);
  if (!git_folder) return std::nullopt;
  const auto common = files::read_text_if_exists(*git_folder / "commondir");
  if (!common) return std::nullopt;
  fs::path shared = text::trim(*common);
  if (shared.is_relative()) shared = *git_folder / shared;
  shared = shared.lexically_normal();
  if (shared.filename().empty()) shared = shared.parent_path();
  // A bare repository has no working tree of its own.
  if (shared.filename() != ".git") return std::nullopt;
  return shared.parent_path();
}

bool has_pytest(const fs::path& environment) {
  if (is_file(environment / "bin" / "pytest")) return true;
  std::error_code error;
  for (fs::directory_iterator it(environment / "lib", error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with("python")) continue;
    const fs::path packages = it->path() / "site-packages";
    if (is_folder(packages / "pytest") || is_folder(packages / "_pytest")) return true;
  }
  return false;
}

// The interpreter of a virtual environment in `folder` that has pytest. Its
// path is kept as it is: resolving the link would leave the environment.
std::optional<std::string> environment_interpreter(const fs::path& folder) {
  for (const char* name : {".venv", "venv"}) {
    const fs::path environment = folder / name;
    const fs::path python = environment / "bin" / "python";
    if (is_file(python) && ::access(python.c_str(), X_OK) == 0 && has_pytest(environment)) return python.string();
  }
  return std::nullopt;
}

// The interpreter for the project's pytest suite: its own environment's when
// it has one with pytest, else the machine's.
std::string project_interpreter(const fs::path& worktree) {
  if (auto python = environment_interpreter(worktree)) return *python;
  if (const auto main = main_working_tree(worktree)) {
    if (auto python = environment_interpreter(*main)) return *python;
  }
  return python_interpreter();
}

bool is_python_word(const std::string& word) {
  const std::string lower = text::lower_ascii(word);
  return lower == "python" || lower == "python3" || lower == "python.exe" || lower == "python3.exe";
}

bool is_pytest_run(const std::vector<std::string>& command) {
  for (const auto& word : command) {
    std::string lower = text::lower_ascii(word);
    if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
    if (lower == "pytest") return true;
  }
  return false;
}

std::string command_text(const std::vector<std::string>& command) { return json::spaced(Json(command)); }

void write_short_log(const fs::path& log_path, const std::string& detail) {
  files::write_text(log_path, "[korvane] " + detail + "\n");
}

void write_full_log(const fs::path& log_path, const std::vector<std::string>& command, std::string_view output,
                    const std::string& detail) {
  std::string log = "[korvane] validator: " + command_text(command) + "\n";
  log.append(output);
  log += "\n[korvane] " + detail + "\n";
  files::write_text(log_path, log);
}

ValidationOutcome not_started(std::vector<std::string> command, std::string detail) {
  ValidationOutcome outcome{false, 127, std::move(detail), std::move(command), false};
  outcome.cannot_run = true;
  return outcome;
}

}  // namespace

std::string python_interpreter() {
  for (const char* name : {"python3", "python"}) {
    if (std::string hit = on_path(name); !hit.empty()) return hit;
  }
  return "python3";
}

std::vector<std::string> detect_test_command(const fs::path& worktree) {
  if (has_pytest_suite(worktree)) return {project_interpreter(worktree), "-m", "pytest"};
  if (has_npm_test_script(worktree)) {
    if (std::string npm = on_path("npm"); !npm.empty()) return {npm, "test"};
  }
  return {};
}

std::vector<std::string> resolve_test_command(const fs::path& worktree, const std::vector<std::string>& configured) {
  if (configured.empty()) return detect_test_command(worktree);
  std::vector<std::string> command = configured;
  if (is_python_word(command.front()) && on_path(command.front()).empty()) command.front() = python_interpreter();
  return command;
}

ValidationOutcome interpret(const std::vector<std::string>& command, int exit_code, bool no_tests_is_failure,
                            std::string_view output) {
  if (exit_code == 0) return {true, 0, "validation passed", command, false};
  if (is_pytest_run(command)) {
    if (output.find(MISSING_PYTEST_MARKER) != std::string_view::npos) {
      ValidationOutcome outcome{false, exit_code,
                                "this project has a pytest suite, but " + command.front() +
                                    " cannot import pytest; install pytest for that interpreter or set "
                                    "project.test_command explicitly",
                                command, false};
      outcome.cannot_run = true;
      return outcome;
    }
    if (exit_code == PYTEST_NO_TESTS_EXIT_CODE && !no_tests_is_failure) {
      return {true, 0, std::string(NO_SUITE_DETAIL), command, false};
    }
  }
  return {false, exit_code, "validator exited " + std::to_string(exit_code), command, false};
}

Task<ValidationOutcome> run_validation(fs::path worktree, std::vector<std::string> configured, fs::path log_path,
                                       const sandbox::TaskSandbox& sandbox, bool no_tests_is_failure,
                                       std::optional<double> timeout_seconds) {
  const std::vector<std::string> command = resolve_test_command(worktree, configured);
  if (log_path.has_parent_path()) fs::create_directories(log_path.parent_path());

  if (command.empty()) {
    ValidationOutcome outcome{!no_tests_is_failure, no_tests_is_failure ? 1 : 0, std::string(NO_SUITE_DETAIL), {},
                              false};
    write_short_log(log_path, outcome.detail);
    co_return outcome;
  }
  if (!is_folder(worktree)) {
    auto outcome = not_started(command, "worktree directory does not exist: " + worktree.string());
    write_short_log(log_path, outcome.detail);
    co_return outcome;
  }

  process::Options options;
  options.argv = command;
  options.argv.front() = tools::resolve_executable(command.front());
  options.working_directory = worktree;
  options.stdin_mode = process::Stream::null;
  options.stdout_mode = process::Stream::pipe;
  options.merge_stderr = true;
  std::optional<process::Process> child;
  try {
    child.emplace(co_await process::Process::launch(sandbox.confine(std::move(options), sandbox::Role::validator)));
  } catch (const Error& error) {
    auto outcome = not_started(command, "validator '" + command.front() + "' could not be executed: " + error.what());
    write_short_log(log_path, outcome.detail);
    co_return outcome;
  }

  // The collector stops the whole group at the time limit and on
  // cancellation; the output read so far is kept.
  agent::ProcessOutput output = co_await agent::communicate_with_activity(*child, timeout_seconds);
  ValidationOutcome outcome;
  if (output.timed_out) {
    outcome = ValidationOutcome{false, TIMEOUT_EXIT_CODE,
                                "validator timed out after " + record::number_text(*timeout_seconds) + " seconds",
                                command, true};
  } else {
    const int exit_code = child->exit_status().value_or(0);
    outcome = interpret(command, exit_code, no_tests_is_failure, text::repair_utf8(output.stdout_bytes));
  }
  write_full_log(log_path, command, output.stdout_bytes, outcome.detail);
  co_return outcome;
}

}  // namespace korvane::validation
