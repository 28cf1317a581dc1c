#include "core/security/commands.hpp"

#include <algorithm>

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

constexpr std::string_view kBlockedReason = "blocked commands cannot be enabled by a worker approval";
constexpr std::string_view kSafeReason = "matched the conservative safe-default command list";
constexpr std::string_view kApprovedReason = "matched an explicit project-local user approval";
constexpr std::string_view kDeniedReason = "no explicit project-local user approval matched";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// ---------------------------------------------------------------- globbing

// Code points, so that "?" and a class take one character, not one byte; an
// invalid byte stands for itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += length;
  }
  return out;
}

struct GlobToken {
  enum Kind { Star, Any, Class, Literal } kind = Literal;
  char32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  bool accepts(char32_t c) const {
    if (kind == Any) return true;
    if (kind == Literal) return c == literal;
    const bool inside = std::any_of(ranges.begin(), ranges.end(),
                                    [c](const auto& range) { return range.first <= c && c <= range.second; });
    return inside != negated;
  }
};

// "*" any run, "?" one character, "[...]" a class ("[!...]" its complement,
// "]" first is a member, "a-z" a range); a "[" without its "]" is literal.
std::vector<GlobToken> compile_glob(const std::u32string& pattern) {
  std::vector<GlobToken> tokens;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    GlobToken token;
    if (c == U'*') {
      if (tokens.empty() || tokens.back().kind != GlobToken::Star) {
        tokens.emplace_back().kind = GlobToken::Star;
      }
      continue;
    }
    if (c == U'?') {
      token.kind = GlobToken::Any;
    } else if (c == U'[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == U'!') ++j;
      if (j < pattern.size() && pattern[j] == U']') ++j;
      while (j < pattern.size() && pattern[j] != U']') ++j;
      if (j >= pattern.size()) {
        token.literal = c;
      } else {
        token.kind = GlobToken::Class;
        std::size_t k = i + 1;
        if (pattern[k] == U'!') {
          token.negated = true;
          ++k;
        }
        while (k < j) {
          if (k + 2 < j && pattern[k + 1] == U'-') {
            token.ranges.emplace_back(pattern[k], pattern[k + 2]);
            k += 3;
          } else {
            token.ranges.emplace_back(pattern[k], pattern[k]);
            ++k;
          }
        }
        i = j;
      }
    } else {
      token.literal = c;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

bool glob_match(std::string_view text, std::string_view pattern) {
  const std::u32string subject = code_points(text);
  const std::vector<GlobToken> tokens = compile_glob(code_points(pattern));
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < subject.size()) {
    if (p < tokens.size() && tokens[p].kind != GlobToken::Star && tokens[p].accepts(subject[t])) {
      ++p;
      ++t;
    } else if (p < tokens.size() && tokens[p].kind == GlobToken::Star) {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == GlobToken::Star) ++p;
  return p == tokens.size();
}

std::string normalize_for_match(std::string_view text) { return text::lower_ascii(text::collapse_whitespace(text)); }

// True when the pattern holds no glob character except the escapes that
// `escape_glob` writes: it then matches one command text and nothing else.
bool is_literal_pattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '[' && i + 2 < pattern.size() && pattern[i + 2] == ']' &&
        (pattern[i + 1] == '*' || pattern[i + 1] == '?' || pattern[i + 1] == '[')) {
      i += 2;
    } else if (c == '*' || c == '?' || c == '[') {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- shell text

// Walks a command as the shell reads quotes: a backslash escapes the next
// character outside single quotes; inside single quotes nothing is special
// but the closing quote. `next` yields each character that is shell syntax
// rather than quoted text, and whether it stands inside double quotes.
class ShellScan {
 public:
  explicit ShellScan(std::string_view text) : text_(text) {}

  std::optional<std::size_t> next() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (single_) {
        if (c == '\'') single_ = false;
        ++i_;
      } else if (c == '\\') {
        i_ += 2;
      } else if (c == '\'' && !double_) {
        single_ = true;
        ++i_;
      } else if (c == '"') {
        double_ = !double_;
        ++i_;
      } else {
        return i_++;
      }
    }
    return std::nullopt;
  }
  bool in_double_quotes() const { return double_; }
  void skip(std::size_t count) { i_ += count; }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
  bool single_ = false;
  bool double_ = false;
};

char at(std::string_view text, std::size_t i) { return i < text.size() ? text[i] : '\0'; }

// A single "&" that only sends the whole command to the background (nothing
// but white space after it) runs no second command.
bool ends_command_line(std::string_view text, std::size_t ampersand) {
  return text::is_blank(text.substr(ampersand + 1));
}

struct Separators {
  bool pipe = false;        // "|" (so "||" too, leaving an empty piece)
  bool and_and = false;     // "&&"
  bool semicolon = false;   // ";"
  bool ampersand = false;   // a single "&" that is not part of a redirection
  bool line_feed = false;
};

