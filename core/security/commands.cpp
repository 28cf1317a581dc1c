#include "core/security/commands.hpp"

#include <algorithm>
#include <set>

#include "core/security/agent_rules.hpp"
#include "core/security/arguments.hpp"
#include "core/security/forms.hpp"
#include "core/security/glob.hpp"
#include "core/security/shell.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::security {

const std::vector<std::string> SAFE_COMMAND_PATTERNS = {
    "pwd", "ls", "ls *", "cat *", "head *", "tail *", "which *", "echo *", "find *", "grep *", "rg *", "wc *",
    "sort *", "uniq *", "diff *", "stat *", "file *", "basename *", "dirname *", "realpath *", "readlink *",
    "tree *", "du *", "df *", "date", "date *", "env", "printenv *", "cut *", "awk *", "sed *", "sed -n *",
    "jq *", "mkdir *", "touch *", "git status", "git status *", "git diff", "git diff *", "git log",
    "git log *", "git show", "git show *", "git rev-parse", "git rev-parse *", "git ls-files",
    "git ls-files *", "git grep *", "git blame *", "git shortlog *", "git describe *", "git remote",
    "git remote -v", "git remote -v *", "git stash list", "git stash list *", "git worktree list",
    "git worktree list *", "git config --get *", "git config --list", "git config --list *", "git add *",
    "git commit *", "git branch", "git branch *", "git checkout", "git checkout *", "git restore",
    "git restore *", "git --version", "git --version *", "node *", "node -e *", "node -v", "node -v *",
    "node --version", "node --version *", "npx *", "npm -v", "npm -v *", "npm --version", "npm --version *",
    "npm list *", "npm ls *", "npm view *", "npm info *", "python", "python *", "python -c *", "python -v",
    "python -v *", "python -V", "python -V *", "python --version", "python --version *", "python3",
    "python3 *", "python3 -c *", "python3 -v", "python3 -v *", "python3 -V", "python3 -V *", "pip list *",
    "pip show *", "pip --version", "pip --version *", "pip3 list *", "pip3 show *", "pip3 --version",
    "pip3 --version *", "python3 --version", "python3 --version *", "pytest *", "python -m pytest *",
    "python3 -m pytest *", "uv run pytest *", "uv run ruff check *", "uv run mypy *", "ruff check *",
    "ruff format --check *", "mypy *", "eslint *", "tsc *", "tsc --noEmit *", "uv --version",
    "uv --version *", "npm test *", "npm run test *", "npm run lint *", "npm run typecheck *",
    "npm run build *", "pnpm test *", "pnpm run test *", "pnpm run lint *", "pnpm run typecheck *",
    "pnpm run build *", "pnpm -v", "pnpm -v *", "pnpm --version", "pnpm --version *", "pnpm list *",
    "pnpm ls *", "yarn test *", "yarn run test *", "yarn run lint *", "yarn run typecheck *",
    "yarn run build *", "yarn -v", "yarn -v *", "yarn --version", "yarn --version *", "yarn list *",
    "bun test *", "bun run test *", "bun run lint *", "bun run typecheck *", "bun run build *", "bun -v",
    "bun -v *", "bun --version", "bun --version *", "cargo test *", "cargo check *", "cargo clippy *",
    "cargo build *", "cargo fmt --check *", "cargo --version", "cargo --version *", "rustc --version",
    "rustc --version *", "go test *", "go build *", "go vet *", "go version", "go version *", "dotnet test *",
    "make test *", "make check *", "make lint *",
};

const std::vector<std::string> BLOCKED_COMMAND_PATTERNS = {
    "sudo *", "doas *", "su *", "shutdown *", "reboot *", "halt *", "poweroff *", "mkfs *", "fdisk *",
    "parted *", "diskutil erase*", "format *", "dd *", "rm -rf /", "rm -rf /*", "rm -rf ~*", "rm -rf $home*",
    "rm -fr /", "rm -fr /*", "rm --recursive --force /", "rm --recursive --force /*",
    "remove-item *-recurse*-force*", "git push --force *", "git push -f *", "curl *|*sh*", "curl *|*bash*",
    "wget *|*sh*", "wget *|*bash*", "powershell *invoke-expression*", "powershell *iex *", "chmod -r 777 /*",
    "chown -r * /*",
};

