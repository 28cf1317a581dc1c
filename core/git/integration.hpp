#pragma once
// Committing a task's work, merging task branches into a run's integration
// worktree, and collapsing a finished run into one commit on the project's
// branch. Every commit and merge carries the core's own identity.

#include <filesystem>
#include <string>

#include "core/git/repository.hpp"
#include "core/support/errors.hpp"

namespace korvane::git {

// The two refusals of create_squashed_commit: the run cannot be squashed
// onto the project branch as it stands, which the user can act on. Any other
// git failure there is the runner's own error.
class SquashRefusal : public CoreError {
 public:
  using CoreError::CoreError;
};

// Stages everything in `worktree` and commits it as "korvane: complete
// <task id>"; with nothing staged no commit is made. Returns the full id of
// the worktree's HEAD afterwards. Git failures raise the runner's error.
Task<std::string> commit_worker_changes(std::filesystem::path worktree, std::string task_id);

// Merges `branch` into the integration worktree with a merge commit (never a
// fast-forward). On failure the result carries git's exit code and output
// and the sorted unmerged files, and the merge has been aborted so that the
// integration worktree is clean again. Callers serialise merges into one
// worktree (the orchestrator's merge lock). A branch name starting with "-"
// is refused with InvalidArgument.
Task<GitResult> merge_branch(std::filesystem::path integration, std::string branch);

// A new commit whose tree is the tip of `integration_branch` and whose only
// parent is `parent_commit`, made in `repository` without touching any
// branch or checkout; returns its id, or `parent_commit` itself when the
// trees are the same. Refuses with SquashRefusal when `parent_commit` is
// not an ancestor of the integration branch (the project branch moved on) or
// when git cannot compare the two.
Task<std::string> create_squashed_commit(std::filesystem::path repository, std::string integration_branch,
                                         std::string parent_commit, std::string message);

}  // namespace korvane::git
