// Merge conflicts left to the user. When a task's branch still conflicts
// after its bounded retry, the run prepares an isolated resolution worktree
// on a branch of its own, replays the task branch there as an uncommitted
// merge so that git marks the conflicts, and tells the user what to do. At
// a later start of the run a committed resolution is verified and merged
// into the integration branch. The run never resolves a conflict itself and
// never overwrites work in progress in a resolution worktree.

#include <set>

#include "core/git/checkout.hpp"
#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/runtime/orchestrator_impl.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

using records::MergeConflictState;
using records::TaskRuntime;
using records::TaskStatus;

namespace {

// Sorting has to come first because std::unique drops only neighbouring duplicates: b, a, b
// becomes a, b.
std::vector<std::string> sorted_unique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Turns the throwing name check into a yes or no, so that a bad stored name can be skipped instead
// of ending the whole operation.
bool usable_branch(const std::string& name) {
  try {
    git::require_revision_name(name, "branch");
    return true;
  } catch (const InvalidArgument&) {
    return false;
  }
}

// Blank lines are dropped, so the newline that ends git's output does not become an empty file
// name.
std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> out;
  for (const std::string& line : text::split(output, '\n')) {
    std::string trimmed = text::trim(line);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// What git says about a resolution worktree; every command may fail.
struct WorktreeFacts {
  // Any line of the porcelain status sets this, untracked files included.
  bool dirty = false;
  bool merging = false;
  // Stays false when the branch name is unusable or the ancestor check fails, which keeps the
  // resolution from being integrated.
  bool contains_task_branch = false;
  std::vector<std::string> unmerged;
};

// The resolution worktree named by its own git folders, as every git the
// core runs in a worktree is, so that one whose .git file went missing is
// never taken for the project around it.
Task<git::Checkout> resolution_checkout(const fs::path& root, const fs::path& worktree, std::string branch) {
  co_return git::find_checkout(co_await git::common_git_folder(root), worktree, std::move(branch));
}

// The filter U keeps only paths git still holds as unmerged. A failed command is not raised here,
// so an empty list alone does not prove that a merge went through.
Task<std::vector<std::string>> unmerged_files(const git::Checkout& worktree) {
  const git::GitResult diff = co_await git::git_in(worktree, git::arguments("diff", "--name-only", "--diff-filter=U"), false);
  co_return sorted_unique(output_lines(diff.stdout_text));
}

Task<WorktreeFacts> inspect(const git::Checkout& worktree, const std::string& source_branch) {
  WorktreeFacts facts;
  const git::GitResult status = co_await git::git_in(worktree, git::arguments("status", "--porcelain"), false);
  facts.dirty = !text::is_blank(status.stdout_text);
  const git::GitResult merge_head =
      co_await git::git_in(worktree, git::arguments("rev-parse", "--verify", "-q", "MERGE_HEAD"), false);
  // MERGE_HEAD exists from the start of a merge until it is committed or aborted, so this also
  // holds once all conflicts are staged.
  facts.merging = merge_head.returncode == 0;
  if (usable_branch(source_branch)) {
    const git::GitResult ancestor =
        co_await git::git_in(worktree, git::arguments("merge-base", "--is-ancestor", source_branch, "HEAD"), false);
    // Exit code 0 means the task branch is already part of HEAD; 1 means it is not, and errors
    // count as not contained.
    facts.contains_task_branch = ancestor.returncode == 0;
  }
  facts.unmerged = co_await unmerged_files(worktree);
  co_return facts;
}

// An uncommitted merge of `branch` in `worktree`, with the core's identity.
Task<git::GitResult> merge_without_commit(const git::Checkout& worktree, const std::string& branch) {
  // Throws on an unusable name, before it can reach git's command line as an argument.
  git::require_revision_name(branch, "branch");
  std::vector<std::string> args = git::identity_options();
  // --no-commit alone would still let git fast-forward the branch, leaving nothing to commit;
  // --no-ff rules that out. Even a merge without conflicts then waits for the user's commit.
  for (const char* part : {"merge", "--no-ff", "--no-commit"}) args.emplace_back(part);
  args.push_back(branch);
  co_return co_await git::git_in(worktree, std::move(args), false);
}

}  // namespace

// Reads the worktree, branch and file list from the record, so callers fill those in first and
// build the steps again whenever one of them changes.
std::vector<std::string> manual_conflict_steps(const MergeConflictState& record) {
  const std::string files =
      record.conflicting_files.empty() ? "the files reported by git status" : text::join(record.conflicting_files, ", ");
  return {
      "Open the isolated resolution worktree: " + record.resolution_worktree,
      "Run `git status --short` and confirm the merge is confined to this worktree.",
      "Edit the conflicting files (" + files +
          ") and remove conflict markers after choosing the intended combined behavior. Korvane has not attempted "
          "semantic resolution or chosen either side for you.",
      "Run the relevant tests, then stage only resolved files with `git add -- <files>`.",
      "Commit the manual resolution on `" + record.resolution_branch + "`.",
      "Return to Korvane and Resume the run; Korvane will verify and merge your commit.",
  };
}

// Callers save the run state before writing this copy, so the state is never behind the artifact.
void write_merge_conflict_artifact(const fs::path& attempt_folder, const MergeConflictState& record) {
  files::atomic_write(attempt_folder / "merge-conflict.json", json::document(record.to_json(), false),
                      "merge-conflict.tmp");
}

// Moves the record from "preparing" to "ready" or "preparation_failed". It runs again on each
// resume, so it must accept a worktree that already holds the user's work: a merge in progress or
// a committed one is inspected but not replayed. The strings and lists are taken by value, so they
// stay valid across suspensions and while the task's record is replaced.
Task<void> Orchestrator::Impl::prepare_merge_resolution(TaskRuntime& task, std::string source_branch,
                                                        std::string original_worktree, fs::path attempt_folder,
                                                        std::vector<std::string> conflicting_files) {
  const std::string id = task.spec.id;
  const git::WorktreeSpec names = manager.resolution_spec(id, task.attempts);
  // Kept from an earlier preparation so that a resume does not reset the detection time or lose
  // the related tasks and steps if this attempt fails.
  const std::optional<MergeConflictState> previous = task.merge_conflict;
  MergeConflictState record;
  record.status = "preparing";
  record.detected_at = previous ? previous->detected_at : utc_now();
  record.related_tasks = previous ? previous->related_tasks : std::vector<std::string>{id};
  record.manual_steps = previous ? previous->manual_steps : std::vector<std::string>{};
  record.source_branch = source_branch;
  record.integration_branch = state.integration_branch;
  record.original_worktree = original_worktree;
  record.resolution_worktree = names.path.string();
  record.resolution_branch = names.branch;
  record.conflicting_files = sorted_unique(std::move(conflicting_files));
  task.merge_conflict = record;
  // Saved before any git work, so an interruption leaves a record naming the branches and the
  // worktree from which a resume can start over.
  save();
  write_merge_conflict_artifact(attempt_folder, record);

  std::vector<std::string> related;
  git::WorktreeSpec created;
  std::vector<std::string> observed;
  std::exception_ptr failure;
  try {
    related = co_await related_conflict_tasks(task, record.conflicting_files);
    created = co_await manager.create_resolution(id, task.attempts);
    const git::Checkout resolution = co_await resolution_checkout(root, created.path, created.branch);
    const WorktreeFacts facts = co_await inspect(resolution, source_branch);
    std::optional<git::GitResult> replay;
    // A task branch already in HEAD means the user has committed, and an active merge means they
    // are still working; replaying in either case would be pointless or disturb them.
    if (!facts.contains_task_branch && !facts.merging) {
      if (facts.dirty) {
        throw CoreError(
            "resolution worktree contains uncommitted changes without an active merge; Korvane left them untouched");
      }
      // Its conflicts are expected: they are what the user resolves.
      replay = co_await merge_without_commit(resolution, source_branch);
    }
    // Read after the replay to see the conflicts it has just made; on a resume it gives those the
    // user has not yet staged.
    observed = co_await unmerged_files(resolution);
    // A failing merge with unmerged files is the expected conflict. A failing one with none never
    // got that far, so git's message is raised, taken from stdout when stderr is blank.
    if (replay && replay->returncode != 0 && observed.empty()) {
      const std::string err = text::trim(replay->stderr_text);
      throw CoreError("could not replay the task branch in the resolution worktree: " +
                      (err.empty() ? text::trim(replay->stdout_text) : err));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is passed on rather than recorded as a failure, and the record stays "preparing".
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);

  if (failure) {
    // This is not "resolved", so recover_manual_resolutions prepares again on a resume as long as
    // the task still needs manual resolution.
    record.status = "preparation_failed";
    record.preparation_error = error_text(failure);
    record.manual_steps = manual_conflict_steps(record);
    task.merge_conflict = record;
    task.failure = "Infrastructure error: merge conflict persisted and the safe resolution worktree could not be "
                   "prepared: " +
                   text::full_stop(*record.preparation_error) + " No semantic resolution was attempted.";
    save();
    write_merge_conflict_artifact(attempt_folder, record);
    emit(JournalEvent::merge_resolution_worktree_failed, Json{{"task_id", id}, {"error", *record.preparation_error}});
    co_return;
  }

  record.status = "ready";
  record.resolution_worktree = created.path.string();
  record.resolution_branch = created.branch;
  // When nothing is unmerged, for instance after the user has staged everything, the earlier list
  // stays so the instructions still name files.
  if (!observed.empty()) record.conflicting_files = observed;
  record.related_tasks = related;
  record.preparation_error.reset();
  record.manual_steps = manual_conflict_steps(record);
  task.merge_conflict = record;
  task.failure = "Infrastructure error: merge conflict persisted after the bounded retry. Resolve " +
                 std::to_string(record.conflicting_files.size()) + " conflicting file(s) manually in " +
                 record.resolution_worktree +
                 ", commit the result, then resume this run. Korvane did not attempt semantic conflict resolution.";
  task.failure_reason = "merge conflict requires manual resolution";
  save();
  write_merge_conflict_artifact(attempt_folder, record);
  emit(JournalEvent::merge_resolution_worktree_ready, Json{{"task_id", id},
                                                           {"worktree", record.resolution_worktree},
                                                           {"branch", record.resolution_branch},
                                                           {"conflicting_files", record.conflicting_files},
                                                           {"related_tasks", record.related_tasks}});
}

// Collects the task itself, its direct dependencies and the tasks whose newest commit touches a
// conflicting file. The result is sorted and free of duplicates because it is gathered in a
// std::set.
Task<std::vector<std::string>> Orchestrator::Impl::related_conflict_tasks(const TaskRuntime& task,
                                                                          const std::vector<std::string>& files) {
  std::set<std::string> related{task.spec.id};
  related.insert(task.spec.depends_on.begin(), task.spec.depends_on.end());
  if (!files.empty()) {
    const std::set<std::string> conflicted(files.begin(), files.end());
    for (const auto& [id, other] : state.tasks) {
      if (id == task.spec.id || !other.branch || !usable_branch(*other.branch)) continue;
      // The files of the branch's newest commit.
      const git::GitResult changed = co_await git::git(
          root, git::arguments("diff-tree", "--no-commit-id", "--name-only", "-r", *other.branch), false);
      for (const std::string& file : output_lines(changed.stdout_text)) {
        if (conflicted.count(file)) {
          related.insert(id);
          // One shared file is enough to relate a task.
          break;
        }
      }
    }
  }
  co_return std::vector<std::string>(related.begin(), related.end());
}

// Prepares before finalizing on purpose: for a committed resolution the preparation replays
// nothing and sets the record back to "ready", the one status finalize_manual_resolution accepts.
Task<void> Orchestrator::Impl::recover_manual_resolutions() {
  for (auto& [id, task] : state.tasks) {
    if (task.status != TaskStatus::needs_manual_resolution) continue;
    const fs::path folder = attempt_dir(id, task.attempts);
    if (!task.merge_conflict) {
      // Without a record the conflict is set up from the task's own branch and worktree, with no
      // files known yet. Finalizing is left to a later resume, after the user has had a chance to
      // work on it.
      if (task.branch && task.worktree) {
        std::vector<std::string> no_files;
        co_await prepare_merge_resolution(task, *task.branch, *task.worktree, folder, std::move(no_files));
      }
      continue;
    }
    if (task.merge_conflict->status == "resolved") continue;
    // A copy, because the preparation overwrites the task's record while these values are still in
    // use.
    const MergeConflictState record = *task.merge_conflict;
    co_await prepare_merge_resolution(task, record.source_branch, record.original_worktree, folder,
                                      record.conflicting_files);
    co_await finalize_manual_resolution(task, folder);
  }
}

// Integrates only a finished resolution. In the other cases it returns with the task's status
// unchanged, so the next resume looks again.
Task<void> Orchestrator::Impl::finalize_manual_resolution(TaskRuntime& task, fs::path attempt_folder) {
  if (!task.merge_conflict || task.merge_conflict->status != "ready") co_return;
  MergeConflictState record = *task.merge_conflict;
  const fs::path resolution_folder = record.resolution_worktree;
  std::error_code error;
  if (!fs::is_directory(resolution_folder, error)) co_return;
  std::optional<git::Checkout> found;
  try {
    found = co_await resolution_checkout(root, resolution_folder, record.resolution_branch);
  } catch (const CoreError& unknown) {
    // Not the repository's worktree any more: nothing of it can be merged.
    log::warning(std::string(unknown.what()) + " The manual resolution there is not integrated.");
    co_return;
  }
  const git::Checkout& resolution = *found;
  // Inspected afresh, since the preparation may just have started a merge; that shows as merging
  // and stops here.
  const WorktreeFacts facts = co_await inspect(resolution, record.source_branch);
  // Unmerged files, a merge not committed, uncommitted edits or a branch
  // without the task's commits: the user is not done.
  if (!facts.unmerged.empty() || facts.merging || facts.dirty || !facts.contains_task_branch) co_return;

  git::GitResult merge;
  {
    // The lock covers only the merge into the integration checkout and is released with this
    // block, before the slower follow-up work.
    async::AsyncMutex::Guard guard = co_await merge_lock.lock();
    merge = co_await git::merge_branch(integration.checkout, record.resolution_branch);
  }
  if (merge.returncode != 0) {
    // The integration branch moved on since the resolution started.
    const git::GitResult updated = co_await merge_without_commit(resolution, record.integration_branch);
    // Joins the files reported by the failed integration with those now unmerged in the resolution
    // worktree: b, a and a give a, b.
    std::vector<std::string> files = merge.conflicting_files;
    std::vector<std::string> still_unmerged = co_await unmerged_files(resolution);
    files.insert(files.end(), still_unmerged.begin(), still_unmerged.end());
    record.conflicting_files = sorted_unique(std::move(files));
    record.related_tasks = co_await related_conflict_tasks(task, record.conflicting_files);
    record.manual_steps = manual_conflict_steps(record);
    // The status is still "ready", so once the user commits the updated merge, the next resume
    // tries the integration again.
    task.merge_conflict = record;
    std::string failure =
        "The integration branch advanced while the manual resolution was open. Resolve the newly reported files in "
        "the same resolution worktree, commit, and resume again. No semantic resolution was attempted.";
    if (updated.returncode == 0) failure += " Git prepared the updated merge; it still requires your commit.";
    task.failure = failure;
    save();
    write_merge_conflict_artifact(attempt_folder, record);
    co_return;
  }

  record.status = "resolved";
  record.resolved_at = utc_now();
  task.merge_conflict = record;
  task.status = TaskStatus::merged;
  task.failure.reset();
  task.failure_type.reset();
  task.failure_reason.reset();
  task.retry_exhausted = false;
  task.ended_at = record.resolved_at;
  // The merged state is saved before any worktree is removed, so an interruption during the
  // cleanup cannot lose the result.
  save();
  write_merge_conflict_artifact(attempt_folder, record);
  emit(JournalEvent::manual_merge_resolution_integrated,
       Json{{"task_id", task.spec.id}, {"resolution_branch", record.resolution_branch}});
  if (!record.original_worktree.empty()) co_await manager.remove(record.original_worktree);
  co_await manager.remove(resolution_folder);
  // A merged task keeps its branch but no worktree.
  task.worktree.reset();
  // A second save, so that the stored state no longer points at a removed worktree.
  save();
}

}  // namespace korvane::runtime
