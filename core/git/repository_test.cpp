// Safe names and the names of a run's worktrees; nothing here runs git.
#include "core/git/repository.hpp"

#include <gtest/gtest.h>

#include "core/git/worktrees.hpp"
#include "core/support/errors.hpp"

namespace korvane::git {
namespace {

// The limit is set per row because whole branch names are cut at 100, not at the default 60.
struct SafeNameCase {
  std::string value;
  std::size_t max_length;
  std::string expected;
};

// n copies of "x" followed by `tail`.
std::string xs(std::size_t n, std::string_view tail = {}) {
  std::string out(n, 'x');
  out.append(tail);
  return out;
}

// The rows pair each rule with its near misses: "lpt9" is a device name, while "com0" and
// "console" are not. The two long rows cut once inside the x's and once just after a dash, which
// must then go as well.
TEST(SanitizeBranch, FollowsTheSafeNameRule) {
  const std::vector<SafeNameCase> cases = {
      {"Fix/API Client", 60, "fix-api-client"},
      {"--a..b__c--", 60, "a-b__c"},
      {"COM1", 60, "task-com1"},
      {"lpt9", 60, "task-lpt9"},
      {"com0", 60, "com0"},
      {"console", 60, "console"},
      {"///", 60, "task"},
      {"\xc3\xa9", 60, "task"},
      {"", 60, "task"},
      {xs(61, "-y"), 60, xs(60)},
      {xs(59, "-yz"), 60, xs(59)},
      {"a-/-b", 60, "a-b"},
      {"v1.2_beta", 60, "v1.2_beta"},
      {"a.-.b", 60, "a-b"},
      {"korvane/run-2026-01-31-0a1b2c3d4e/integration", 100, "korvane-run-2026-01-31-0a1b2c3d4e-integration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_branch(c.value, c.max_length), c.expected) << "value: " << c.value;
  }
}

// Checks properties instead of exact results, so an id can be added without working out its safe
// form. The 500 dots, for example, are stripped to nothing and end as "task".
TEST(SanitizeBranch, HostileIdsBecomeOneHarmlessPathComponent) {
  const std::vector<std::string> hostile = {
      "..",          "../../etc/passwd", "-rf",      "--upload-pack=evil", "/absolute/path", ".git",
      "a/../../b",   "..\\..\\windows",  "x\ny",     ".",                  "-",              "refs/heads/main",
      "name.lock",   "@{-1}",            "HEAD~1^2", std::string(500, '.'), "\x01\x7f",
  };
  for (const auto& id : hostile) {
    const std::string safe = sanitize_branch(id);
    EXPECT_FALSE(safe.empty()) << id;
    EXPECT_LE(safe.size(), 60u) << id;
    EXPECT_NE(safe.front(), '-') << id;
    EXPECT_NE(safe.front(), '.') << id;
    EXPECT_EQ(safe.find('/'), std::string::npos) << id;
    EXPECT_EQ(safe.find('\\'), std::string::npos) << id;
    EXPECT_EQ(safe.find(".."), std::string::npos) << id;
    // Stability matters because WorktreeManager sanitizes twice: first the task id, then the whole
    // branch name that contains it.
    EXPECT_EQ(sanitize_branch(safe), safe) << "not stable for " << id;
  }
}

// The last two names show that a dash inside a name and a leading digit are accepted; only the
// first character and emptiness are tested.
TEST(RequireRevisionName, RefusesWhatGitCouldTakeForAnOption) {
  EXPECT_THROW(require_revision_name("-x", "branch"), InvalidArgument);
  EXPECT_THROW(require_revision_name("--upload-pack=x", "branch"), InvalidArgument);
  EXPECT_THROW(require_revision_name("", "commit"), InvalidArgument);
  EXPECT_NO_THROW(require_revision_name("korvane-run-1-integration", "branch"));
  EXPECT_NO_THROW(require_revision_name("0a1b2c3d", "commit"));
}

TEST(WorktreeManagerNames, FollowTheRunAndTaskIds) {
  const WorktreeManager manager("/srv/project", "run-2026-01-31-0a1b2c3d4e");
  const std::filesystem::path root = "/srv/project/.korvane/worktrees/run-2026-01-31-0a1b2c3d4e";
  EXPECT_EQ(manager.root(), root);
  EXPECT_EQ(manager.integration_path(), root / "integration");
  // The branch is built from "korvane/<run id>/integration", and sanitizing turns each slash into
  // a dash.
  EXPECT_EQ(manager.integration_branch(), "korvane-run-2026-01-31-0a1b2c3d4e-integration");

  // Folder and branch share the suffix "fix-api-client-a2" but differ in prefix: "resolution-" for
  // the folder, "resolve-" for the branch.
  const auto resolution = manager.resolution_spec("Fix/API Client", 2);
  EXPECT_EQ(resolution.path, root / "resolution-fix-api-client-a2");
  EXPECT_EQ(resolution.branch, "korvane-run-2026-01-31-0a1b2c3d4e-resolve-fix-api-client-a2");

  // Long ids: the task id is cut at 60, the whole branch at 100.
  const auto long_one = manager.resolution_spec(std::string(80, 'k'), 1);
  EXPECT_EQ(long_one.path, root / ("resolution-" + std::string(60, 'k') + "-a1"));
  // The text before the task id takes 42 characters, so 58 of its 60 k's fit into the 100 and the
  // last character is a k.
  EXPECT_EQ(long_one.branch.size(), 100u);
  EXPECT_EQ(long_one.branch.back(), 'k');

  EXPECT_THROW(manager.resolution_spec("t", 0), InvalidArgument);
}

// A run id is used as a folder name as it stands, so an unsuitable one is refused, where a task id
// would be rewritten.
TEST(WorktreeManagerNames, RefusesRunIdsThatAreNotPlainFolderNames) {
  for (const std::string run_id : {"", "..", ".", "../other", "a/b", "-x", ".hidden", "run 1", "run\n1"}) {
    EXPECT_THROW(WorktreeManager("/srv/project", run_id), InvalidArgument) << run_id;
  }
  EXPECT_NO_THROW(WorktreeManager("/srv/project", "run-2026-01-31-0a1b2c3d4e"));
  EXPECT_NO_THROW(WorktreeManager("/srv/project", "Run_1.b"));
}

TEST(WorktreeManagerNames, ARelativeRepositoryBecomesAbsolute) {
  const WorktreeManager manager("project/./sub/..", "run-1");
  EXPECT_TRUE(manager.repository().is_absolute());
  // The path is normalised as text, so neither "project" nor "sub" has to exist. "sub/.." cancels
  // out and leaves "project/", whose trailing slash is then dropped.
  EXPECT_EQ(manager.repository(), std::filesystem::current_path() / "project");
}

}  // namespace
}  // namespace korvane::git
