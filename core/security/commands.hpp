#pragma once
// The command-security policy for coding agents: which shell commands run
// without asking (safe defaults), which need an explicit approval of the user,
// and which no approval can enable (blocked).
//
// The policy is applied twice: the agent enforces the permission rules that
// `command_permission_config` generates (agent_rules.hpp), and the core
// decides every command again with `decide_command`, for the audit record and
// for the question whether the user is asked to approve a refused command.
//
// The core reads a command line as bash does (shell.hpp): a safe command is
// safe only with arguments that keep it so (arguments.hpp), a blocked
// pattern matches at the start of any command the line runs, after wrappers
// and equivalent forms are normalised (forms.hpp), and what the reader cannot
// read is never allowed because of what it read. Approvals are the user's
// words: matched case-sensitively, a literal one (as `literal_pattern`
// writes it) allowing exactly the line it names.
//
// `approved_commands` is always the list as it stands at the call: the run's
// live list grows while the run goes on (see approvals.hpp).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::security {

// The four tables, in their fixed order: the order decides which pattern a
// decision reports.
extern const std::vector<std::string> SAFE_COMMAND_PATTERNS;      // 179
extern const std::vector<std::string> BLOCKED_COMMAND_PATTERNS;   // 32, lower case, matched at a command's start
extern const std::vector<std::string> COMPOUND_COMMAND_PATTERNS;  // 9
extern const std::vector<std::string> SAFE_COMPOUND_PATTERNS;     // 10

enum class CommandCategory { SafeDefault, ApprovalRequired, Blocked };
enum class CommandAction { Allow, Deny };

// "safe_default", "approval_required", "blocked"; "allow", "deny".
std::string_view to_text(CommandCategory category);
std::string_view to_text(CommandAction action);

struct CommandDecision {
  std::string timestamp;
  std::string command;  // white space collapsed and trimmed, case kept
  CommandCategory category = CommandCategory::ApprovalRequired;
  CommandAction action = CommandAction::Deny;
  std::optional<std::string> matched_pattern;
  bool explicit_user_approval = false;
  std::string reason;

  // The seven keys in this order; a line of command-security-decisions.jsonl.
  Json to_json() const;
};

// What a decision knows of the task a command runs for. A caller without a
// task (the approval broker) leaves it empty: then every absolute path counts
// as outside the worktree, npx is never known to run an installed tool, and
// every form that could change a branch counts as changing another one.
struct CommandContext {
  std::optional<std::filesystem::path> workspace;  // the task's worktree
  std::optional<std::string> branch;               // checked out in it: the task's own
  // The folder the agent said to run the command in (its `workdir`),
  // absolute or from the worktree; none: the worktree itself. A command
  // that runs outside the worktree is never allowed, approved or not.
  std::optional<std::filesystem::path> folder = std::nullopt;
};

// Decides one command line as bash reads it. Never fails: an empty command
// is approval-required and denied with no pattern.
CommandDecision decide_command(std::string_view command, const std::vector<std::string>& approved_commands,
                               const CommandContext& context = {});

// The policy as recorded in a run's manifest and in each attempt folder. The
// orchestrator reads categories.approval_required.approved_patterns back when
// it takes up a run, so that key path is part of the format.
Json policy_document(const std::vector<std::string>& approved_commands);

// The permission part of the agent configuration: the map form
// {"permission": {"bash": {...}, "external_directory": "deny"}} when `v2` is
// false, the rule-list form {"permissions": [...]} when true. The rules are
// those of agent_rules.hpp, for the task of `context`; its file tools' rules
// (a map per tool, or rules with the tool's name as the action) stand
// between the shell rules and the external-directory rule. A pattern the
// rules repeat stands once, at its later place. When the whole would leave
// less than 8 KiB of the 128 KiB one environment variable holds, fewer of
// the installed tools are named.
Json command_permission_config(const std::vector<std::string>& approved_commands, bool v2,
                               const CommandContext& context = {});

// The shell commands in the agent's JSON output lines, in order of
// appearance, repeats included. Blanks and tabs are collapsed; a line break
// inside a command is kept, so that the decision still sees two commands.
std::vector<std::string> extract_shell_commands(std::string_view output);

// The same, each with the folder the agent named beside it ("workdir" or
// "cwd" in the same object), as written.
struct ShellCall {
  std::string command;
  std::optional<std::string> folder;
};
std::vector<ShellCall> extract_shell_calls(std::string_view output);

// The approved pattern that names exactly `command` (trimmed, nothing
// else changed): every glob character is escaped, so approving a command that
// contains "*" never approves what that "*" would match.
std::string literal_pattern(std::string_view command);
// The same for the command with its white space collapsed.
std::string escape_glob(std::string_view command);
// The command line an approved pattern names exactly, or nullopt for a
// pattern with wildcards.
std::optional<std::string> literal_text(std::string_view pattern);

// ---- the parts of the policy, exposed for tests and the agent configuration

// Case-insensitive glob match after white space is collapsed; a pattern
// ending in " *" also matches its zero-argument form; a pattern holding a line
// feed matches any command that holds one. The matching of the four tables.
bool matches(std::string_view command, std::string_view pattern);
// The first pattern in list order that matches.
std::optional<std::string> first_match(std::string_view command, const std::vector<std::string>& patterns);

// True when the shell would run more than one command, redirect, or
// substitute.
bool is_unquoted_compound(std::string_view command);

// Each pattern ending in " *" preceded by its zero-argument form; duplicates
// (by exact text) dropped keeping the first.
std::vector<std::string> permission_patterns(const std::vector<std::string>& patterns);

}  // namespace korvane::security
