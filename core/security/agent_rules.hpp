#pragma once
// The coding agent's side of the command policy: the shell rules the core
// writes into its configuration, and what the agent then does with a command.
//
// The agent (opencode 1.19.5) checks every simple command of a line on its
// own, a pipeline's stages one by one: the command's text as written,
// trailing redirections and here-documents included, trimmed. Each rule is
// a whole-text pattern where "*" is any text and "?" one character; "[" is
// a plain character, a backslash counts as "/", and a pattern ending in
// " *" also matches the text without it. The last rule that matches wins.
// It also refuses paths outside its folder for cat, cp, mv, rm and the
// like, and checks nothing for "cd". Assignments, declarations (export,
// declare, local, readonly, typeset), unset and tests ("[", "[[", "((")
// are no commands to it: it checks no rule for them.
//
// Patterns cannot say "this command but not with that option", so the
// agent's rules refuse more than the core's decision: after the safe list
// come the task's rules (git checkout and npx denied, then allowed again for
// restoring files, the task's own branch and the tools installed in the
// worktree's node_modules/.bin; commands that name a link out of the
// worktree, or follow links, denied), then hazard patterns that deny the
// safe commands carrying an argument that runs, writes, reaches outside
// (brace expansions and globs that may match ".." included), names a file
// in an option ("-f", "--file="), hands a tool another program or code,
// downloads code or changes another branch, and some harmless commands
// with them. A refusal of those can be approved like any other. After the
// approvals come the rules that no approval lifts (agent_after_approvals):
// what a pattern cannot read as bash does, and for what is approved the
// forms in which it would do what the core blocks or did not approve.
//
// What no rule can tell the agent, and only the core's decision sees: a
// glob that reaches a link out ("cat */x"), a "cd" (the agent checks no
// rule for it, only a literal path it names: "cd $HOME", "cd", "cd link"
// pass), the bash tool's `workdir` through a link (one outside the worktree
// is refused by the external-directory rule), a link made while the agent
// runs; the statements it takes for no command ("PATH=/x; make test",
// "export PATH=/x", "declare -i y='a[$(touch x)]'", which runs touch);
// quoting or escapes that split a name ("li''nk", "ex\ec"), and in node's
// code JavaScript's escapes ('\d' is "d"), which read as "/" to it; string
// pieces joined across two blanks or more in Python's code ("'ex'  'ec'");
// a quoted file outside after sed's or awk's unquoted script ("sed -n 1p
// '/etc/passwd'"; their scripts start with "/" too often to refuse a quoted
// "/"); and what an earlier approved command set up for a later one (an
// alias or a remote's mirror setting in git's configuration).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/security/commands.hpp"
#include "core/security/programs.hpp"

namespace korvane::security {

// Denied after the safe list and the task's rules.
const std::vector<std::string>& agent_hazard_patterns();

// What the rules look for in inline code (python -c, node -e): fewer signs
// than the core's words, each a part of some of them as the language spells
// them ("dir" for dirname, chdir, listdir; "HOME" for the variable), so
// that the code the core refuses they refuse too.
const std::vector<std::string>& agent_code_signs(CodeLanguage language);


// The agent's shell rules in their order: pattern and "allow" or "deny".
using AgentRule = std::pair<std::string, std::string_view>;
std::vector<AgentRule> agent_shell_rules(const std::vector<std::string>& approved_commands,
                                         const CommandContext& context = {});

// The rules after the approvals, so that no approval lets these run: forms
// no pattern reads as bash does ($'\x..' escapes, a tab between words);
// and, for what approvals let run, redirections but to /dev/null or the
// other stream, a forced push and the deleting forms the agent cannot
// check in every way a pattern can say them, shells and interpreters that
// read their program from a pipe, and for each approved command that runs
// another one (a shell, an interpreter, env, find...) the blocked commands
// anywhere in it.
std::vector<AgentRule> agent_after_approvals(const std::vector<std::string>& approved_commands);

// The rules of the agent's file tools ("read", "edit" for edit and write,
// "glob", "grep", "list") in one task's worktree. The agent takes a path
// through a symbolic link of the worktree as inside it, so each link that
// leads out is denied by its path (the agent matches the path from the
// worktree, normalised, "*" any text); the searching tools' rules see only
// their pattern, never the folder they search, so they are denied while a
// link leads out to a folder. Nothing without a worktree.
struct AgentToolRule {
  std::string tool;
  std::string pattern;
  std::string_view effect;
};

// Both, from one look at the worktree.
struct AgentRules {
  std::vector<AgentRule> shell;
  std::vector<AgentToolRule> tools;
};
// The installed tools that npx is allowed to run, at most: the first by
// name. The whole configuration travels in one environment variable.
inline constexpr std::size_t AGENT_TOOLS_AT_MOST = 200;
AgentRules agent_rules(const std::vector<std::string>& approved_commands, const CommandContext& context = {},
                       std::size_t installed_tools_at_most = AGENT_TOOLS_AT_MOST);

// How one approved pattern reaches the agent.
struct AgentApproval {
  std::vector<std::string> patterns;  // the allow rules it adds
  bool said = true;   // the agent then lets the approved command line run
  bool exact = true;  // ... and nothing else
  // For the user, when not exact or not said: what the agent will allow.
  std::string scope;
};
// An approved command line (escaped as `literal_pattern` writes it) gives
// one rule per command, each its exact text; a pattern written with
// wildcards is given as it stands.
AgentApproval agent_approval(const std::string& approved_pattern);

enum class AgentVerdict { Allowed, Refused, Unsure };
// What the agent would do with `command` under `rules`, in `worktree` when
// known. Unsure when the reading of the line is not certain or a path it
// checks may lie outside.
AgentVerdict agent_verdict(std::string_view command, const std::vector<AgentRule>& rules,
                           const std::optional<std::filesystem::path>& worktree = std::nullopt);

// The commands of a line as the agent checks them, or nullopt when that
// reading is not certain.
std::optional<std::vector<std::string>> agent_commands(std::string_view line);

// The agent's matching of one command text against one rule pattern.
bool agent_matches(std::string_view text, std::string_view pattern);

}  // namespace korvane::security
