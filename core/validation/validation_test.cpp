// Detection of a project's test command and the reading of its exit code.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/support/files.hpp"
#include "core/validation/validation.hpp"

namespace korvane::validation {
namespace {

namespace fs = std::filesystem;

// A small project tree: paths with a trailing "/" are folders, the others
// files with the given text.
void build_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [path, content] : entries) {
    if (path.ends_with("/")) {
      fs::create_directories(root / path);
    } else {
      files::write_text(root / path, content);
    }
  }
}

TEST(Detection, FindsPytestSuitesAndRealNpmScripts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tree;
    const char* expected;  // "pytest", "npm" or "none"
  };
  const std::vector<Case> cases = {
      {"conftest at the top", {{"conftest.py", ""}}, "pytest"},
      {"python file deep in tests", {{"tests/unit/deep/helpers.py", ""}}, "pytest"},
      {"python file in test", {{"test/x.py", ""}}, "pytest"},
      {"tests folder without python", {{"tests/readme.md", ""}}, "none"},
      {"test file at the top", {{"test_app.py", ""}}, "pytest"},
      {"test file one level down", {{"src/app_test.py", ""}}, "pytest"},
      {"test file two levels down", {{"a/b/test_x.py", ""}}, "none"},
      {"plain python module", {{"src/app.py", ""}}, "none"},
      {"npm test script", {{"package.json", R"({"scripts":{"test":"node --test"}})"}}, "npm"},
      {"npm placeholder",
       {{"package.json", R"({"scripts":{"test":"echo \"Error: No Test Specified\" && exit 1"}})"}},
       "none"},
      {"blank npm script", {{"package.json", R"({"scripts":{"test":"  "}})"}}, "none"},
      {"package.json holding an array", {{"package.json", R"([{"scripts":{"test":"jest"}}])"}}, "none"},
      {"scripts not an object", {{"package.json", R"({"scripts":["jest"]})"}}, "none"},
      {"package.json that is not JSON", {{"package.json", "{scripts"}}, "none"},
      {"package.json as a folder", {{"package.json/", ""}}, "none"},
      {"pytest wins over npm", {{"conftest.py", ""}, {"package.json", R"({"scripts":{"test":"jest"}})"}}, "pytest"},
      {"empty project", {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TemporaryDirectory dir;
    build_tree(dir.path(), c.tree);
    const auto command = detect_test_command(dir.path());
    const std::string expected = c.expected;
    if (expected == "none") {
      EXPECT_TRUE(command.empty());
    } else if (expected == "pytest") {
      EXPECT_EQ(command, (std::vector<std::string>{python_interpreter(), "-m", "pytest"}));
    } else {
      ASSERT_EQ(command.size(), 2u);
      EXPECT_TRUE(command[0].ends_with("/npm")) << command[0];
      EXPECT_EQ(command[1], "test");
    }
  }
}