const std::vector<std::string> COMPOUND_COMMAND_PATTERNS = {
    "*;*", "*&&*", "*||*", "*|*", "*>*", "*<*", "*$(*", "*`*", "*\n*",
};

const std::vector<std::string> SAFE_COMPOUND_PATTERNS = {
    "node * && npm *", "node * && pnpm *", "node * && yarn *", "node * && bun *", "npm * && node *",
    "git status * && git diff *", "git add * && git commit *", "git add * && git status *",
    "which * && * --version*", "which * && * -v*",
};

namespace {

namespace fs = std::filesystem;
using Approved = std::vector<std::string>;

constexpr std::string_view kBlockedReason = "blocked commands cannot be enabled by a worker approval";
constexpr std::string_view kSafeReason = "matched the conservative safe-default command list";
constexpr std::string_view kApprovedReason = "matched an explicit project-local user approval";
constexpr std::string_view kDeniedReason = "no explicit project-local user approval matched";

std::string normalize_for_match(std::string_view text) { return text::lower_ascii(text::collapse_whitespace(text)); }

// ---------------------------------------------------------------- lines the reader cannot read

// For a line the shell reader refuses, the policy still tells blocked from
// approval-required the old way, by text: a quote-aware scan for operators
// (shell::looks_compound), and each blocked pattern also behind any prefix.
const std::vector<std::string>& blocked_anywhere() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const std::string& pattern : BLOCKED_COMMAND_PATTERNS) {
      out.push_back(pattern);
      if (!text::starts_with(pattern, "*")) out.push_back("*" + pattern);
    }
    return out;
  }();
  return patterns;
}

// ---------------------------------------------------------------- approvals

// Approvals are the user's words: matched case-sensitively, white space
// collapsed, "*" and "?" wildcards unless escaped.
bool approval_glob_matches(std::string_view command, std::string_view pattern) {
  if (text::contains(pattern, "\n")) return text::contains(command, "\n");
  const std::string subject = text::collapse_whitespace(command);
  const std::string normalized = text::collapse_whitespace(pattern);
  if (text::ends_with(normalized, " *") && subject == std::string_view(normalized).substr(0, normalized.size() - 2)) {
    return true;
  }
  return glob_match(subject, normalized);
}

// A literal approval names one command line: it matches that line as the
// shell reads it, so blanks and quoting that change nothing do not count,
// and letter case does. What cannot be read matches by its text only.
bool literal_approval_matches(std::string_view command, const shell::Line& line, const std::string& approved) {
  const shell::Line approved_line = shell::read(approved);
  if (line.readable && approved_line.readable) return shell::same_reading(line, approved_line);
  if (line.readable != approved_line.readable) return false;
  return !text::contains(command, "\n") && text::collapse_whitespace(command) == text::collapse_whitespace(approved);
}

// Stream redirections that change nothing a command can reach.
bool harmless(const shell::Redirection& redirection) {
  const bool to_standard = redirection.fd.empty() || redirection.fd == "1" || redirection.fd == "2";
  if (!to_standard || !redirection.target.literal()) return false;
  const std::string& target = redirection.target.value;
  if (redirection.op == ">&") return target == "1" || target == "2";
  const bool output = redirection.op == ">" || redirection.op == ">>" || redirection.op == "&>" ||
                      redirection.op == "&>>";
  return output && target == "/dev/null";
}

bool only_harmless(const std::vector<shell::Redirection>& redirections) {
  return std::all_of(redirections.begin(), redirections.end(), harmless);
}

// A command with its harmless redirections left out, as one line.
shell::Line alone(const shell::Command& command) {
  shell::Line line;
  line.commands = {command};
  std::erase_if(line.commands.front().redirections, harmless);
  line.shape = std::string(1, 'C');
  return line;
}

