#pragma once
// The private worktrees of one run, all under
// "<repository>/.korvane/worktrees/<run id>": the integration worktree on the
// run's integration branch, one worktree per task attempt and one per manual
// conflict resolution, each on a branch of its own cut from the integration
// branch. The user's own checkout is never touched.
//
// Creation and removal hold the repository's lock (repository_lock.hpp) for
// their whole duration, so the worktree and branch operations of every run
// on one repository never interleave. Creation is
// idempotent on the folder: an existing folder is returned as it stands.
// Branches are never deleted here, so no clean-up loses a commit. The
// manager must outlive the operations it has started. Attempt numbers start
// at 1; a smaller one is refused with InvalidArgument.
//
// git locks a worktree it is adding with the reason "initializing" and
// unlocks it once the checkout is complete, so a git killed in between (a
// cancelled creation, a killed core) leaves a half-made worktree that
// `worktree remove --force` refuses and `worktree prune` skips. Such a
// worktree of this run (under its folder, with git's own reason) is
// unlocked and removed wherever the manager meets it: after a creation that
// failed, before a folder is reused, on removal and in the sweep below. A
// lock with any other reason, or outside the run's folder, is the user's
// and stays.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/task.hpp"

namespace korvane::git {

struct WorktreeSpec {
  std::filesystem::path path;
  std::string branch;
};

class WorktreeManager {
 public:
  // Computes the names; touches nothing on disk. `repository` is the
  // project's top folder (made absolute). A run id that is not a plain file
  // name of safe characters (letters, digits, ".", "_", "-"; not starting
  // with "." or "-") is refused with InvalidArgument, so that the run's
  // folder stays inside ".korvane/worktrees".
  WorktreeManager(std::filesystem::path repository, std::string run_id);
  WorktreeManager(const WorktreeManager&) = delete;
  WorktreeManager& operator=(const WorktreeManager&) = delete;

  const std::filesystem::path& repository() const { return repository_; }
  const std::string& run_id() const { return run_id_; }
  // "<repository>/.korvane/worktrees/<run id>"
  const std::filesystem::path& root() const { return root_; }
  // "<root>/integration"
  const std::filesystem::path& integration_path() const { return integration_path_; }
  // "korvane-<run id>-integration" (made safe)
  const std::string& integration_branch() const { return integration_branch_; }
  // "korvane-<run id>-": how the name of every branch of the run begins.
  std::string branch_prefix() const;

  // Adds the integration worktree, on the integration branch when it exists
  // (a resumed run; a registration git kept for a deleted folder is pruned
  // first), else on a new branch at the repository's HEAD. Returns its
  // folder. Fails with the runner's error when git refuses.
  Task<std::filesystem::path> create_integration();

  // Adds "<root>/<safe id>-a<attempt>" on a new branch
  // "korvane-<run id>-<safe id>-a<attempt>" from the integration branch.
  // Fails with the runner's error when git refuses (for instance when the
  // branch is left from an earlier attempt whose folder is gone). Two task
  // ids whose safe forms meet ("Fix-API" and "fix-api") would share one
  // folder and branch: while this manager holds the folder for one of them,
  // the other is refused with CoreError instead of being handed the same
  // checkout.
  Task<WorktreeSpec> create_task(std::string task_id, int attempt);

  // The resolution worktree's folder "<root>/resolution-<safe id>-a<attempt>"
  // and branch "korvane-<run id>-resolve-<safe id>-a<attempt>"; creates
  // nothing and takes no lock.
  WorktreeSpec resolution_spec(std::string_view task_id, int attempt) const;

  // Adds the resolution worktree on its branch when that exists (the user's
  // committed work stays on it), else on a new branch from the integration
  // branch.
  Task<WorktreeSpec> create_resolution(std::string task_id, int attempt);

  // Removes the worktree at `path` (with its uncommitted changes; its branch
  // and commits stay), prunes worktrees git no longer finds when the folder
  // was gone or git refused to remove it, and deletes the
  // folder's parent and the run's folder when they are empty. Never fails on
  // git's or the file system's refusal; a folder that is already gone is
  // fine. A path outside the run's folder is left alone.
  Task<void> remove(std::filesystem::path path);

  // Unlocks and removes every worktree of this run that an interrupted
  // creation left locked, including those whose folder is gone; their
  // branches stay.
  Task<void> discard_interrupted_creations();

 private:
  WorktreeSpec task_spec(std::string_view task_id, int attempt) const;
  std::string branch_name(std::string_view suffix) const;
  // Creates the worktree of `spec` for `task_id` under the lock; with
  // `reuse_branch` an existing branch is checked out instead of cut anew.
  Task<WorktreeSpec> create_for_task(WorktreeSpec spec, std::string task_id, bool reuse_branch);
  Task<bool> branch_exists(const std::string& branch);
  Task<void> add_worktree(WorktreeSpec spec, bool existing_branch, std::string start);
  void claim(const std::filesystem::path& folder, const std::string& task_id);
  bool inside_root(const std::filesystem::path& path) const;
  // Removes what an interrupted creation left at `folder` (a worktree
  // locked "initializing", or an empty folder git never registered); false,
  // touching nothing, when the folder is anything else. Under the lock.
  Task<bool> discard_if_interrupted(std::filesystem::path folder);
  // True when `folder` exists and is no interrupted creation (which is
  // removed, so that the caller creates the worktree anew).
  Task<bool> reusable(std::filesystem::path folder);
  Task<void> discard(const std::filesystem::path& folder);

  std::filesystem::path repository_;
  std::string run_id_;
  std::filesystem::path root_;
  std::filesystem::path integration_path_;
  std::string integration_branch_;
  // The task id each task or resolution folder was handed out for.
  std::map<std::filesystem::path, std::string> owners_;
};

// The git folder a linked worktree's ".git" file points to, or nullopt when
// `worktree` holds no such file.
std::optional<std::filesystem::path> linked_git_folder(const std::filesystem::path& worktree);

}  // namespace korvane::git