// Splits at the separators that stand outside quotes; pieces are trimmed and
// empty ones kept. Splitting by quotes matters: a "|" inside quotes must not
// make a quoted word look like the start of a safe command.
std::vector<std::string> split_unquoted(std::string_view command, Separators separators) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  const auto cut = [&](std::size_t at_index, std::size_t width) {
    pieces.push_back(text::trim(command.substr(start, at_index - start)));
    start = at_index + width;
  };
  ShellScan scan(command);
  while (const auto found = scan.next()) {
    const std::size_t i = *found;
    if (scan.in_double_quotes()) continue;
    const char c = command[i];
    if (c == '|' && separators.pipe) {
      cut(i, 1);
    } else if (c == ';' && separators.semicolon) {
      cut(i, 1);
    } else if (c == '\n' && separators.line_feed) {
      cut(i, 1);
    } else if (c == '&' && at(command, i + 1) == '&') {
      if (separators.and_and) cut(i, 2);
      scan.skip(1);
    } else if (c == '&' && separators.ampersand) {
      const bool redirection = (i > 0 && (command[i - 1] == '>' || command[i - 1] == '<')) || at(command, i + 1) == '>';
      if (!redirection) cut(i, 1);
    }
  }
  pieces.push_back(text::trim(command.substr(std::min(start, command.size()))));
  return pieces;
}

// A part of a pipeline or chain with the harmless stream redirections removed.
std::string clean_part(std::string part) {
  for (std::string_view noise : {"2>&1", "1>&2", "2>/dev/null", ">/dev/null"}) {
    for (std::size_t at_index; (at_index = part.find(noise)) != std::string::npos;) part.erase(at_index, noise.size());
  }
  return text::collapse_whitespace(part);
}

// One part of a compound command passes when it would be allowed as a plain
// command: not itself compound, not blocked, and safe (or approved, where
// approvals count).
bool part_passes(std::string_view part, const std::vector<std::string>* approved_commands) {
  if (is_unquoted_compound(part)) return false;
  if (first_match(part, effective_blocked_patterns())) return false;
  if (first_match(part, SAFE_COMMAND_PATTERNS)) return true;
  return approved_commands != nullptr && first_match(part, *approved_commands).has_value();
}

// Every command that the shell would run passes on its own.
bool every_part_passes(std::string_view command, const std::vector<std::string>& approved_commands) {
  const Separators all{.pipe = true, .and_and = true, .semicolon = true, .ampersand = true, .line_feed = true};
  std::size_t checked = 0;
  for (const std::string& piece : split_unquoted(command, all)) {
    const std::string part = clean_part(piece);
    if (part.empty()) continue;
    if (!part_passes(part, &approved_commands)) return false;
    ++checked;
  }
  return checked > 0;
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

// The form in which an approved pattern reaches the agent, whose own
// matching knows no escapes ("*" and "?" are always wildcards there, "[" is a
// plain character). A pattern that approves a literal "*" or "?" cannot be
// said to the agent without widening it, so it is left out there: the agent
// keeps refusing that command rather than allowing more than was approved.
std::optional<std::string> agent_pattern(const std::string& pattern) {
  if (contains(pattern, "[*]") || contains(pattern, "[?]")) return std::nullopt;
  std::string out = pattern;
  for (std::size_t at_index; (at_index = out.find("[[]")) != std::string::npos;) out.replace(at_index, 3, "[");
  return out;
}

// Walks one parsed output line for shell commands.
void walk_for_commands(const Json& value, bool shell, std::vector<std::string>& out) {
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
      if (!lines.empty()) out.push_back(text::join(lines, "\n"));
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
  if (contains(pattern, "\n")) return contains(command, "\n");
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

bool is_unquoted_compound(std::string_view command) {
  ShellScan scan(command);
  while (const auto found = scan.next()) {
    const std::size_t i = *found;
    const char c = command[i];
    const bool substitution = c == '`' || (c == '$' && at(command, i + 1) == '(');
    // The shell expands "$(" and "`" inside double quotes too.
    if (substitution) return true;
    if (scan.in_double_quotes()) continue;
    if (c == ';' || c == '\n' || c == '>' || c == '<' || c == '|') return true;
    // "a & b" runs both commands, like "a; b".
    if (c == '&' && (at(command, i + 1) == '&' || !ends_command_line(command, i))) return true;
  }
  return false;
}

bool is_safe_pipeline(std::string_view command) {
  for (std::string_view pattern : {"*&&*", "*||*", "*;*", "*$(*", "*`*"}) {
    if (matches(command, pattern)) return false;
  }
  if (contains(command, "\n")) return false;
  const std::vector<std::string> parts = split_unquoted(command, {.pipe = true});
  if (parts.size() < 2) return false;
  for (const std::string& piece : parts) {
    const std::string part = clean_part(piece);
    if (!part.empty() && !part_passes(part, nullptr)) return false;
  }
  return true;
}

bool is_safe_compound(std::string_view command, const std::vector<std::string>& approved_commands) {
  for (std::string_view pattern : {"*$(*", "*`*", "*>*", "*<*"}) {
    if (matches(command, pattern)) return false;
  }
  if (contains(command, "\n")) return false;
  if (!contains(command, "&&") && !contains(command, ";") && !contains(command, "|")) return false;
  std::vector<std::string> parts;
  for (std::string& piece : split_unquoted(command, {.pipe = true, .and_and = true, .semicolon = true})) {
    if (!piece.empty()) parts.push_back(std::move(piece));
  }
  if (parts.size() < 2) return false;
  for (const std::string& piece : parts) {
    const std::string part = clean_part(piece);
    if (!part.empty() && !part_passes(part, &approved_commands)) return false;
  }
  return true;
}

const std::vector<std::string>& effective_blocked_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (const std::string& pattern : BLOCKED_COMMAND_PATTERNS) {
      push_unique(out, pattern);
      if (!text::starts_with(pattern, "*")) push_unique(out, "*" + pattern);
    }
    return out;
  }();
  return patterns;
}

