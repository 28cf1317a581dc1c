// Commits, merges and the squashed commit of a run on a real repository.
#include "core/git/integration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/git/worktrees.hpp"
#include "core/support/errors.hpp"
#include "repository_fixture.hpp"

namespace korvane::git::testing {
namespace {

// Runs the run's git pipeline on a real temporary repository. A task worktree is committed on its
// own branch, that branch is merged in the integration worktree, and the integration branch is
// squashed into a single commit on top of the project's commit. The constructor creates the
// integration worktree once per test, and finished_task, merge and squash then carry out one stage
// each, so tests call them in that order. Refusals are checked by comparing commit ids, refs and
// status output taken before and after the refused call.
class Integration : public RepositoryTest {
 protected:
  Integration() : manager(root(), "run-2026-02-01-00000000ff") {
    integration = async::run_blocking(manager.create_integration());
    // Taken while the worktree is intact and reused by each merge of a test, so damage done later
    // meets a checkout that was described before it.
    confined_integration = confined(WorktreeSpec{integration, manager.integration_branch()});
  }

  // A task attempt that writes `files` and is committed.
  WorktreeSpec finished_task(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
    // The attempt number is fixed at 1, so each id should be used once per test. A task is cut
    // from the integration branch as it stands now: tasks created before a merge share the older
    // base.
    WorktreeSpec task = async::run_blocking(manager.create_task(id, 1));
    for (const auto& [name, content] : files) write(name, content, task.path);
    commit_task(task, id);
    return task;
  }
  GitResult merge(const std::string& branch) {
    // A merge that git rejects comes back as a result with a nonzero return code; only refused
    // arguments or a damaged worktree raise.
    return async::run_blocking(merge_branch(confined_integration.checkout, branch));
  }
  // MERGE_HEAD exists only while a merge is unfinished, so the exit status alone answers the
  // question.
  bool merge_in_progress() { return succeeds({"rev-parse", "-q", "--verify", "MERGE_HEAD"}, integration); }
  std::string squash(const std::string& parent, const std::string& message) {
    // The project checkout is resolved again on each call, so every squash looks at the repository
    // as it is at that moment.
    const Checkout project = async::run_blocking(project_checkout(root(), manager.integration_branch()));
    return async::run_blocking(create_squashed_commit(project, manager.integration_branch(), parent, message));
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

  // One new file in a new folder and one change to a tracked file: the commit has to pick up both
  // kinds.
  write("src/api.txt", "client\n", task.path);
  write("README.md", "hello again\n", task.path);
  const std::string commit = commit_task(task, "Fix/API Client");
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit, out({"rev-parse", "HEAD"}, task.path));
  // The parent is the old HEAD, so both changes landed in exactly one commit.
  EXPECT_EQ(out({"rev-parse", "HEAD^"}, task.path), base);
  // Author, committer and subject in one line. The subject keeps the task id as given, slash,
  // capitals and space included.
  EXPECT_EQ(out({"log", "-1", "--format=%an <%ae>|%cn|%s"}, task.path),
            "Korvane <" + std::string(kAuthorEmail) + ">|Korvane|korvane: complete Fix/API Client");
  EXPECT_EQ(out({"status", "--porcelain"}, task.path), "");
  // Reading a key that is not set makes git exit nonzero, so this goes through succeeds; out would
  // raise instead.
  EXPECT_FALSE(succeeds({"config", "--local", "--get", "user.name"}));
  EXPECT_FALSE(succeeds({"config", "--worktree", "--get", "user.name"}, task.path));
}

TEST_F(Integration, TwoTaskBranchesMergeCleanly) {
  // Both tasks are created before either merge and so start at the same integration commit. The
  // first merge could fast-forward, the second cannot.
  const WorktreeSpec api = finished_task("api", {{"api.txt", "api\n"}});
  const WorktreeSpec ui = finished_task("ui", {{"ui.txt", "ui\n"}});

  for (const auto& task : {api, ui}) {
    const GitResult result = merge(task.branch);
    EXPECT_EQ(result.returncode, 0) << result.stderr_text;
    // The output is the commit followed by its parents, separated by spaces. A merge gives three
    // ids of 40 characters and two spaces, 122 in all; a commit with one parent would give 81.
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
  // The one commit is the fixture's "initial".
  EXPECT_EQ(out({"rev-list", "--count", "main"}), "1");
}

TEST_F(Integration, AConflictIsReportedAndTheMergeAborted) {
  // The common ancestor has to be committed before the tasks are created, so that both later
  // change the same lines of it.
  write("shared.txt", "one\ntwo\n", integration);
  write("other.txt", "x\n", integration);
  commit_all("shared files", integration);
  const WorktreeSpec first =
      finished_task("first", {{"shared.txt", "one\nfirst\n"}, {"other.txt", "first\n"}, {"new.txt", "a\n"}});
  // Created before the first branch is merged; cut afterwards, it would already contain the first
  // task's lines and nothing would conflict.
  const WorktreeSpec second =
      finished_task("second", {{"shared.txt", "one\nsecond\n"}, {"other.txt", "second\n"}, {"clean.txt", "b\n"}});

  ASSERT_EQ(merge(first.branch).returncode, 0);
  const std::string tip = out({"rev-parse", "HEAD"}, integration);

  const GitResult conflict = merge(second.branch);
  EXPECT_NE(conflict.returncode, 0);
  // Just the two files changed on both sides, in name order. clean.txt is new on one side only and
  // merges without trouble.
  EXPECT_EQ(conflict.conflicting_files, (std::vector<std::string>{"other.txt", "shared.txt"}));
  EXPECT_NE((conflict.stdout_text + conflict.stderr_text).find("CONFLICT"), std::string::npos);
  EXPECT_FALSE(merge_in_progress());
  EXPECT_EQ(out({"status", "--porcelain"}, integration), "");
  EXPECT_EQ(out({"rev-parse", "HEAD"}, integration), tip);
  // git had already brought in the file that did not conflict; its absence shows that the abort
  // took back the clean part of the merge too.
  EXPECT_FALSE(fs::exists(integration / "clean.txt"));

  // The integration worktree takes further merges as before.
  const WorktreeSpec third = finished_task("third", {{"third.txt", "c\n"}});
  EXPECT_EQ(merge(third.branch).returncode, 0);
}

TEST_F(Integration, AMergeThatCannotStartReportsNoFilesAndLeavesNoMerge) {
  // A nonzero code with an empty file list tells a merge that never started from one that stopped
  // on conflicts.
  const GitResult missing = merge("korvane-no-such-branch");
  EXPECT_NE(missing.returncode, 0);
  EXPECT_TRUE(missing.conflicting_files.empty());
  EXPECT_FALSE(merge_in_progress());
  // git would read a name with a leading dash as an option, so such a name raises before it can
  // act as one.
  EXPECT_THROW(merge("--abort"), InvalidArgument);
  EXPECT_THROW(merge("-Xours"), InvalidArgument);
}

TEST_F(Integration, SquashingMakesOneCommitOnTheProjectBranchWithoutMovingAnything) {
  const std::string head = out({"rev-parse", "HEAD"});
  // With no task merged, the integration tree equals the parent's, and the parent comes back
  // instead of an empty commit.
  EXPECT_EQ(squash(head, "korvane: nothing"), head);  // same trees

  ASSERT_EQ(merge(finished_task("api", {{"api.txt", "api\n"}}).branch).returncode, 0);
  ASSERT_EQ(merge(finished_task("ui", {{"ui.txt", "ui\n"}}).branch).returncode, 0);
  const std::string integration_tip = out({"rev-parse", manager.integration_branch()});

  const std::string message = "korvane: add the api and the ui\n\nRun: run-2026-02-01-00000000ff\nTasks: 2 completed";
  const std::string squashed = squash(head, message);
  EXPECT_NE(squashed, head);
  // Comparing trees compares content alone: the squashed commit holds what the integration tip
  // holds, although their histories differ.
  EXPECT_EQ(out({"rev-parse", squashed + "^{tree}"}), out({"rev-parse", integration_tip + "^{tree}"}));
  // One id after the commit's own means a single parent, so none of the merges or task commits are
  // in its history.
  EXPECT_EQ(out({"rev-list", "--parents", "-n", "1", squashed}), squashed + " " + head);
  EXPECT_EQ(out({"log", "-1", "--format=%an|%B", squashed}), "Korvane|" + message);
  // Neither the project branch, the checkout nor the run's branch moved.
  EXPECT_EQ(out({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(out({"rev-parse", manager.integration_branch()}), integration_tip);
  EXPECT_EQ(out({"status", "--porcelain"}), "");
}

TEST_F(Integration, SquashingRefusesWhenTheProjectBranchMovedOn) {
  ASSERT_EQ(merge(finished_task("api", {{"api.txt", "api\n"}}).branch).returncode, 0);
  // Written in the project folder, so the commit moves main past the point where the integration
  // branch was cut.
  write("user.txt", "the user's own commit\n");
  commit_all("user work");
  try {
    // The parent given is the current HEAD, so the refusal comes from a commit the integration
    // branch was never built on, not from an outdated argument.
    squash(out({"rev-parse", "HEAD"}), "korvane: x");
    FAIL() << "squashing onto a moved branch must be refused";
  } catch (const CoreError& error) {
    EXPECT_EQ(std::string(error.what()),
              "The project branch advanced independently after this run started; the reviewed result cannot be "
              "squashed onto it safely.");
  }
  EXPECT_THROW(squash("--all", "korvane: x"), InvalidArgument);
}

// A worktree an agent (or a project's own test) has damaged: the core
// stages and commits nothing, there or anywhere git would look instead, and
// says what it found. The user's checkout keeps its uncommitted edit and its
// untracked file; no branch moves.
TEST_F(Integration, ADamagedWorktreeIsRefusedAndNothingIsCommittedAnywhere) {
  write("README.md", "the user's uncommitted edit\n");
  write("notes.txt", "the user's untracked file\n");
  const std::string user_status = out({"status", "--porcelain"});
  struct Case {
    std::string damage;
    std::function<void(const WorktreeSpec&)> apply;
    std::string says;
  };
  // Worktrees lie below the project folder, so git started in one without a usable .git climbs up
  // and finds the user's repository. The expected texts are the middle of the error message, right
  // after the worktree's path.
  const std::vector<Case> cases = {
      {"its .git file deleted", [](const WorktreeSpec& task) { fs::remove(task.path / ".git"); },
       "has lost its .git file"},
      {"its .git file pointing at the project's repository",
       [this](const WorktreeSpec& task) { files::write_text(task.path / ".git", "gitdir: " + (root() / ".git").string()); },
       "no longer points at its own git folder"},
      {"its .git file replaced by a repository of its own",
       [](const WorktreeSpec& task) {
         // The file has to go first, since a folder cannot be created under a name that is taken.
         fs::remove(task.path / ".git");
         fs::create_directories(task.path / ".git");
       },
       "no longer points at its own git folder"},
      {"another branch checked out",
       [this](const WorktreeSpec& task) { run({"checkout", "-q", "-b", "elsewhere"}, task.path); },
       "has the branch elsewhere checked out instead of its branch"},
      {"a detached HEAD", [this](const WorktreeSpec& task) { run({"checkout", "-q", "--detach"}, task.path); },
       "has a detached commit checked out instead of its branch"},
  };
  int attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    WorktreeSpec task = async::run_blocking(manager.create_task("t" + std::to_string(++attempt), 1));
    // Confined before the damage is applied, so it is the commit itself that must notice the
    // change.
    const ConfinedCheckout checkout = confined(task);
    write("src/work.txt", "the agent's work\n", task.path);
    c.apply(task);
    // Read after the damage, because the "elsewhere" case creates a branch of its own.
    const std::string refs_before = out({"for-each-ref", "--format=%(refname) %(objectname)"});
    try {
      // Called directly, since commit_task would first confine the worktree that is already
      // damaged.
      async::run_blocking(commit_worker_changes(checkout.checkout, "t"));
      // Does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "a damaged worktree was committed";
    } catch (const CoreError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("The worktree " + checkout.checkout.work_tree.string() + " " + c.says), std::string::npos)
          << text;
      EXPECT_TRUE(text.ends_with(", so Korvane does not stage or commit there.")) << text;
    }
    EXPECT_EQ(out({"for-each-ref", "--format=%(refname) %(objectname)"}), refs_before);
    EXPECT_EQ(out({"status", "--porcelain"}), user_status);
    EXPECT_EQ(out({"diff", "--cached", "--name-only"}), "");
  }
  // The merge refuses the same damage in the integration worktree.
  const std::string integration_head = out({"rev-parse", "HEAD"}, integration);
  fs::remove(integration / ".git");
  EXPECT_THROW(merge("main"), CoreError);
  EXPECT_EQ(out({"rev-parse", manager.integration_branch()}), integration_head);
  EXPECT_EQ(out({"status", "--porcelain"}), user_status);
}

// The squash commits in the repository the run was made in, or nowhere: a
// project folder whose own .git is gone, inside a repository around it,
// leads git there.
TEST_F(Integration, TheSquashCommitsOnlyInTheRunsOwnRepository) {
  const Checkout project = async::run_blocking(project_checkout(root(), manager.integration_branch()));
  EXPECT_EQ(project.work_tree, fs::canonical(root()));
  EXPECT_EQ(project.git_folder, fs::canonical(root() / ".git"));

  // A valid repository that lacks the run's branch. The project folder in it has no .git, so git
  // climbs to the outer one.
  const fs::path outer = scratch() / "outer";
  fs::create_directories(outer / "project");
  run({"init", "-q", "-b", "main"}, outer);
  try {
    async::run_blocking(project_checkout(outer / "project", manager.integration_branch()));
    ADD_FAILURE() << "a repository without the run's branch was taken for the project's";
  } catch (const CoreError& error) {
    EXPECT_EQ(std::string(error.what()), "The project folder " + (outer / "project").string() +
                                             " no longer leads to the repository this run was made in, so Korvane "
                                             "does not commit there.");
  }
  // Lies beside both repositories, so here the climb meets neither of them.
  const fs::path nowhere = scratch() / "nowhere";
  fs::create_directories(nowhere);
  EXPECT_THROW(async::run_blocking(project_checkout(nowhere, manager.integration_branch())), CoreError);
}

}  // namespace
}  // namespace korvane::git::testing
