#pragma once
// A worktree the core works in, named by its own git folders. Every git
// command the core runs there names them (GIT_DIR, GIT_COMMON_DIR and
// GIT_WORK_TREE), found from the repository's own records and never from
// what the worktree holds, so git never looks for a repository from the
// folder's contents: a worktree whose .git file was deleted or replaced is
// a damaged worktree, not a checkout of the repository around it. Before
// the core stages or commits there it checks that the worktree is still
// whole and on its branch (`verify_checkout`).
//
// A checkout with a sandbox runs its git inside it (sandbox::Role::git):
// filters and merge drivers start there, so what they run of a task's
// files is confined with the task.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/git/repository.hpp"

namespace korvane::sandbox {
class TaskSandbox;
}

namespace korvane::git {

struct Checkout {
  std::filesystem::path work_tree;
  std::filesystem::path git_folder;               // <common>/worktrees/<name>
  std::filesystem::path common_folder;            // the repository's shared git folder
  std::string branch;                             // what it must have checked out
  const sandbox::TaskSandbox* sandbox = nullptr;  // none: git runs directly
};

// Variables on top of the checkout's own for one command.
using GitVariables = std::vector<std::pair<std::string, std::string>>;

// The checkout of `work_tree` in the repository whose shared git folder is
// `common_folder`, from the repository's worktree records. CoreError when
// the repository records no worktree there.
Checkout find_checkout(const std::filesystem::path& common_folder, const std::filesystem::path& work_tree,
                       std::string branch, const sandbox::TaskSandbox* sandbox = nullptr);

// The user's own checkout of the project at `root`, for the squash of the
// run whose integration branch is `integration_branch`: its top folder and
// git folders as git finds them from `root`, once, and named to every git
// the squash runs after. Fails with one sentence when `root` leads to no
// repository, or to one that does not hold the run's branch (its own .git
// gone, git found a repository around it).
Task<Checkout> project_checkout(std::filesystem::path root, std::string integration_branch);

// A worktree's checkout with the sandbox its processes run in (the agent,
// the validator, the core's git). Move-only; the checkout's sandbox
// pointer stays valid as the pair moves.
struct ConfinedCheckout {
  std::unique_ptr<sandbox::TaskSandbox> sandbox;
  Checkout checkout;
};

// The checkout of `work_tree` (on `branch`) of the repository at
// `repository` and a sandbox for it, confined unless `unconfined`; the
// sandbox's agent is `agent_executable`. Fails with the sandbox's sentence
// when confinement cannot be set up (sandbox.hpp), or as `find_checkout`.
Task<ConfinedCheckout> confine_checkout(std::filesystem::path repository, std::filesystem::path work_tree,
                                        std::string branch, bool unconfined,
                                        std::filesystem::path agent_executable = {});

// Fails with a CoreError sentence naming what is wrong unless the worktree
// still has its .git file naming its git folder, that folder names it
// back, and HEAD is its branch.
void verify_checkout(const Checkout& checkout);

// git with `args` in the checkout, as `git` runs it in a folder.
Task<GitResult> git_in(const Checkout& checkout, std::vector<std::string> args, bool check = true,
                       GitVariables variables = {});

// git with `args` on the checkout's repository itself (GIT_DIR is the
// shared folder, no work tree), outside any sandbox. It runs in the
// checkout's folder all the same, where the run's record of the processes
// it started (runtime/leftovers.hpp) looks for them.
Task<GitResult> git_on_repository(const Checkout& checkout, std::vector<std::string> args, bool check = true);

}  // namespace korvane::git