std::vector<std::string> permission_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& pattern : patterns) {
    if (text::ends_with(pattern, " *")) push_unique(out, pattern.substr(0, pattern.size() - 2));
    push_unique(out, pattern);
  }
  return out;
}

std::string escape_glob(std::string_view command) {
  std::string out;
  for (const char c : text::collapse_whitespace(command)) {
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

CommandDecision decide_command(std::string_view command, const std::vector<std::string>& approved_commands) {
  std::string normalized = text::collapse_whitespace(command);
  if (auto blocked = first_match(command, effective_blocked_patterns())) {
    return make_decision(std::move(normalized), CommandCategory::Blocked, CommandAction::Deny, std::move(blocked),
                         false, kBlockedReason);
  }
  const bool compound = !normalized.empty() && is_unquoted_compound(command);
  const bool pipeline = compound && is_safe_pipeline(command);
  const bool safe_compound = compound && !pipeline && is_safe_compound(command, approved_commands);
  if (!normalized.empty() && (!compound || pipeline || safe_compound)) {
    auto safe = first_match(command, SAFE_COMMAND_PATTERNS);
    if (safe || pipeline || safe_compound) {
      if (!safe) safe = pipeline ? "safe_pipeline" : "safe_compound";
      return make_decision(std::move(normalized), CommandCategory::SafeDefault, CommandAction::Allow,
                           std::move(safe), false, kSafeReason);
    }
  }
  // An approval with a wildcard lets a compound command through only when
  // every command in it passes on its own: "npm install *" must not carry
  // "npm install x; rm -rf src". An approval of the exact text is what the
  // user saw and allowed, unless a line break hid a second command from them.
  if (!normalized.empty()) {
    std::optional<bool> parts_pass;
    for (const std::string& pattern : approved_commands) {
      if (!matches(command, pattern)) continue;
      if (compound) {
        const bool exact = is_literal_pattern(pattern) && !contains(command, "\n");
        if (!exact) {
          if (!parts_pass) parts_pass = every_part_passes(command, approved_commands);
          if (!*parts_pass) continue;
        }
      }
      return make_decision(std::move(normalized), CommandCategory::ApprovalRequired, CommandAction::Allow, pattern,
                           true, kApprovedReason);
    }
  }
  std::optional<std::string> compound_pattern;
  if (compound) compound_pattern = first_match(command, COMPOUND_COMMAND_PATTERNS);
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

Json command_permission_config(const std::vector<std::string>& approved_commands, bool v2) {
  std::vector<std::string> approved_for_agent;
  for (const std::string& pattern : approved_commands) {
    if (auto form = agent_pattern(pattern)) approved_for_agent.push_back(std::move(*form));
  }
  std::vector<std::pair<std::string, std::string_view>> rules;
  const auto add = [&rules](const std::vector<std::string>& patterns, std::string_view effect) {
    for (const std::string& pattern : patterns) rules.emplace_back(pattern, effect);
  };
  rules.emplace_back("*", "deny");
  add(permission_patterns(SAFE_COMMAND_PATTERNS), "allow");
  add(COMPOUND_COMMAND_PATTERNS, "deny");
  add(permission_patterns(SAFE_COMPOUND_PATTERNS), "allow");
  add(permission_patterns(approved_for_agent), "allow");
  add(permission_patterns(effective_blocked_patterns()), "deny");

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
    for (const auto& [pattern, effect] : rules) rule("shell", pattern, effect);
    rule("external_directory", "*", "deny");
    out["permissions"] = std::move(list);
  } else {
    // A pattern seen again keeps its first place and takes the later effect.
    Json bash = Json::object();
    for (const auto& [pattern, effect] : rules) bash[pattern] = effect;
    out["permission"] = Json::object();
    out["permission"]["bash"] = std::move(bash);
    out["permission"]["external_directory"] = "deny";
  }
  return out;
}

std::vector<std::string> extract_shell_commands(std::string_view output) {
  std::vector<std::string> commands;
  for (const std::string& line : text::split(output, '\n')) {
    const std::string_view trimmed = text::trim_view(line);
    if (trimmed.empty()) continue;
    if (const auto value = json::try_parse(trimmed)) walk_for_commands(*value, false, commands);
  }
  return commands;
}

}  // namespace korvane::security
