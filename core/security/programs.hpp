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
#include <utility>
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

// The language of inline code: python -c, or node -e and the like.
enum class CodeLanguage { Python, JavaScript };

// The words that make inline code unsafe, spelled as the language spells
// them ("fromCharCode"); the core matches them in any case: calls that run
// commands, load code or open connections, names of places outside the
// worktree ("home", "environ", "parent"...), and the calls that make a name
// or a path out of pieces the other checks cannot see (chr, fromCharCode,
// join, getattr, b64decode...). Besides them, inline code is unsafe when it
// names a parent folder (".."), the home folder ("~") or an absolute path,
// when it writes characters as escapes (\x41; in JavaScript any letter
// after a backslash, which stands for itself), and when it joins string
// pieces: a quote beside "+" (and in Python "%", or another quote: 'ex'
// 'ec'), with any blanks between, JavaScript's "${", a path joined after
// "}" or with "/" before a quote. It is read as text, so some harmless code
// is caught too.
const std::vector<std::string>& inline_code_words(CodeLanguage language);

// Two words that make inline code unsafe together: a path read from the
// input and opened.
const std::pair<std::string, std::string>& inline_code_pair(CodeLanguage language);

// The joins of string pieces as text with no blank or one between
// ("'+", "' +", "' '"), and "${", "}/", "/'".
const std::vector<std::string>& inline_code_joins(CodeLanguage language);

}  // namespace korvane::security
