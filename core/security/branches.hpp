#pragma once
// The git commands of the safe list that could lose the user's work: a
// task's worktree shares the repository's branches, so `git branch -D
// feature` run there deletes the user's branch, and `git checkout feature`
// moves the worktree onto it, where the task's commits would land.
//
// Safe: listing branches (-a, -r, -v, --list, --contains...), creating one,
// checking out the task's own branch, restoring files (`git checkout --
// file`, `git checkout <commit> -- file`, `git checkout ./file`, two or
// more operands). Not safe: every option that deletes, renames, copies,
// moves or re-points a branch, creating or resetting one by checkout,
// detaching, and a single operand that may name another branch (without a
// task branch, any). `git remote -v` with a subcommand changes the remotes.

#include <optional>
#include <string>
#include <vector>

#include "core/security/arguments.hpp"
#include "core/security/shell.hpp"

namespace korvane::security {

// Why `words` ("git", the subcommand, its arguments) may change a branch
// other than `context.branch` or the repository's remotes, or nullopt.
std::optional<std::string> branch_hazard(const std::vector<shell::Word>& words, const ArgumentContext& context);

}  // namespace korvane::security
