#pragma once
// How bash reads one command line, as far as the command policy decides on
// it: the simple commands it runs (also those inside substitutions, groups,
// subshells and loops), their words after brace expansion and quote removal
// (braces.hpp), their redirections and how they are joined.
//
// A line that holds a construct this reader does not know (case, functions,
// arithmetic commands, [[ ]], extended globs, unterminated quotes, a brace
// expansion it does not follow exactly, ...) is reported unreadable: the
// policy then allows nothing because of what it read. The reader never runs
// anything and expands only braces, which need no file and no variable.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::security::shell {

struct Word {
  std::string source;       // as written
  std::string value;        // quotes removed; expansions kept as written
  bool quoted = false;      // any quote or escape, so never a reserved word
  bool expands = false;     // a parameter, command or arithmetic expansion
  bool globs = false;       // an unquoted *, ? or [; braces when they stay one word (a target)
  bool tilde = false;       // an unquoted ~ that the shell replaces
  bool substitutes = false; // runs commands: $(...), `...`, <(...), >(...)

  // The value is exactly the argument the command receives.
  bool literal() const { return !expands && !globs && !tilde; }
};

struct Redirection {
  std::string fd;  // "" for the operator's default, else the digits or {name}
  std::string op;  // "<", ">", ">>", ">|", "<>", "<&", ">&", "&>", "&>>", "<<", "<<-", "<<<"
  Word target;     // the file, descriptor, here-string or here-document delimiter
  std::string body;  // a here-document's text
};

struct Command {
  std::vector<Word> assignments;  // NAME=value before the command name
  std::vector<Word> words;        // the command name and its arguments
  std::vector<Redirection> redirections;
  // The command's own text as the coding agent checks it: from its first
  // token to its last, trailing redirections and here-documents included.
  std::string text;
  bool top_level = true;  // not inside a substitution, group, subshell or loop
};

// One pipeline: each stage holds the commands it runs (a simple command is
// one, a group or loop as a stage holds all of its own).
struct Pipeline {
  std::vector<std::vector<std::size_t>> stages;
  bool top_level = true;
};

enum class Joint { Pipe, And, Or, Semicolon, Background, LineFeed };

struct Line {
  bool readable = true;
  std::string problem;  // why not, for the record

  std::vector<Command> commands;        // every simple command, in reading order
  std::vector<Pipeline> pipelines;      // at every level
  std::vector<Joint> joints;            // every operator, at every level
  std::vector<Redirection> compound_redirections;  // on groups, subshells, loops
  bool substitutions = false;           // anything that runs commands inside words
  bool compound_commands = false;       // ( ), { }, if, for, while, until
  // Whether each command's `text` is surely the agent's: here-documents that
  // are not the end of their line and backquotes with escapes make it unsure.
  bool texts_certain = true;
  // The structure as read (groups, loops, operators, commands in order), so
  // that two readings can be compared.
  std::string shape;

  bool has(Joint joint) const;
};

// Reads `line` as bash would read it as a script.
Line read(std::string_view line);

// For a line `read` refuses: whether its text holds an operator outside
// quotes (";", "|", "&&", a "&" before more text, a line feed, "<", ">", a
// backquote or "$(" anywhere), by a plain quote-aware scan.
bool looks_compound(std::string_view line);

// The same reading, compared as the shell runs it: commands, their words'
// values, operators and redirections. Comments, blanks and quoting styles
// that change nothing do not count; letter case does.
bool same_reading(const Line& a, const Line& b);

}  // namespace korvane::security::shell
