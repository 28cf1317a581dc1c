// Commits, merges and the squashed commit of a run on a real repository.
#include "core/git/integration.hpp"

#include <gtest/gtest.h>

#include "core/git/worktrees.hpp"
#include "core/support/errors.hpp"
#include "repository_fixture.hpp"

namespace korvane::git::testing {
namespace {

class Integration : public RepositoryTest {
 protected:
  Integration() : manager(root(), "run-2026-02-01-00000000ff") {
    integration = async::run_blocking(manager.create_integration());
    confined_integration = confined(WorktreeSpec{integration, manager.integration_branch()});
  }

  // A task attempt that writes `files` and is committed.
  WorktreeSpec finished_task(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
    WorktreeSpec task = async::run_blocking(manager.create_task(id, 1));
    for (const auto& [name, content] : files) write(name, content, task.path);
    commit_task(task, id);
    return task;
  }
  GitResult merge(const std::string& branch) {
    return async::run_blocking(merge_branch(confined_integration.checkout, branch));
  }
  bool merge_in_progress() { return succeeds({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, integration); }
  std::string squash(const std::string& parent, const std::string& message) {
    return async::run_blocking(create_squashed_commit(root(), manager.integration_branch(), parent, message));
  }

  WorktreeManager manager;
  fs::path integration;
  ConfinedCheckout confined_integration;
};

TEST_F(Integration, CommitsCarryTheCoreIdentityWithoutConfiguringIt) {
  WorktreeSpec task = async::run_blocking(manager.create_task("Fix/API Client", 1));
  const std::string base = out({"rev-parse", "HEAD"}, task.path);

  // Nothing changed: no commit, the current HEAD comes back.
  EXPECT_EQ(commit_task(task, "Fix/API Client"), base);

  write("src/api.txt", "client\n", task.path);
  write("README.md", "hello again\n", task.path);
  const std::string commit = commit_task(task, "Fix/API Client");
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit, out({"rev-parse", "HEAD"}, task.path));
  EXPECT_EQ(out({"rev-parse", "HEAD^"}, task.path), base);
  EXPECT_EQ(out({"log", "-1", "--format=%an <%ae>|%cn|%s"}, task.path),
            "Korvane <" + std::string(kAuthorEmail) + ">|Korvane|korvane: complete Fix/API Client");
  EXPECT_EQ(out({"status", "--porcelain"}, task.path), "");
  EXPECT_FALSE(succeeds({"config", "--local", "--get", "user.name"}));
  EXPECT_FALSE(succeeds({"config", "--worktree", "--get", "user.name"}, task.path));
}

TEST_F(Integration, TwoTaskBranchesMergeCleanly) {
  const WorktreeSpec api = finished_task("api", {{"api.txt", "api\n"}});
  const WorktreeSpec ui = finished_task("ui", {{"ui.txt", "ui\n"}});

  for (const auto& task : {api, ui}) {
    const GitResult result = merge(task.branch);
    EXPECT_EQ(result.returncode, 0) << result.stderr_text;
    EXPECT_TRUE(result.conflicting_files.empty());
    // A merge commit even where a fast-forward would do.
    EXPECT_EQ(out({"rev-list", "--parents", "-n", "1", "HEAD"}, integration).size(), 3 * 40u + 2);
    EXPECT_TRUE(text::starts_with(out({"log", "-1", "--format=%an|%s"}, integration), "Korvane|Merge branch '" + task.branch + "'"));
  }
  EXPECT_TRUE(fs::exists(integration / "api.txt"));
  EXPECT_TRUE(fs::exists(integration / "ui.txt"));
  EXPECT_EQ(out({"status", "--porcelain"}, integration), "");
  // The user's branch has not moved.
  EXPECT_FALSE(fs::exists(root() / "api.txt"));
  EXPECT_EQ(out({"rev-list", "--count", "main"}), "1");
}

TEST_F(Integration, AConflictIsReportedAndTheMergeAborted) {
  write("shared.txt", "one\ntwo\n", integration);
  write("other.txt", "x\n", integration);
  commit_all("shared files", integration);
  const WorktreeSpec first =
      finished_task("first", {{"shared.txt", "one\nfirst\n"}, {"other.txt", "first\n"}, {"new.txt", "a\n"}});
  const WorktreeSpec second =
      finished_task("second", {{"shared.txt", "one\nsecond\n"}, {"other.txt", "second\n"}, {"clean.txt", "b\n"}});

  ASSERT_EQ(merge(first.branch).returncode, 0);
  const std::string tip = out({"rev-parse", "HEAD"}, integration);

  const GitResult conflict = merge(second.branch);
  EXPECT_NE(conflict.returncode, 0);
  EXPECT_EQ(conflict.conflicting_files, (std::vector<std::string>{"other.txt", "shared.txt"}));
  EXPECT_NE((conflict.stdout_text + conflict.stderr_text).find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(out({"status", "--porcelain"}, integration), "");
  EXPECT_EQ(out({"rev-parse", "HEAD"}, integration), tip);
  EXPECT_FALSE(fs::exists(integration / "clean.txt"));

  // The integration worktree takes further merges as before.
  const WorktreeSpec third = finished_task("third", {{"third.txt", "c\n"}});
  EXPECT_EQ(merge(third.branch).returncode, 0);
}

TEST_F(Integration, AMergeThatCannotStartReportsNoFilesAndLeavesNoMerge) {
  const GitResult missing = merge("korvane-no-such-branch");
  EXPECT_NE(missing.returncode, 0);
  EXPECT_TRUE(missing.conflicting_files.empty());
  EXPECT_FALSE(merge_in_progress());
  EXPECT_THROW(merge("--abort"), InvalidArgument);
  EXPECT_THROW(merge("-Xours"), InvalidArgument);
}

TEST_F(Integration, SquashingMakesOneCommitOnTheProjectBranchWithoutMovingAnything) {
  const std::string head = out({"rev-parse", "HEAD"});
  EXPECT_EQ(squash(head, "korvane: nothing"), head);  // same trees

  ASSERT_EQ(merge(finished_task("api", {{"api.txt", "api\n"}}).branch).returncode, 0);
  ASSERT_EQ(merge(finished_task("ui", {{"ui.txt", "ui\n"}}).branch).returncode, 0);
  const std::string integration_tip = out({"rev-parse", manager.integration_branch()});

  const std::string message = "korvane: add the api and the ui\n\nRun: run-2026-02-01-00000000ff\nTasks: 2 completed";
  const std::string squashed = squash(head, message);
  EXPECT_NE(squashed, head);
  EXPECT_EQ(out({"rev-parse", squashed + "^{tree}"}), out({"rev-parse", integration_tip + "^{tree}"}));
  EXPECT_EQ(out({"rev-list", "--parents", "-n", "1", squashed}), squashed + " " + head);
  EXPECT_EQ(out({"log", "-1", "--format=%an|%B", squashed}), "Korvane|" + message);
  // Neither the project branch, the checkout nor the run's branch moved.
  EXPECT_EQ(out({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(out({"rev-parse", manager.integration_branch()}), integration_tip);
  EXPECT_EQ(out({"status", "--porcelain"}), "");
}

TEST_F(Integration, SquashingRefusesWhenTheProjectBranchMovedOn) {
  ASSERT_EQ(merge(finished_task("api", {{"api.txt", "api\n"}}).branch).returncode, 0);
  write("user.txt", "the user's own commit\n");
  commit_all("user work");
  try {
    squash(out({"rev-parse", "HEAD"}), "korvane: x");
    FAIL() << "squashing onto a moved branch must be refused";
  } catch (const CoreError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The project branch advanced independently after this run started; the reviewed result cannot be "
              "squashed onto it safely.");
  }
  EXPECT_THROW(squash("--all", "korvane: x"), InvalidArgument);
}

}  // namespace
}  // namespace korvane::git::testing