// One command of a line, approved on its own by a literal approval of
// exactly that command, or by a pattern.
bool command_approved(const shell::Command& command, const Approved& approved) {
  for (const std::string& pattern : approved) {
    if (const auto literal = literal_text(pattern)) {
      const shell::Line approved_line = shell::read(*literal);
      if (!approved_line.readable || approved_line.commands.size() != 1 || !approved_line.joints.empty() ||
          approved_line.substitutions || approved_line.compound_commands) {
        continue;
      }
      if (shell::same_reading(alone(command), alone(approved_line.commands.front()))) return true;
    } else if (approval_glob_matches(command.text, pattern) && only_harmless(command.redirections)) {
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- safe commands

std::string match_text(const std::vector<shell::Word>& words) {
  std::vector<std::string> values;
  for (const shell::Word& word : words) values.push_back(word.value);
  return text::join(values, " ");
}

// The folder a command of the task runs in, when the agent named one.
std::optional<fs::path> folder_of(const CommandContext& task) {
  if (!task.folder || !task.workspace) return std::nullopt;
  return task.folder->is_absolute() ? *task.folder : *task.workspace / *task.folder;
}

// True when the agent ran the command in a folder outside the task's
// worktree (through a link too), or in any folder without a task.
bool runs_outside(const CommandContext& task) {
  if (!task.folder) return false;
  const std::optional<fs::path> folder = folder_of(task);
  if (!folder) return true;
  std::error_code error;
  const fs::path worktree = fs::absolute(*task.workspace, error);
  if (error) return true;
  const std::optional<fs::path> real_worktree = followed(worktree);
  const std::optional<fs::path> real_folder = followed(fs::absolute(*folder, error));
  if (error || !real_worktree || !real_folder) return true;
  const fs::path relative = real_folder->lexically_relative(*real_worktree);
  return relative.empty() || *relative.begin() == "..";
}

class SafeJudge {
 public:
  explicit SafeJudge(const CommandContext& task) : task_(task) {}

  // A command of the safe list whose arguments keep it safe.
  bool safe(const std::vector<shell::Word>& words, int depth = 0) const {
    if (words.empty() || !words[0].literal() || depth > 3) return false;
    if (!first_match(match_text(words), SAFE_COMMAND_PATTERNS)) return false;
    std::optional<Place> place;
    if (task_.workspace) place = Place{*task_.workspace, folder_of(task_).value_or(*task_.workspace)};
    ArgumentContext context{place, task_.branch, [this, depth](const std::vector<shell::Word>& inner) {
                              return safe(inner, depth + 1);
                            }};
    return !unsafe_arguments(words, context).has_value();
  }
  bool safe(const shell::Command& command) const { return command.assignments.empty() && safe(command.words); }

 private:
  const CommandContext& task_;
};

bool pipes_into_interpreter(const shell::Line& line) {
  for (const shell::Pipeline& pipeline : line.pipelines) {
    for (std::size_t s = 1; s < pipeline.stages.size(); ++s) {
      for (const std::size_t index : pipeline.stages[s]) {
        const auto& words = line.commands[index].words;
        if (!words.empty() && is_interpreter(words[0].value)) return true;
      }
    }
  }
  return false;
}

bool flat(const shell::Line& line) {
  return line.readable && !line.substitutions && !line.compound_commands && line.compound_redirections.empty();
}

bool only(const shell::Line& line, std::initializer_list<shell::Joint> allowed) {
  return std::all_of(line.joints.begin(), line.joints.end(), [&](shell::Joint joint) {
    return std::find(allowed.begin(), allowed.end(), joint) != allowed.end();
  });
}

bool pipeline_is_safe(const shell::Line& line, const SafeJudge& judge) {
  if (!flat(line) || line.commands.size() < 2 || !only(line, {shell::Joint::Pipe})) return false;
  if (pipes_into_interpreter(line)) return false;
  return std::all_of(line.commands.begin(), line.commands.end(), [&](const shell::Command& command) {
    return only_harmless(command.redirections) && judge.safe(command);
  });
}

bool compound_is_safe(const shell::Line& line, const SafeJudge& judge, const Approved& approved) {
  if (!flat(line) || line.commands.size() < 2) return false;
  if (!only(line, {shell::Joint::Pipe, shell::Joint::And, shell::Joint::Or, shell::Joint::Semicolon})) return false;
  if (pipes_into_interpreter(line)) return false;
  return std::all_of(line.commands.begin(), line.commands.end(), [&](const shell::Command& command) {
    return command.redirections.empty() && (judge.safe(command) || command_approved(command, approved));
  });
}

// Every command the line runs passes on its own, safe or approved; no file
// is redirected to or from.
bool every_part_passes(const shell::Line& line, const SafeJudge& judge, const Approved& approved) {
  if (!line.readable || line.commands.empty() || !only_harmless(line.compound_redirections)) return false;
  return std::all_of(line.commands.begin(), line.commands.end(), [&](const shell::Command& command) {
    if (!only_harmless(command.redirections)) return false;
    if (command.words.empty()) return command.assignments.empty();
    return judge.safe(command) || command_approved(command, approved);
  });
}

bool simple(const shell::Line& line) {
  return flat(line) && line.commands.size() == 1 && line.joints.empty() && line.commands[0].redirections.empty();
}

bool compound(const shell::Line& line, std::string_view command) {
  if (!line.readable) return shell::looks_compound(command);
  if (line.commands.size() > 1 || !line.joints.empty() || line.substitutions || line.compound_commands) return true;
  return std::any_of(line.commands.begin(), line.commands.end(),
                     [](const shell::Command& c) { return !c.redirections.empty(); });
}

std::optional<std::string> blocked_pattern(const shell::Line& line, std::string_view command) {
  if (!line.readable) return first_match(command, blocked_anywhere());
  const std::vector<std::string> forms = blocked_forms(line);
  for (const std::string& pattern : BLOCKED_COMMAND_PATTERNS) {
    for (const std::string& form : forms) {
      if (matches(form, pattern)) return pattern;
    }
  }
  return std::nullopt;
}

CommandDecision make_decision(std::string command, CommandCategory category, CommandAction action,
                              std::optional<std::string> pattern, bool approval, std::string_view reason) {
  CommandDecision decision;
  decision.timestamp = utc_now();
  decision.command = std::move(command);
  decision.category = category;
  decision.action = action;
  decision.matched_pattern = std::move(pattern);
  decision.explicit_user_approval = approval;
  decision.reason = std::string(reason);
  return decision;
}

// Walks one parsed output line for shell commands.
void walk_for_commands(const Json& value, bool shell, std::vector<ShellCall>& out) {
  if (value.is_array()) {
    for (const Json& item : value) walk_for_commands(item, shell, out);
    return;
  }
  if (!value.is_object()) return;
  if (!shell) {
    for (std::string_view key : {"tool", "tool_name", "toolName", "name"}) {
      const auto name = json::get_string(value, key);
      if (name && (text::lower_ascii(*name) == "bash" || text::lower_ascii(*name) == "shell")) shell = true;
    }
  }
  std::optional<std::string> folder;
  if (shell) {
    for (const auto& [key, member] : value.items()) {
      const std::string folded = text::lower_ascii(key);
      if ((folded == "workdir" || folded == "cwd") && member.is_string() && !member.get<std::string>().empty()) {
        folder = member.get<std::string>();
      }
    }
  }
  for (const auto& [key, member] : value.items()) {
    const std::string folded = text::lower_ascii(key);
    if (shell && (folded == "cmd" || folded == "command") && member.is_string()) {
      // Blanks collapse per line; line breaks stay, because "a<LF>b" runs two
      // commands and must not read as the one command "a b".
      std::vector<std::string> lines;
      for (const std::string& line : text::split(member.get<std::string>(), '\n')) {
        std::string collapsed = text::collapse_whitespace(line);
        if (!collapsed.empty()) lines.push_back(std::move(collapsed));
      }
      if (!lines.empty()) out.push_back({text::join(lines, "\n"), folder});
    } else if (member.is_object() || member.is_array()) {
      walk_for_commands(member, shell, out);
    }
  }
}

}  // namespace

std::string_view to_text(CommandCategory category) {
  switch (category) {
    case CommandCategory::SafeDefault: return "safe_default";
    case CommandCategory::ApprovalRequired: return "approval_required";
    case CommandCategory::Blocked: return "blocked";
  }
  return "approval_required";
}

std::string_view to_text(CommandAction action) { return action == CommandAction::Allow ? "allow" : "deny"; }

Json CommandDecision::to_json() const {
  Json out = Json::object();
  out["timestamp"] = timestamp;
  out["command"] = command;
  out["category"] = std::string(to_text(category));
  out["action"] = std::string(to_text(action));
  out["matched_pattern"] = matched_pattern ? Json(*matched_pattern) : Json(nullptr);
  out["explicit_user_approval"] = explicit_user_approval;
  out["reason"] = reason;
  return out;
}

bool matches(std::string_view command, std::string_view pattern) {
  if (text::contains(pattern, "\n")) return text::contains(command, "\n");
  const std::string subject = normalize_for_match(command);
  const std::string normalized = normalize_for_match(pattern);
  if (text::ends_with(normalized, " *") && subject == std::string_view(normalized).substr(0, normalized.size() - 2)) {
    return true;
  }
  return glob_match(subject, normalized);
}

std::optional<std::string> first_match(std::string_view command, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    if (matches(command, pattern)) return pattern;
  }
  return std::nullopt;
}

bool is_unquoted_compound(std::string_view command) { return compound(shell::read(command), command); }

std::vector<std::string> permission_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    if (text::ends_with(pattern, " *")) {
      std::string bare = pattern.substr(0, pattern.size() - 2);
      if (std::find(out.begin(), out.end(), bare) == out.end()) out.push_back(std::move(bare));
    }
    if (std::find(out.begin(), out.end(), pattern) == out.end()) out.push_back(pattern);
  }
  return out;
}

