#pragma once
// Committing a task's work, merging task branches into a run's integration
// worktree, and collapsing a finished run into one commit on the project's
// branch. Every commit and merge carries the core's own identity.
//
// The commit and the merge run their git in the checkout's sandbox
// (checkout.hpp), where the filters and merge drivers a task's files name
// may start, with every new object written to the sandbox's private object
// folder: the sandbox never writes the repository. The core then takes the
// new objects into the repository (git checks each one's content against
// its name as it does) and moves the one branch it means to, from the
// commit it started from to the new one, and nothing else. A checkout
// without a sandbox writes the repository directly.

#include <filesystem>
#include <string>

#include "core/git/checkout.hpp"
#include "core/support/errors.hpp"

namespace korvane::git {

// The two refusals of create_squashed_commit: the run cannot be squashed
// onto the project branch as it stands, which the user can act on. Any other
// git failure there is the runner's own error.
class SquashRefusal : public CoreError {
 public:
  using CoreError::CoreError;
};

// Stages everything in the checkout, after `verify_checkout`.
Task<void> stage_all(const Checkout& checkout);
// What is staged, against HEAD, as a patch (no external diff or text
// conversion programs run).
Task<std::string> staged_diff(const Checkout& checkout);

// Stages everything in the checkout and commits it on its branch as
// "korvane: complete <task id>"; with nothing staged no commit is made.
// Returns the branch's commit afterwards. A damaged checkout
// (`verify_checkout`) fails with its sentence before anything is staged;
// git failures raise the runner's error; a branch that moved meanwhile
// fails and is left as it is.
Task<std::string> commit_worker_changes(Checkout checkout, std::string task_id);

// Merges `branch` into the integration checkout with a merge commit (never
// a fast-forward). On failure the result carries git's exit code and
// output and the sorted unmerged files, and the merge has been aborted so
// that the integration worktree is clean again. Callers serialise merges
// into one worktree (the orchestrator's merge lock). A branch name
// starting with "-" is refused with InvalidArgument; a damaged checkout
// fails as for a commit.
Task<GitResult> merge_branch(Checkout integration, std::string branch);

// A new commit whose tree is the tip of `integration_branch` and whose only
// parent is `parent_commit`, made in the user's `project` checkout
// (`project_checkout`) without touching any branch or checkout; returns its
// id, or `parent_commit` itself when the trees are the same. Refuses with SquashRefusal when `parent_commit` is
// not an ancestor of the integration branch (the project branch moved on) or
// when git cannot compare the two.
Task<std::string> create_squashed_commit(Checkout project, std::string integration_branch, std::string parent_commit,
                                         std::string message);

}  // namespace korvane::git
