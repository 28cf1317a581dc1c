#pragma once
// How the argument checks read a command's words: options the GNU way,
// and the pieces of a word that name a path. Shared by the checks of the
// safe commands (arguments.hpp), of the programs that run other code
// (programs.hpp) and of git's branch commands (branches.hpp).

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/security/arguments.hpp"
#include "core/security/shell.hpp"

namespace korvane::security {

// Why the arguments are not safe, or nullopt.
using Reason = std::optional<std::string>;

// A word as it would stand in a command: a path, an option value, a script.
shell::Word literal_word(std::string value);

struct Options {
  std::string_view short_with_value;  // letters whose option takes a value
  std::set<std::string_view> long_with_value;
};

struct Option {
  std::string name;  // "-x" or "--name"
  std::optional<shell::Word> value;
};

struct Arguments {
  std::vector<Option> options;
  std::vector<shell::Word> operands;
  bool after_double_dash = false;  // some operands came after "--"
  std::size_t first_after_dash = 0;

  bool has(std::string_view name) const;
  const Option* find(std::string_view name) const;
};

// True when `option` as written ("--name" or "--name=value") is the long
// option `full` or an abbreviation of it that getopt and git take: a prefix
// of at least `shortest` characters, the dashes counted. Where a shorter
// prefix is ambiguous the tool refuses it, so `shortest` is the first
// unambiguous one.
bool abbreviates(std::string_view option, std::string_view full, std::size_t shortest);

// Reads options anywhere among the operands, clusters of short letters,
// "--name=value", and "--" ending them.
Arguments read_arguments(const std::vector<shell::Word>& words, std::size_t from, const Options& table);

// The first word from `from` on whose value is known only when it runs, as
// a reason.
Reason unknown_words(const std::vector<shell::Word>& words, std::size_t from);

// Why some piece of the text `value` may name a path outside the worktree:
// the text itself, each part after "=", ",", ":" or ";", and the value
// attached to a short option ("-o/tmp/x"). For the arguments of programs
// that take any option ("SHELL=/tmp/x", "-exec=/tmp/x", "--out=a,../b").
Reason outside_in_value(const std::string& value, const std::optional<Place>& workspace);

// The same for every word from `from` on.
Reason outside_in_words(const std::vector<shell::Word>& words, std::size_t from,
                        const std::optional<Place>& workspace);

}  // namespace korvane::security