std::string literal_pattern(std::string_view command) {
  std::string out;
  for (const char c : text::trim(command)) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_glob(std::string_view command) { return literal_pattern(text::collapse_whitespace(command)); }

std::optional<std::string> literal_text(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[' && i + 2 < pattern.size() && pattern[i + 2] == ']' &&
        (pattern[i + 1] == '*' || pattern[i + 1] == '?' || pattern[i + 1] == '[')) {
      out += pattern[i + 1];
      i += 2;
    } else if (c == '*' || c == '?' || c == '[') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

CommandDecision decide_command(std::string_view command, const std::vector<std::string>& approved_commands,
                               const CommandContext& context) {
  std::string normalized = text::collapse_whitespace(command);
  if (normalized.empty()) {
    return make_decision(std::move(normalized), CommandCategory::ApprovalRequired, CommandAction::Deny, std::nullopt,
                         false, kDeniedReason);
  }
  const shell::Line line = shell::read(command);
  if (auto blocked = blocked_pattern(line, command)) {
    return make_decision(std::move(normalized), CommandCategory::Blocked, CommandAction::Deny, std::move(blocked),
                         false, kBlockedReason);
  }
  if (runs_outside(context)) {
    return make_decision(std::move(normalized), CommandCategory::ApprovalRequired, CommandAction::Deny,
                         std::nullopt, false, kDeniedReason);
  }
  const SafeJudge judge(context);
  std::optional<std::string> safe;
  if (simple(line) && judge.safe(line.commands.front())) {
    safe = first_match(command, SAFE_COMMAND_PATTERNS);
    if (!safe) safe = first_match(match_text(line.commands.front().words), SAFE_COMMAND_PATTERNS);
  } else if (pipeline_is_safe(line, judge)) {
    safe = first_match(command, SAFE_COMMAND_PATTERNS).value_or("safe_pipeline");
  } else if (compound_is_safe(line, judge, approved_commands)) {
    safe = first_match(command, SAFE_COMMAND_PATTERNS).value_or("safe_compound");
  }
  if (safe) {
    return make_decision(std::move(normalized), CommandCategory::SafeDefault, CommandAction::Allow, std::move(safe),
                         false, kSafeReason);
  }
  // A literal approval allows the line it names; one with wildcards lets a
  // compound line through only when every command in it passes on its own:
  // "npm install *" must not carry "npm install x; rm -rf src".
  std::optional<bool> parts_pass;
  for (const std::string& pattern : approved_commands) {
    bool allowed = false;
    if (const auto literal = literal_text(pattern)) {
      allowed = literal_approval_matches(command, line, *literal);
    } else if (approval_glob_matches(command, pattern)) {
      if (simple(line)) {
        allowed = true;
      } else {
        if (!parts_pass) parts_pass = every_part_passes(line, judge, approved_commands);
        allowed = *parts_pass;
      }
    }
    if (allowed) {
      return make_decision(std::move(normalized), CommandCategory::ApprovalRequired, CommandAction::Allow, pattern,
                           true, kApprovedReason);
    }
  }
  std::optional<std::string> compound_pattern;
  if (compound(line, command)) compound_pattern = first_match(command, COMPOUND_COMMAND_PATTERNS);
  return make_decision(std::move(normalized), CommandCategory::ApprovalRequired, CommandAction::Deny,
                       std::move(compound_pattern), false, kDeniedReason);
}

Json policy_document(const std::vector<std::string>& approved_commands) {
  Json safe = Json::object();
  safe["effect"] = "allow";
  safe["patterns"] = SAFE_COMMAND_PATTERNS;
  Json approval = Json::object();
  approval["effect"] = "deny_unless_explicitly_approved";
  approval["approved_patterns"] = approved_commands;
  approval["compound_shell_patterns"] = COMPOUND_COMMAND_PATTERNS;
  Json blocked = Json::object();
  blocked["effect"] = "deny_even_when_an_approval_matches";
  blocked["patterns"] = BLOCKED_COMMAND_PATTERNS;

  Json document = Json::object();
  document["policy_version"] = 1;
  document["enforcement"] =
      "OpenCode shell permissions; unknown and approval-required commands are denied in the non-interactive "
      "worker unless explicitly approved";
  document["categories"] = Json::object();
  document["categories"]["safe_default"] = std::move(safe);
  document["categories"]["approval_required"] = std::move(approval);
  document["categories"]["blocked"] = std::move(blocked);
  document["external_directory"] = "deny";
  return document;
}

namespace {

Json permission_config(const std::vector<std::string>& approved_commands, bool v2, const CommandContext& context,
                       std::size_t tools_at_most) {
  const AgentRules agent = agent_rules(approved_commands, context, tools_at_most);
  const std::vector<AgentRule>& rules = agent.shell;
  Json out = Json::object();
  if (v2) {
    Json list = Json::array();
    const auto rule = [&list](std::string_view action, std::string_view resource, std::string_view effect) {
      Json item = Json::object();
      item["action"] = action;
      item["resource"] = resource;
      item["effect"] = effect;
      list.push_back(std::move(item));
    };
    // A pattern seen again decides at its later place only, as in the map
    // below: its earlier place is left out.
    std::set<std::string_view> later;
    std::vector<const AgentRule*> kept;
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
      if (later.insert(it->first).second) kept.push_back(&*it);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) rule("shell", (*it)->first, (*it)->second);
    for (const AgentToolRule& tool : agent.tools) rule(tool.tool, tool.pattern, tool.effect);
    rule("external_directory", "*", "deny");
    out["permissions"] = std::move(list);
  } else {
    // The agent lets the last matching rule win, so a pattern seen again
    // moves to its later place: kept at its first, a later deny of it would
    // stand before the allows that follow and never decide.
    Json bash = Json::object();
    for (const auto& [pattern, effect] : rules) {
      bash.erase(pattern);
      bash[pattern] = effect;
    }
    out["permission"] = Json::object();
    out["permission"]["bash"] = std::move(bash);
    for (const AgentToolRule& tool : agent.tools) {
      Json& tool_rules = out["permission"][tool.tool];
      if (!tool_rules.is_object()) tool_rules = Json::object();
      tool_rules[tool.pattern] = tool.effect;
    }
    out["permission"]["external_directory"] = "deny";
  }
  return out;
}

}  // namespace

