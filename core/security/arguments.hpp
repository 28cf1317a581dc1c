#pragma once
// What a command of the safe list may be given and stay safe. A safe command
// stops being safe when an argument makes it run another command (find's
// -exec, sed's e, awk's system, rg --pre, git grep -O), write a file (sed -i,
// sort -o, tree -o, uniq's output operand, git --output, find -fprint), set
// the clock (date -s), read outside the worktree (an absolute path, ~, a
// ".." that climbs out, a symbolic link that leads out, a value the shell
// only knows when it runs), hand a build tool or interpreter other code to
// run (programs.hpp), or change a branch other than the task's own
// (branches.hpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/security/shell.hpp"

namespace korvane::security {

struct ArgumentContext {
  // The worktree the command runs in; without it every absolute path counts
  // as outside.
  std::optional<std::filesystem::path> workspace;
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
// workspace, also when a symbolic link on its way leads out.
bool reaches_outside(const shell::Word& word, const std::optional<std::filesystem::path>& workspace);

// Shells and interpreters that run what they read: never a safe stage after a
// pipe.
bool is_interpreter(std::string_view command_name);

}  // namespace korvane::security
