#pragma once
// What a command of the safe list may be given and stay safe. A safe command
// stops being safe when an argument makes it run another command (find's
// -exec, sed's e, awk's system, rg --pre, git grep -O), write a file (sed -i,
// sort -o, tree -o, uniq's output operand, git --output, find -fprint), set
// the clock (date -s), read outside the worktree (an absolute path, ~, a
// ".." that climbs out, a symbolic link that leads out, a value the shell
// only knows when it runs), hand a build tool or interpreter other code to
// run (programs.hpp), or change a branch other than the task's own
// (branches.hpp). Paths are taken from the folder the command runs in, and
// a glob is taken with what it matches there.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/security/shell.hpp"

namespace korvane::security {

// Where a command runs: the task's worktree, and the folder inside it that
// relative paths start from (the worktree itself unless the agent named
// another).
struct Place {
  std::filesystem::path worktree;
  std::filesystem::path folder;
};

struct ArgumentContext {
  // Where the command runs; without it every absolute path counts as
  // outside.
  std::optional<Place> workspace;
  // The task's own branch, checked out in the worktree; without it every
  // form that could change branches counts as changing another one.
  std::optional<std::string> branch;
  // Judges a command that another one would run (find -exec): true when it
  // is safe on its own.
  std::function<bool(const std::vector<shell::Word>&)> safe_command;
};

// Why `words` (a command name first) are not safe arguments for that
// command, or nullopt when they are. Commands this table does not know pass:
// matching the safe list is the caller's part.
std::optional<std::string> unsafe_arguments(const std::vector<shell::Word>& words, const ArgumentContext& context);

// True when a word used as a path may lead outside the worktree; with a
// workspace, also when a symbolic link on its way, or on the way of what a
// glob matches, leads out.
bool reaches_outside(const shell::Word& word, const std::optional<Place>& workspace);

// Where `path` (absolute) leads once every symbolic link on its way is
// followed, dangling ones included (writing through one creates its
// target); nullopt for a loop of links.
std::optional<std::filesystem::path> followed(const std::filesystem::path& path);

// The symbolic links under `folder` that lead outside `worktree` (the
// repository's own .git folders left out), relative to `folder`, in the
// order of a walk that takes shallower entries first. The walk stops at
// `limit` links or after a bounded number of entries; `complete` tells
// whether it saw everything.
struct LinksOut {
  std::vector<std::filesystem::path> links;
  bool to_folders = false;  // one of them leads to a folder (or could not be told)
  bool complete = true;
};
LinksOut links_out(const std::filesystem::path& folder, const std::filesystem::path& worktree, std::size_t limit);

// Shells and interpreters that run what they read: never a safe stage after a
// pipe.
bool is_interpreter(std::string_view command_name);

}  // namespace korvane::security
