// A run's worktrees on a real repository.
#include "core/git/worktrees.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/git/integration.hpp"
#include "core/git/repository_lock.hpp"
#include "core/support/errors.hpp"
#include "repository_fixture.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/fakes/scoped_environment.hpp"

namespace korvane::git::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRunId = "run-2026-01-31-0a1b2c3d4e";

class Worktrees : public RepositoryTest {
 protected:
  Worktrees() : manager(root(), kRunId) {}

  fs::path create_integration() { return async::run_blocking(manager.create_integration()); }
  WorktreeSpec create_task(const std::string& id, int attempt = 1) {
    return async::run_blocking(manager.create_task(id, attempt));
  }
  WorktreeSpec create_resolution(const std::string& id, int attempt = 1) {
    return async::run_blocking(manager.create_resolution(id, attempt));
  }
  void remove(const fs::path& path) { async::run_blocking(manager.remove(path)); }
  bool has_branch(const std::string& name) {
    const auto all = branches();
    return std::find(all.begin(), all.end(), name) != all.end();
  }
  bool known_worktree(const fs::path& path) {
    const auto all = worktree_folders();
    return std::find(all.begin(), all.end(), path) != all.end();
  }
  std::string current_branch(const fs::path& worktree) { return out({"branch", "--show-current"}, worktree); }

