#pragma once
// The safe commands that run code: the project's build and test entry points
// (make, go, cargo, the package managers' test and build scripts, pytest,
// mypy, the linters), the interpreters (python, node) and the package runner
// npx. Running the project's own code with them is what they are for and
// stays safe; they stop being safe when an argument
// - hands them another program or code to run: make's --eval and a
//   variable that names a program (CC, SHELL, MAKE...), go's -exec,
//   -toolexec and -vettool, cargo's --config of a wrapper or runner, npm's
//   --script-shell;
// - downloads and runs code: npx of a package the worktree has not
//   installed (or with --yes or --package), python -m pip install, mypy
//   --install-types;
// - runs a script outside the worktree, or inline code that names a path
//   outside it or starts another program;
// - names a path outside the worktree in any form: an operand, an option's
//   value after "=", a short option's attached value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/security/arguments.hpp"
#include "core/security/shell.hpp"

namespace korvane::security {

// True for the commands judged here.
bool runs_programs(std::string_view command_name);

// Why `words` (a command name first) are not safe arguments for it, or
// nullopt.
std::optional<std::string> unsafe_program_arguments(const std::vector<shell::Word>& words,
                                                    const ArgumentContext& context);

// The words that make inline code (python -c, node -e) unsafe, lower case:
// calls that run commands, load code or open connections, and names of
// places outside the worktree ("home", "environ", "parent"...). Besides
// them, inline code is unsafe when it names a parent folder (".."), the home
// folder ("~") or an absolute path. It is read as text, so some harmless
// code is caught too.
const std::vector<std::string>& inline_code_words();

}  // namespace korvane::security