// A pytest suite runs with the project's own environment when that has
// pytest: in the worktree, or in the main working tree of a linked one
// (whose ".git" file and "commondir" lead there), since an environment is
// never committed. Without one, the machine's interpreter.
TEST(Detection, TheProjectsOwnEnvironmentWithPytestRunsItsSuite) {
  const auto interpreter = [](const fs::path& path) {
    files::write_text(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> main, worktree;
    bool executable;
    const char* expected;  // the interpreter, below the folder named first; "" for the machine's
  };
  const std::vector<Case> cases = {
      {"a .venv with pytest's script", {}, {{".venv/bin/pytest", ""}}, true, "worktree/.venv/bin/python"},
      {"a venv with pytest's package", {}, {{"venv/lib/python3.12/site-packages/pytest/", ""}}, true,
       "worktree/venv/bin/python"},
      {"an environment without pytest", {}, {{".venv/lib/python3.12/site-packages/requests/", ""}}, true, ""},
      {"an interpreter that cannot be run", {}, {{".venv/bin/pytest", ""}}, false, ""},
      {"the main working tree's environment", {{".venv/bin/pytest", ""}}, {}, true, "main/.venv/bin/python"},
      {"the worktree's own first", {{".venv/bin/pytest", ""}}, {{"venv/bin/pytest", ""}}, true,
       "worktree/venv/bin/python"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TemporaryDirectory dir;
    const fs::path main = dir.path() / "main";
    const fs::path worktree = dir.path() / "worktree";
    build_tree(main, {{".git/worktrees/task-1/commondir", "../..\n"}});
    build_tree(worktree, {{".git", "gitdir: " + (main / ".git" / "worktrees" / "task-1").string() + "\n"},
                          {"tests/test_app.py", ""}});
    build_tree(main, c.main);
    build_tree(worktree, c.worktree);
    for (const fs::path& folder : {main, worktree}) {
      for (const char* environment : {".venv", "venv"}) {
        if (!fs::exists(folder / environment)) continue;
        interpreter(folder / environment / "bin" / "python");
        if (!c.executable) fs::permissions(folder / environment / "bin" / "python", fs::perms::owner_read);
      }
    }
    const std::string expected = *c.expected ? (dir.path() / c.expected).string() : python_interpreter();
    EXPECT_EQ(detect_test_command(worktree), (std::vector<std::string>{expected, "-m", "pytest"}));
  }
}

TEST(Detection, ConfiguredCommandWinsAndMissingPythonIsReplaced) {
  files::TemporaryDirectory dir;
  build_tree(dir.path(), {{"conftest.py", ""}});
  EXPECT_EQ(resolve_test_command(dir.path(), {"make", "check"}), (std::vector<std::string>{"make", "check"}));
  EXPECT_EQ(resolve_test_command(dir.path(), {}), detect_test_command(dir.path()));

  // A PATH that has python3 but no python: the configured "python" becomes
  // the full path of python3, the other words stay.
  files::TemporaryDirectory bin;
  files::write_text(bin.path() / "python3", "#!/bin/sh\n");
  fs::permissions(bin.path() / "python3", fs::perms::owner_all);
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.path().c_str(), 1);
  const auto python = resolve_test_command(dir.path(), {"Python", "-m", "pytest"});
  const auto interpreter = python_interpreter();
  const auto bare = resolve_test_command(dir.path(), {"python3", "-m", "pytest"});
  ::setenv("PATH", "/nonexistent", 1);
  const auto none_found = python_interpreter();
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(interpreter, (bin.path() / "python3").string());
  EXPECT_EQ(python, (std::vector<std::string>{interpreter, "-m", "pytest"}));
  EXPECT_EQ(bare, (std::vector<std::string>{"python3", "-m", "pytest"}));  // found: used as written
  EXPECT_EQ(none_found, "python3");
}

TEST(Interpretation, ReadsExitCodesAsDocumented) {
  const std::vector<std::string> pytest = {"/usr/bin/python3", "-m", "pytest"};
  const std::vector<std::string> pytest_exe = {"PyTest.EXE", "-q"};
  const std::vector<std::string> npm = {"/usr/bin/npm", "test"};
  struct Case {
    std::vector<std::string> command;
    int exit_code;
    bool no_tests_is_failure;
    std::string output;
    bool passed;
    int reported_code;
    std::string detail;
  };
  const std::string no_pytest =
      "this project has a pytest suite, but /usr/bin/python3 cannot import pytest; install pytest for that "
      "interpreter or set project.test_command explicitly";
  const std::vector<Case> cases = {
      {pytest, 0, false, "", true, 0, "validation passed"},
      {npm, 0, true, "", true, 0, "validation passed"},
      {pytest, 5, false, "collected 0 items", true, 0, std::string(NO_SUITE_DETAIL)},
      {pytest_exe, 5, false, "", true, 0, std::string(NO_SUITE_DETAIL)},
      {pytest, 5, true, "", false, 5, "validator exited 5"},
      {pytest, 1, false, "/usr/bin/python3: No module named pytest", false, 1, no_pytest},
      {npm, 5, false, "", false, 5, "validator exited 5"},  // not a pytest run
      {npm, 1, false, "No module named pytest", false, 1, "validator exited 1"},
      {npm, -9, false, "", false, -9, "validator exited -9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + std::to_string(c.exit_code));
    const auto outcome = interpret(c.command, c.exit_code, c.no_tests_is_failure, c.output);
    EXPECT_EQ(outcome.passed, c.passed);
    EXPECT_EQ(outcome.exit_code, c.reported_code);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(outcome.command, c.command);
    EXPECT_TRUE(outcome.executed());
  }
}

}  // namespace
}  // namespace korvane::validation