  // The core turns hooks off for every git it runs; these tests watch git
  // from the inside through hooks, so a git first on the PATH turns this
  // repository's hooks back on after the core's own setting.
  void run_repository_hooks() {
    const fs::path wrapper = scratch() / "bin" / "git";
    write(wrapper, fakes::git_running_hooks(root() / ".git/hooks"));
    fs::permissions(wrapper, fs::perms::owner_all);
    path_.set("PATH", (scratch() / "bin").string() + ":" + std::getenv("PATH"));
  }
  // While on, every "git worktree add" is killed (SIGKILL, with the git it
  // runs for the checkout) inside its checkout, while git's lock
  // "initializing" is held: what a killed core leaves.
  void kill_adds_inside_their_checkout(bool on) {
    const fs::path gate = scratch() / "kill-adds";
    if (!on) {
      fs::remove(gate);
      return;
    }
    write(gate, "on\n");
    run_repository_hooks();
    write(".git/hooks/reference-transaction",
          "#!/bin/sh\n"
          "[ -e '" + gate.string() + "' ] || exit 0\n"
          "[ -f \"$(git rev-parse --git-dir)/locked\" ] || exit 0\n"
          "add=$(cut -d' ' -f4 /proc/$PPID/stat)\n"
          "kill -9 \"$add\" \"$PPID\"\n");
    fs::permissions(root() / ".git/hooks/reference-transaction", fs::perms::owner_all);
  }
  // Folder and lock reason of every locked worktree git knows.
  std::vector<std::pair<fs::path, std::string>> locked() {
    std::vector<std::pair<fs::path, std::string>> out;
    fs::path folder;
    for (const auto& line : text::split(out_text({"worktree", "list", "--porcelain"}), '\n')) {
      if (line.starts_with("worktree ")) folder = line.substr(9);
      if (line.starts_with("locked")) out.emplace_back(folder, line.size() > 7 ? line.substr(7) : "");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string out_text(std::vector<std::string> args) { return run(std::move(args)).stdout_text; }

  fakes::ScopedEnvironment path_;
  WorktreeManager manager;
};

TEST_F(Worktrees, IntegrationWorktreeStartsAtHeadOnItsOwnBranch) {
  const std::string head = out({"rev-parse", "HEAD"});
  const fs::path integration = create_integration();
  EXPECT_EQ(integration, root() / ".korvane/worktrees" / kRunId / "integration");
  EXPECT_TRUE(known_worktree(integration));
  EXPECT_EQ(current_branch(integration), "korvane-run-2026-01-31-0a1b2c3d4e-integration");
  EXPECT_EQ(out({"rev-parse", "HEAD"}, integration), head);
  // The user's checkout is untouched.
  EXPECT_EQ(current_branch(root()), "main");
  EXPECT_EQ(out({"status", "--porcelain"}), "");

  // A second call reuses the folder as it stands.
  write("work.txt", "in progress\n", integration);
  EXPECT_EQ(create_integration(), integration);
  EXPECT_TRUE(fs::exists(integration / "work.txt"));
}

TEST_F(Worktrees, AResumedRunGetsItsIntegrationBranchBack) {
  const fs::path integration = create_integration();
  write("merged.txt", "from a task\n", integration);
  commit_all("earlier work", integration);
  const std::string tip = out({"rev-parse", "HEAD"}, integration);

  fs::remove_all(integration);
  EXPECT_EQ(create_integration(), integration);
  EXPECT_EQ(out({"rev-parse", "HEAD"}, integration), tip);
  EXPECT_TRUE(fs::exists(integration / "merged.txt"));
}

TEST_F(Worktrees, TaskWorktreesAreNamedFromTheTaskIdAndCutFromIntegration) {
  const fs::path integration = create_integration();
  write("base.txt", "integration only\n", integration);
  commit_all("integration moves on", integration);

  const WorktreeSpec task = create_task("Fix/API Client", 2);
  EXPECT_EQ(task.path, manager.root() / "fix-api-client-a2");
  EXPECT_EQ(task.branch, "korvane-run-2026-01-31-0a1b2c3d4e-fix-api-client-a2");
  EXPECT_EQ(current_branch(task.path), task.branch);
  EXPECT_EQ(out({"rev-parse", "HEAD"}, task.path), out({"rev-parse", "HEAD"}, integration));
  EXPECT_TRUE(fs::exists(task.path / "base.txt"));

  // Same task and attempt again: the existing folder is handed back.
  write("scratch.txt", "agent output\n", task.path);
  const WorktreeSpec again = create_task("Fix/API Client", 2);
  EXPECT_EQ(again.path, task.path);
  EXPECT_TRUE(fs::exists(task.path / "scratch.txt"));
}

TEST_F(Worktrees, ALeftoverBranchWithoutItsFolderFailsNamingGit) {
  create_integration();
  const WorktreeSpec task = create_task("api");
  remove(task.path);
  ASSERT_TRUE(has_branch(task.branch));
  try {
    create_task("api");
    FAIL() << "a branch left from an earlier attempt must make creation fail";
  } catch (const CoreError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text::starts_with(text, "git worktree add -b " + task.branch)) << text;
    EXPECT_NE(text.find("already exists"), std::string::npos) << text;
  }
}

TEST_F(Worktrees, TaskIdsMeetingInOneSafeNameNeverShareAFolder) {
  create_integration();
  const WorktreeSpec first = create_task("Fix-API");
  EXPECT_THROW(create_task("fix-api"), CoreError);
  EXPECT_THROW(create_task("fix..api"), CoreError);
  // The first task's folder is untouched and still its own.
  EXPECT_EQ(create_task("Fix-API").path, first.path);
  EXPECT_EQ(current_branch(first.path), first.branch);
}

TEST_F(Worktrees, ResolutionWorktreesReuseTheirBranch) {
  const fs::path integration = create_integration();
  const WorktreeSpec expected = manager.resolution_spec("Fix/API Client", 3);
  const WorktreeSpec resolution = create_resolution("Fix/API Client", 3);
  EXPECT_EQ(resolution.path, expected.path);
  EXPECT_EQ(resolution.path, manager.root() / "resolution-fix-api-client-a3");
  EXPECT_EQ(resolution.branch, "korvane-run-2026-01-31-0a1b2c3d4e-resolve-fix-api-client-a3");
  EXPECT_EQ(out({"rev-parse", "HEAD"}, resolution.path), out({"rev-parse", "HEAD"}, integration));

  // The user's committed resolution survives the folder's removal.
  write("resolved.txt", "by hand\n", resolution.path);
  commit_all("manual resolution", resolution.path);
  const std::string commit = out({"rev-parse", "HEAD"}, resolution.path);
  remove(resolution.path);
  EXPECT_FALSE(fs::exists(resolution.path));
  const WorktreeSpec again = create_resolution("Fix/API Client", 3);
  EXPECT_EQ(out({"rev-parse", "HEAD"}, again.path), commit);
}

TEST_F(Worktrees, RemovingKeepsTheBranchAndToleratesAGoneFolder) {
  create_integration();
  const WorktreeSpec task = create_task("docs");
  write("notes.md", "work\n", task.path);
  const std::string commit = commit_task(task, "docs");

  remove(task.path);
  EXPECT_FALSE(fs::exists(task.path));
  EXPECT_FALSE(known_worktree(task.path));
  EXPECT_EQ(out({"rev-parse", task.branch}), commit);
  EXPECT_NO_THROW(remove(task.path));  // already gone

  // A folder deleted behind git's back is pruned, and the empty run folder
  // goes with the last worktree.
  const fs::path integration = manager.integration_path();
  fs::remove_all(integration);
  ASSERT_TRUE(known_worktree(integration));
  EXPECT_NO_THROW(remove(integration));
  EXPECT_FALSE(known_worktree(integration));
  EXPECT_FALSE(fs::exists(manager.root()));
  EXPECT_TRUE(fs::exists(root() / ".korvane/worktrees"));
  EXPECT_TRUE(has_branch(manager.integration_branch()));
}

TEST_F(Worktrees, RemovalLeavesEverythingOutsideTheRunFolderAlone) {
  create_integration();
  const fs::path outside = scratch() / "users-own-worktree";
  run({"worktree", "add", "-q", "-b", "users-branch", outside.string()});
  write("unsaved.txt", "precious\n", outside);

  WorktreeManager other(root(), "run-other");
  for (const fs::path& path : {outside, manager.integration_path(), manager.root() / ".." / "run-other",
                               root(), manager.root(), manager.root() / "."}) {
    async::run_blocking(other.remove(path));
  }
  EXPECT_TRUE(fs::exists(outside / "unsaved.txt"));
  EXPECT_TRUE(known_worktree(outside));
  EXPECT_TRUE(known_worktree(manager.integration_path()));
  EXPECT_TRUE(fs::exists(root() / "README.md"));
}

TEST_F(Worktrees, HostileTaskIdsStayInsideTheRunFolder) {
  create_integration();
  const auto before = branches().size();
  const std::vector<std::string> hostile = {
      "../../../escape", "..",           "-rf",         "--upload-pack=touch pwned", "/etc/passwd",
      ".git",            "a/../../../b", "~/home",      "$(touch pwned)",           "refs/heads/main",
      "HEAD",            "@{-1}",        "name.lock",   "con",                      std::string(300, '/'),
  };
  int attempt = 0;
  for (const auto& id : hostile) {
    // Distinct attempt numbers keep ids that meet in one safe name apart.
    const WorktreeSpec task = create_task(id, ++attempt);
    const fs::path relative = fs::weakly_canonical(task.path).lexically_relative(fs::weakly_canonical(manager.root()));
    EXPECT_EQ(std::distance(relative.begin(), relative.end()), 1) << id << " -> " << task.path;
    EXPECT_NE(relative.string().front(), '.') << id;
    EXPECT_TRUE(succeeds({"check-ref-format", "--branch", task.branch})) << task.branch;
    EXPECT_EQ(current_branch(task.path), task.branch) << id;
  }
  EXPECT_EQ(branches().size(), before + hostile.size());
  // Nothing appeared beside the run folder or in the project.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(root())) top.push_back(entry.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".git", ".gitignore", ".korvane", "README.md"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / ".korvane/worktrees"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root() / "pwned"));
  EXPECT_FALSE(fs::exists(scratch() / "escape"));
}

TEST_F(Worktrees, ACancelledCreationLeavesTheRunUsable) {
  create_integration();
  // Cancellations landing at different points: waiting for the lock, inside
  // git, or after it.
  int index = 0;
  for (auto limit : {0ms, 1ms, 3ms, 10ms, 30ms, 100ms}) {
    const std::string id = "cancelled-" + std::to_string(index++);
    async::run_blocking(async::with_timeout(manager.create_task(id, 1), limit));
  }
  const WorktreeSpec after = create_task("after");
  EXPECT_EQ(current_branch(after.path), after.branch);
  // Every folder left is a complete checkout on its branch (a reused one is
  // handed to an agent as it stands), and git knows no missing or
  // half-made worktree.
  for (const auto& entry : fs::directory_iterator(manager.root())) {
    EXPECT_TRUE(known_worktree(entry.path())) << entry.path();
    EXPECT_TRUE(succeeds({"status", "--porcelain"}, entry.path())) << entry.path();
    EXPECT_FALSE(run({"branch", "--show-current"}, entry.path(), false).stdout_text.empty()) << entry.path();
  }
  EXPECT_EQ(out({"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
  EXPECT_EQ(out({"worktree", "prune", "--dry-run", "-v"}), "");
}

// A worktree whose "git worktree add" was killed stays locked
// "initializing": the manager unlocks and removes such a worktree of its run
// wherever it meets one, and leaves every lock the user made.
TEST_F(Worktrees, AWorktreeLeftLockedByAKilledAddIsRemovedWhereverItIsMet) {
  const fs::path integration = create_integration();
  using Locks = std::vector<std::pair<fs::path, std::string>>;

  // The creation itself is killed: it fails, and nothing of it stays.
  kill_adds_inside_their_checkout(true);
  EXPECT_THROW(create_task("killed"), CoreError);
  EXPECT_EQ(locked(), Locks{});
  EXPECT_FALSE(fs::exists(manager.root() / "killed-a1"));

  // Left by an earlier core: the integration worktree, a task's worktree
  // and one whose folder was deleted since.
  remove(integration);
  run({"worktree", "add", "--", integration.string(), manager.integration_branch()}, {}, false);
  const fs::path task = manager.root() / "task-a1";
  const fs::path gone = manager.root() / "gone-a1";
  for (const fs::path& folder : {task, gone}) {
    run({"worktree", "add", "-b", "b-" + folder.filename().string(), "--", folder.string(), "HEAD"}, {}, false);
  }
  kill_adds_inside_their_checkout(false);
  fs::remove_all(gone);
  ASSERT_EQ(locked(), (Locks{{gone, "initializing"}, {integration, "initializing"}, {task, "initializing"}}));

  // The user's locks: another reason inside the run's folder, git's own
  // reason outside it.
  const fs::path users = manager.root() / "users-a1";
  const fs::path outside = scratch() / "outside";
  run({"worktree", "add", "-q", "-b", "users", "--", users.string(), "HEAD"});
  run({"worktree", "add", "-q", "-b", "outside", "--", outside.string(), "HEAD"});
  run({"worktree", "lock", "--reason", "mine", "--", users.string()});
  run({"worktree", "lock", "--reason", "initializing", "--", outside.string()});

  // A creation meets the integration worktree and makes it anew on its
  // branch; a removal meets the task's; the sweep finds the one without a
  // folder.
  EXPECT_EQ(create_integration(), integration);
  EXPECT_EQ(current_branch(integration), manager.integration_branch());
  EXPECT_TRUE(succeeds({"status", "--porcelain"}, integration));
  remove(task);
  EXPECT_FALSE(fs::exists(task));
  async::run_blocking(manager.discard_interrupted_creations());
  remove(users);
  EXPECT_EQ(locked(), (Locks{{outside, "initializing"}, {users, "mine"}}));
  EXPECT_TRUE(fs::exists(users / "README.md"));
  EXPECT_EQ(out({"worktree", "prune", "--dry-run", "-v"}), "");
  for (const char* branch : {"b-task-a1", "b-gone-a1"}) EXPECT_TRUE(has_branch(branch)) << branch;
}

TEST_F(Worktrees, ManyWorktreesAtOnceStayConsistentAndAreAllRemoved) {
  create_integration();
  constexpr int kTasks = 16;
  std::vector<WorktreeSpec> created(kTasks);
  std::vector<std::exception_ptr> errors(kTasks);
  {
    asio::io_context loop;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(loop, manager.create_task("task-" + std::to_string(i), 1 + i % 3),
                     [&, i](std::exception_ptr error, WorktreeSpec spec) {
                       errors[i] = error;
                       created[i] = std::move(spec);
                     });
    }
    loop.run();
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(errors[i]) << error_text(errors[i]);
    EXPECT_TRUE(known_worktree(created[i].path)) << created[i].path;
    EXPECT_EQ(current_branch(created[i].path), created[i].branch);
  }
  EXPECT_EQ(worktree_folders().size(), kTasks + 2u);
  EXPECT_TRUE(succeeds({"worktree", "prune", "--dry-run"}));
  EXPECT_EQ(out({"worktree", "prune", "--dry-run", "-v"}), "");

  {
    asio::io_context loop;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(loop, manager.remove(created[i].path), [&, i](std::exception_ptr error) { errors[i] = error; });
    }
    asio::co_spawn(loop, manager.remove(manager.integration_path()), asio::detached);
    loop.run();
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(errors[i]) << error_text(errors[i]);
    EXPECT_TRUE(has_branch(created[i].branch));
  }
  EXPECT_EQ(worktree_folders(), std::vector<fs::path>{root()});
  EXPECT_FALSE(fs::exists(manager.root()));
}

// Two runs of one repository adding and removing worktrees at once. git
// runs the post-checkout hook inside every "worktree add"; the hook sees
// any two adds that overlap.
TEST_F(Worktrees, TwoRunsOfOneRepositoryNeverChangeItsWorktreesAtOnce) {
  const fs::path log = scratch() / "hook.log";
  const fs::path busy = scratch() / "busy";
  write(".git/hooks/post-checkout", "#!/bin/sh\n"
                                   "mkdir '" + busy.string() + "' 2>/dev/null || echo overlap >> '" + log.string() + "'\n"
                                   "echo add >> '" + log.string() + "'\n"
                                   "sleep 0.02\n"
                                   "rmdir '" + busy.string() + "'\n");
  fs::permissions(root() / ".git/hooks/post-checkout", fs::perms::owner_all);
  run_repository_hooks();
  WorktreeManager other(root(), "run-2026-01-31-ffffffffff");
  constexpr int kTasks = 6;
  std::vector<std::exception_ptr> errors;
  {
    asio::io_context loop;
    auto record = [&](std::exception_ptr error, auto&&...) { errors.push_back(error); };
    for (WorktreeManager* run : {&manager, &other}) asio::co_spawn(loop, run->create_integration(), record);
    loop.run();
    loop.restart();
    for (int i = 0; i < kTasks; ++i) {
      for (WorktreeManager* run : {&manager, &other}) {
        asio::co_spawn(loop, run->create_task("task-" + std::to_string(i), 1), record);
      }
    }
    loop.run();
    loop.restart();
    for (int i = 0; i < kTasks; ++i) {
      for (WorktreeManager* run : {&manager, &other}) {
        asio::co_spawn(loop, run->remove(run->root() / ("task-" + std::to_string(i) + "-a1")), record);
      }
    }
    loop.run();
  }
  for (const auto& error : errors) EXPECT_FALSE(error) << error_text(error);
  const auto lines = text::split_whitespace(files::read_text_if_exists(log).value_or(""));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "add"), 2 * (kTasks + 1));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "overlap"), 0);
  EXPECT_EQ(worktree_folders().size(), 3u) << "the main checkout and the two integration worktrees";
}

TEST_F(Worktrees, TheRepositoryLockIsSharedByEveryNameOfTheFolderAndNoOther) {
  fs::create_directory_symlink(root(), scratch() / "link");
  async::run_blocking([&]() -> Task<void> {
    const RepositoryLock held = co_await lock_repository(scratch() / "link");
    EXPECT_TRUE(repository_locked(root()));
    EXPECT_TRUE(repository_locked(root() / "sub" / ".."));
    EXPECT_FALSE(repository_locked(scratch()));
  }());
  EXPECT_FALSE(repository_locked(root()));
}

}  // namespace
}  // namespace korvane::git::testing
