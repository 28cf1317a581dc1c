// Repairs at the start of a run, after the processes an earlier core left
// behind are stopped: git's lock files and a half-done merge in the run's
// worktrees, tasks whose merge had already landed when that core stopped,
// and the worktrees of attempts that will not go on.

#include <set>

#include "core/git/repository.hpp"
#include "core/git/worktrees.hpp"
#include "core/records/status.hpp"
#include "core/runtime/orchestrator_impl.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

using records::TaskRuntime;
using records::TaskStatus;

namespace {

bool is_settled(TaskStatus status) { return records::in(records::StatusGroup::settled, status); }

}  // namespace

Task<void> Orchestrator::Impl::repair_integration_worktree() {
  // A git killed with its core leaves its lock files behind (index.lock, and
  // "<ref>.lock" of each ref it was updating), and every later git command
  // that needs the same lock refuses to run: a merge into the integration
  // worktree then fails on every attempt. Only this run's own locks are
  // looked at, those of its worktrees and of its branches; the run lock is
  // held and the earlier core's processes are gone, so no live git owns
  // them.
  std::vector<fs::path> lock_folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(manager.root(), error)) {
    if (const auto folder = git::linked_git_folder(entry.path())) lock_folders.push_back(*folder);
  }
  const git::GitResult common = co_await git::git(root, git::arguments("rev-parse", "--git-common-dir"), false);
  if (common.returncode == 0) lock_folders.push_back(root / text::trim(common.stdout_text) / "refs" / "heads");
  const std::string branches = manager.branch_prefix();
  for (const fs::path& folder : lock_folders) {
    const bool refs = folder.filename() == "heads";
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".lock") || (refs && !name.starts_with(branches))) continue;
      if (entry.is_regular_file(error) && fs::remove(entry.path(), error)) {
        log::info("Removed a stale git lock of an interrupted run: " + entry.path().string());
      }
    }
  }
  // The integration worktree holds nothing but committed merges; anything
  // else in it is a merge the earlier core did not finish.
  const git::Checkout& checkout = integration.checkout;
  const git::GitResult merge_head =
      co_await git::git_in(checkout, git::arguments("rev-parse", "--verify", "-q", "MERGE_HEAD"), false);
  if (merge_head.returncode == 0) co_await git::git_in(checkout, git::arguments("merge", "--abort"), false);
  const git::GitResult status = co_await git::git_in(checkout, git::arguments("status", "--porcelain"), false);
  if (!text::is_blank(status.stdout_text)) {
    log::warning("Resetting the run's integration worktree, left with an unfinished change by an interrupted run.");
    co_await git::git_in(checkout, git::arguments("reset", "--hard", "HEAD"), false);
    co_await git::git_in(checkout, git::arguments("clean", "-fd"), false);
  }
}

// A task whose last attempt's commit is already on the integration branch
// was merged before the earlier core could record it: it stays merged
// instead of being redone.
Task<void> Orchestrator::Impl::recover_finished_merges() {
  bool changed = false;
  for (auto& [id, task] : state.tasks) {
    if (is_settled(task.status) || !task.branch) continue;
    const std::string branch = *task.branch;
    try {
      git::require_revision_name(branch, "branch");
    } catch (const InvalidArgument&) {
      continue;
    }
    const git::GitResult subject =
        co_await git::git(root, git::arguments("log", "-1", "--format=%s", branch, "--"), false);
    if (subject.returncode != 0 || text::trim(subject.stdout_text) != "korvane: complete " + id) continue;
    const git::GitResult contained = co_await git::git(
        root, git::arguments("merge-base", "--is-ancestor", branch, state.integration_branch), false);
    if (contained.returncode != 0) continue;
    task.status = TaskStatus::merged;
    task.failure.reset();
    task.failure_type.reset();
    task.failure_reason.reset();
    task.retry_exhausted = false;
    task.retry_pending = false;
    task.pending_retry_context.reset();
    task.merge_conflict.reset();
    task.ended_at = utc_now();
    emit(JournalEvent::task_merged, Json{{"task_id", id}, {"branch", branch}});
    if (task.worktree) {
      co_await manager.remove(*task.worktree);
      task.worktree.reset();
    }
    changed = true;
  }
  if (changed) save();
}

Task<void> Orchestrator::Impl::cleanup_recovered_worktrees() {
  // A core killed inside "git worktree add" leaves that worktree locked,
  // whether or not its folder is still there.
  co_await manager.discard_interrupted_creations();
  std::error_code error;
  const fs::path run_root = fs::weakly_canonical(manager.root(), error);
  const fs::path integration = fs::weakly_canonical(integration_path, error);
  for (auto& [id, task] : state.tasks) {
    // A merged task still records its worktree when the core was killed
    // between saving the merge and removing the worktree; its work is on
    // the integration branch.
    const bool merged = task.status == TaskStatus::merged;
    if (!merged && task.status != TaskStatus::ready && task.status != TaskStatus::pending) continue;
    if (!task.worktree) continue;
    const fs::path folder = fs::weakly_canonical(*task.worktree, error);
    const auto relative = folder.lexically_relative(run_root);
    const bool inside = !relative.empty() && *relative.begin() != ".." && relative != ".";
    if (!inside || folder == integration) continue;
    co_await manager.remove(*task.worktree);
    task.worktree.reset();
    if (!merged) task.branch.reset();
  }
  // A core killed between creating a worktree and recording it leaves a
  // folder no task knows; its branch stays, the folder goes.
  std::set<fs::path> known{integration};
  for (const auto& [id, task] : state.tasks) {
    if (task.worktree) known.insert(fs::weakly_canonical(*task.worktree, error));
    if (task.merge_conflict) {
      known.insert(fs::weakly_canonical(task.merge_conflict->original_worktree, error));
      known.insert(fs::weakly_canonical(task.merge_conflict->resolution_worktree, error));
    }
  }
  std::vector<fs::path> unknown;
  for (const auto& entry : fs::directory_iterator(manager.root(), error)) {
    if (entry.is_directory(error) && !known.count(fs::weakly_canonical(entry.path(), error))) {
      unknown.push_back(entry.path());
    }
  }
  for (const fs::path& folder : unknown) co_await manager.remove(folder);
  save();
}

}  // namespace korvane::runtime