Json command_permission_config(const std::vector<std::string>& approved_commands, bool v2,
                               const CommandContext& context) {
  // The configuration travels in one environment variable, which Linux
  // takes up to 128 KiB: when the rules would leave less than 8 KiB of it
  // for the rest, fewer installed tools are named, the last by name first.
  constexpr std::size_t kMostBytes = 120 * 1024;
  constexpr std::size_t kMostBytesPerTool = 96;  // a rule for a name of 32 characters, in the list form
  std::size_t tools = AGENT_TOOLS_AT_MOST;
  Json out = permission_config(approved_commands, v2, context, tools);
  for (std::size_t size = json::spaced(out).size(); size > kMostBytes && tools > 0;
       size = json::spaced(out).size()) {
    tools -= std::min(tools, (size - kMostBytes + kMostBytesPerTool - 1) / kMostBytesPerTool);
    out = permission_config(approved_commands, v2, context, tools);
  }
  return out;
}

std::vector<ShellCall> extract_shell_calls(std::string_view output) {
  std::vector<ShellCall> calls;
  for (const std::string& line : text::split(output, '\n')) {
    const std::string_view trimmed = text::trim_view(line);
    if (trimmed.empty()) continue;
    if (const auto value = json::try_parse(trimmed)) walk_for_commands(*value, false, calls);
  }
  return calls;
}

std::vector<std::string> extract_shell_commands(std::string_view output) {
  std::vector<std::string> commands;
  for (ShellCall& call : extract_shell_calls(output)) commands.push_back(std::move(call.command));
  return commands;
}

}  // namespace korvane::security
