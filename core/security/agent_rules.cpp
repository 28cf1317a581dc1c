#include "core/security/agent_rules.hpp"

#include <algorithm>
#include <set>

#include "core/security/arguments.hpp"
#include "core/security/commands.hpp"
#include "core/security/glob.hpp"
#include "core/security/programs.hpp"
#include "core/security/shell.hpp"
#include "core/support/text.hpp"

namespace korvane::security {
namespace {

namespace fs = std::filesystem;

// The installed tools that npx is allowed to run, at most, and the longest
// name listed: the whole configuration travels in one environment variable.
constexpr std::size_t kMaxAgentTools = 200;
constexpr std::size_t kMaxToolName = 32;
// The links out of the worktree named in the rules, at most, and the
// longest path named.
constexpr std::size_t kMaxAgentLinks = 12;
constexpr std::size_t kMaxLinkPath = 100;

// The links out of the task's worktree the rules name, as the agent writes
// paths ("a/b"); `complete` is false when some could not be named.
LinksOut agent_links(const CommandContext& context) {
  if (!context.workspace) return {};
  LinksOut links = links_out(*context.workspace, *context.workspace, kMaxAgentLinks);
  std::erase_if(links.links, [&links](const fs::path& link) {
    const std::string path = link.generic_string();
    const bool nameable = path.size() <= kMaxLinkPath &&
                          std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20; });
    if (!nameable) links.complete = false;
    return !nameable;
  });
  return links;
}

void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

void append(std::vector<std::string>& list, std::initializer_list<const char*> values) {
  for (const char* value : values) push_unique(list, value);
}

// The commands whose paths the agent checks itself.
bool agent_checks_paths(std::string_view name) {
  static const std::set<std::string_view> names = {"cd",    "chdir", "popd",  "pushd", "rm",   "cp",
                                                   "mv",    "mkdir", "touch", "chmod", "chown", "cat"};
  return names.count(name) > 0;
}

bool agent_skips(std::string_view name) { return name == "cd" || name == "chdir" || name == "popd" || name == "pushd"; }

// Blocked patterns are written in lower case for the core, which folds case;
// the agent does not, so it also gets them as people write them.
std::vector<std::string> blocked_for_agent() {
  std::vector<std::string> out;
  for (const std::string& pattern : BLOCKED_COMMAND_PATTERNS) {
    push_unique(out, pattern);
    std::string written = pattern;
    for (const auto& [lower, usual] : std::vector<std::pair<std::string, std::string>>{
             {"$home", "$HOME"}, {"remove-item *-recurse*-force*", "Remove-Item *-Recurse*-Force*"},
             {"invoke-expression", "Invoke-Expression"}, {"chmod -r ", "chmod -R "}, {"chown -r ", "chown -R "}}) {
      for (std::size_t at; (at = written.find(lower)) != std::string::npos;) written.replace(at, lower.size(), usual);
    }
    push_unique(out, written);
  }
  return out;
}

enum class PathGuess { Inside, Outside, Unknown };

// How the agent's own path check sees one argument.
PathGuess agent_path(std::string argument) {
  if (argument.size() >= 2 && (argument.front() == '"' || argument.front() == '\'') &&
      argument.back() == argument.front()) {
    argument = argument.substr(1, argument.size() - 2);
  }
  if (text::contains(argument, "$") || text::contains(argument, "`")) return PathGuess::Inside;  // it skips them
  if (argument == "~" || argument.starts_with("~/")) return PathGuess::Outside;
  if (const std::size_t glob = argument.find_first_of("?*["); glob != std::string::npos) {
    if (glob == 0) return PathGuess::Inside;
    argument = argument.substr(0, glob);
  }
  if (argument.starts_with("/")) return PathGuess::Unknown;
  shell::Word word;
  word.value = argument;
  return reaches_outside(word, std::nullopt) ? PathGuess::Outside : PathGuess::Inside;
}

std::string quoted_list(const std::vector<std::string>& patterns) {
  std::vector<std::string> quoted;
  for (const std::string& pattern : patterns) quoted.push_back("`" + pattern + "`");
  return text::join(quoted, ", ");
}

}  // namespace

const std::vector<std::string>& agent_hazard_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out = {
        // find that deletes, runs or writes
        "find *-delete*", "find *-exec*", "find *-ok*", "find *-fprint*", "find *-fls*", "find *-files0-from*",
        // sed in place, from a file, or with a command that runs, writes or reads
        "sed *-i*", "sed *-?i*", "sed *-??i*", "sed *-f*", "sed *e", "sed *e *", "sed *e'*", "sed *e\"*",
        "sed *w *", "sed *w'*", "sed *w\"*", "sed *W *", "sed *W'*", "sed *W\"*", "sed *r *", "sed *r'*",
        "sed *r\"*", "sed *R *", "sed *R'*", "sed *R\"*",
        // awk that runs, reads or writes beyond its input
        "awk *system*", "awk *getline*", "awk *-f*", "awk *@*", "awk *--*", "awk * -i*", "awk * -E*",
        "awk * -l*", "awk *-W*", "awk * -d*", "awk * -o*", "awk * -p*", "awk * -D*",
        // commands they run, files they write
        "rg *--pre*", "rg *--hostname-bin*", "git *--output*", "git *-O*", "git *--op*",
        "git *--no-index*", "git config *--ad*", "git config *--un*", "git config *--rep*",
        "git config *--ed*", "git config * -e*", "git config * -?e*", "git config *--fil*", "git config * -f*",
        "git config * -?f*", "git config *--bl*", "git config *--ren*", "git config *--rem*", "sort *-o*", "sort *--compress-program*", "tree *-o*",
        "uniq * *", "date *-s*", "date *--set*", "jq *-L*", "jq *--library-path*", "jq *import*",
        "jq *include*", "jq *-f*", "jq *--from-file*",
        // interpreters given nothing to run run what they read
        "python", "python3", "node", "python -", "python3 -", "node -", "python *-", "python3 *-", "node *-",
        "python */dev/stdin*", "python3 */dev/stdin*", "node */dev/stdin*"};
    // Build and test entry points handed another program or code, and what
    // downloads and installs.
    // Long options may be abbreviated where getopt or nopt reads them
    // ("make --ev", "npm --scr", "git grep --op").
    append(out, {"make *--ev*", "make * -*E*", "make *=*", "go *-exec*", "go *-toolexec*", "go *-vettool*",
                 "go *-overlay*", "go *extld*", "cargo *--config*", "cargo * -Z*", "mypy *--install-types*",
                 "mypy *--python-executable*", "uv run mypy *--install-types*", "uv run mypy *--python-executable*"});
    for (const char* manager : {"npm", "pnpm", "yarn", "bun"}) {
      for (const char* option : {"--scr", "--node-o", " --sh", "--cal"}) {
        push_unique(out, std::string(manager) + " *" + option + "*");
      }
    }
    for (const char* python : {"python", "python3"}) {
      // "-m pip" also stands for pip3 and pipx.
      for (const char* module : {"pip", "ensurepip", "poetry", "pdm", "hatch", "uv", "conda", "mamba", "build",
                                 "twine", "tox", "nox", "easy_install", "setuptools"}) {
        push_unique(out, std::string(python) + " *-m " + module + "*");
      }
      push_unique(out, std::string(python) + " *--install-types*");
      push_unique(out, std::string(python) + " *--python-executable*");
    }
    // Python's -c also ends a cluster of short options ("-Bc", "-IBcCODE"),
    // so any option before a "c" counts; node's code follows -e, -p, "-pe",
    // --eval or --print, so any option counts, but for "eval", which
    // --eval holds itself.
    for (const std::string& word : inline_code_words()) {
      push_unique(out, "python* *-*c*" + word + "*");
      if (word == "eval") {
        append(out, {"node *-e*eval*", "node *-p*eval*"});
      } else {
        push_unique(out, "node *-*" + word + "*");
      }
    }
    append(out, {"node *--import*:*", "node *-loader*:*", "node *--require*:*", "node * -r *:*"});
    // Branches of the user that a task's worktree shares: deleting, moving,
    // copying, re-pointing, checking out another one. Git takes any
    // unambiguous prefix of a long option, so the prefixes are denied.
    for (const char letter : std::string_view("dDmMcCfut")) {
      push_unique(out, std::string("git branch -") + letter + "*");
      push_unique(out, std::string("git branch * -") + letter + "*");
    }
    // In a cluster ("-vD"), for the letters no listing option starts with.
    for (const char letter : std::string_view("dDMCtu")) {
      push_unique(out, std::string("git branch -?") + letter + "*");
      push_unique(out, std::string("git branch * -?") + letter + "*");
    }
    for (const char* prefix : {"--d", "--mo", "--cop", "--forc", "--se", "--u", "--e", "--t", "--no-t", "--rec",
                               "--cr"}) {
      push_unique(out, std::string("git branch *") + prefix + "*");
    }
    for (const char letter : std::string_view("bBtl")) {
      push_unique(out, std::string("git checkout -") + letter + "*");
      push_unique(out, std::string("git checkout * -") + letter + "*");
    }
    for (const char* prefix : {"--or", "--det", "--tr", "--no-t", "--ignore-o", "--gu", "--no-g"}) {
      push_unique(out, std::string("git checkout *") + prefix + "*");
    }
    append(out, {"git checkout * --", "git remote -v ?*"});

    // Reading and creating outside the worktree, brace expansions included
    // ("{/etc/,}passwd", "{..,.}/x"). Patterns and scripts of the searching
    // commands hold "/", "$" and braces often, so those get fewer forms.
    const std::vector<std::string> plain = {"cat",  "head", "tail",     "wc",       "sort",  "uniq",
                                            "diff", "stat", "file",     "tree",     "du",    "ls",
                                            "cut",  "readlink", "realpath", "touch", "mkdir"};
    const std::vector<std::string> searching = {"grep", "rg", "find", "jq", "sed", "awk"};
    const std::vector<std::string> programs = {"make", "go",     "cargo", "dotnet", "npm", "pnpm", "yarn",
                                               "bun",  "pytest", "mypy",  "eslint", "tsc", "ruff", "uv"};
    const std::vector<std::string> interpreters = {"python*", "node", "npx"};
    const auto forms = [&out](const std::vector<std::string>& commands, std::initializer_list<const char*> list) {
      for (const std::string& c : commands) {
        for (const char* form : list) push_unique(out, c + form);
      }
    };
    const std::initializer_list<const char*> outside = {" /*", " * /*", " *=/*", " *~*", " *../*", " * ..", " .."};
    // An alternative that starts outside ("{/", ",~", "{.."), one made so by
    // what stands around it (".{.,}", "{,x}/"), or a quoted one ("{'/").
    const std::initializer_list<const char*> braces = {" *{/*", " *,/*", " *{~*", " *,~*", " *{.*", " *,.*",
                                                       " *.{.*", " *.{,*", " *{,*}/*", " *,}/*", " *{\"/*",
                                                       " *{'/*", " *,\"/*", " *,'/*"};
    const std::initializer_list<const char*> few_braces = {" *{/*", " *,/*", " *{~*", " *,~*", " *{.*",
                                                           " *,.*"};
    forms(plain, outside);
    forms(plain, {" *'/*", " *\"/*", " *$*", " *{*,*}*", " *{*..*}*"});
    forms(searching, outside);
    // jq's filters hold ",." and "{." often (".name,.version").
    forms({"grep", "rg", "find", "sed", "awk"}, braces);
    forms({"jq"}, {" *{/*", " *,/*", " *{~*", " *,~*", " *{..*", " *,..*", " *{,*}/*", " *,}/*"});
    forms({"grep", "rg", "find", "jq"}, {" * $*", " * \"$*", " *{$*", " *,$*"});
    forms(programs, outside);
    forms(programs, few_braces);
    forms(programs, {" * -?/*", " * -?..*", " * $*", " * \"$*", " *{$*", " *,$*"});
    forms(interpreters, {" /*", " * /*", " *=/*", " *~*", " *..*", " * -?/*", " *'/*", " *\"/*", " * $*",
                         " * \"$*"});
    forms(interpreters, few_braces);
    forms({"git diff"}, {" /*", " * /*", " *../*", " * ..", " .."});
    forms({"git diff"}, few_braces);

    // A glob that may match "..": the shells before bash 5.2 (and dash,
    // /bin/sh on Debian) let a component that starts with a dot match it
    // (".?", ".*", ".*?", ".[.]"). A component that starts with "?" or "*"
    // never matches a leading dot. Harmless names of two characters that
    // start with a dot (".a") are refused with them, and three-character
    // ones (".ci/") before a slash; at a word's end three characters would
    // also be go's "./...".
    for (const char* start : {" ", "/"}) {
      for (const char* end : {"/*", "", " *"}) push_unique(out, std::string("*") + start + ".?" + end);
      push_unique(out, std::string("*") + start + ".?" "?/*");  // split: "??/" is a trigraph
      push_unique(out, std::string("*") + start + ".[*");
    }
    return out;
  }();
  return patterns;
}

namespace {

std::vector<AgentRule> task_rules(const CommandContext& context, const LinksOut& links) {
  std::vector<AgentRule> rules = {{"git checkout ?*", "deny"},     {"npx", "deny"},
                                  {"npx *", "deny"},               {"git checkout -- *", "allow"},
                                  {"git checkout * -- *", "allow"}, {"git checkout .", "allow"},
                                  {"git checkout ./*", "allow"}};
  const auto plain_name = [](const std::string& name) {
    return !name.empty() && name.find_first_of("*? \t\n\\") == std::string::npos;
  };
  if (context.branch && plain_name(*context.branch)) rules.emplace_back("git checkout " + *context.branch, "allow");
  if (context.workspace) {
    std::vector<std::string> tools;
    std::error_code error;
    for (fs::directory_iterator it(*context.workspace / "node_modules" / ".bin", error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (plain_name(name) && name.find_first_of("/@:") == std::string::npos) tools.push_back(name);
    }
    std::erase_if(tools, [](const std::string& tool) { return tool.size() > kMaxToolName; });
    std::sort(tools.begin(), tools.end());
    if (tools.size() > kMaxAgentTools) tools.resize(kMaxAgentTools);
    for (const std::string& tool : tools) rules.emplace_back("npx " + tool + " *", "allow");
  }
  // Links out of the worktree: the agent takes them as inside. A command
  // that names one is refused (a glob that reaches one cannot be told), and
  // so are the options that follow every link on the way down.
  for (const fs::path& link : links.links) rules.emplace_back("*" + link.generic_string() + "*", "deny");
  if (!links.links.empty() || !links.complete) {
    for (const char* pattern :
         {"grep *-R*", "grep *-?R*", "grep *-??R*", "grep *--der*", "rg *-L*", "rg *-?L*", "rg *-??L*",
          "rg *--follow*", "find *-L*", "find *-follow*", "tree *-l*", "tree *-?l*", "tree *-??l*", "du *-L*",
          "du *-?L*", "du *-??L*", "du *--dere*", "ls *-R*", "ls *-?R*", "ls *-??R*", "ls *--rec*", "diff *-r*",
          "diff *-?r*", "diff *-??r*", "diff *--rec*"}) {
      rules.emplace_back(pattern, "deny");
    }
  }
  return rules;
}

std::vector<AgentToolRule> tool_rules(const LinksOut& links) {
  std::vector<AgentToolRule> rules;
  for (const fs::path& link : links.links) {
    const std::string path = link.generic_string();
    for (const char* tool : {"read", "edit"}) {
      rules.push_back({tool, path, "deny"});
      rules.push_back({tool, path + "/*", "deny"});
    }
  }
  if (links.to_folders || !links.complete) {
    for (const char* tool : {"glob", "grep", "list"}) rules.push_back({tool, "*", "deny"});
  }
  return rules;
}

std::vector<AgentRule> shell_rules(const std::vector<std::string>& approved_commands, const CommandContext& context,
                                   const LinksOut& links) {
  std::vector<AgentRule> rules;
  const auto add = [&rules](const std::vector<std::string>& patterns, std::string_view effect) {
    for (const std::string& pattern : patterns) rules.emplace_back(pattern, effect);
  };
  rules.emplace_back("*", "deny");
  add(permission_patterns(SAFE_COMMAND_PATTERNS), "allow");
  for (AgentRule& rule : task_rules(context, links)) rules.push_back(std::move(rule));
  add(agent_hazard_patterns(), "deny");
  add(COMPOUND_COMMAND_PATTERNS, "deny");
  add(permission_patterns(SAFE_COMPOUND_PATTERNS), "allow");
  std::vector<std::string> approved;
  for (const std::string& pattern : approved_commands) {
    for (std::string& rule : agent_approval(pattern).patterns) push_unique(approved, std::move(rule));
  }
  add(approved, "allow");
  add(permission_patterns(blocked_for_agent()), "deny");
  return rules;
}

}  // namespace

std::vector<AgentRule> agent_shell_rules(const std::vector<std::string>& approved_commands,
                                         const CommandContext& context) {
  return shell_rules(approved_commands, context, agent_links(context));
}

AgentRules agent_rules(const std::vector<std::string>& approved_commands, const CommandContext& context) {
  const LinksOut links = agent_links(context);
  return {shell_rules(approved_commands, context, links), tool_rules(links)};
}

std::optional<std::vector<std::string>> agent_commands(std::string_view line) {
  const shell::Line reading = shell::read(line);
  if (!reading.readable || !reading.texts_certain) return std::nullopt;
  std::vector<std::string> texts;
  for (const shell::Command& command : reading.commands) {
    if (command.words.empty() || agent_skips(command.words[0].source)) continue;
    texts.push_back(command.text);
  }
  return texts;
}

bool agent_matches(std::string_view text, std::string_view pattern) {
  std::string subject(text), rule(pattern);
  std::replace(subject.begin(), subject.end(), '\\', '/');
  std::replace(rule.begin(), rule.end(), '\\', '/');
  if (rule.size() >= 2 && rule.ends_with(" *") && glob_match(subject, rule.substr(0, rule.size() - 2), false)) {
    return true;
  }
  return glob_match(subject, rule, false);
}

AgentVerdict agent_verdict(std::string_view command, const std::vector<AgentRule>& rules) {
  const shell::Line reading = shell::read(command);
  if (!reading.readable || !reading.texts_certain) return AgentVerdict::Unsure;
  bool unsure = false;
  for (const shell::Command& cmd : reading.commands) {
    if (cmd.words.empty()) continue;
    const std::string& name = cmd.words[0].source;
    if (agent_checks_paths(name)) {
      for (std::size_t k = 1; k < cmd.words.size(); ++k) {
        const std::string& argument = cmd.words[k].source;
        if (argument.starts_with("-") || (name == "chmod" && argument.starts_with("+"))) continue;
        const PathGuess guess = agent_path(argument);
        if (guess == PathGuess::Outside) return AgentVerdict::Refused;
        if (guess == PathGuess::Unknown) unsure = true;
      }
    }
    if (agent_skips(name)) continue;
    std::string_view effect = "deny";
    for (const auto& [pattern, rule_effect] : rules) {
      if (agent_matches(cmd.text, pattern)) effect = rule_effect;
    }
    if (effect != "allow") return AgentVerdict::Refused;
  }
  return unsure ? AgentVerdict::Unsure : AgentVerdict::Allowed;
}

AgentApproval agent_approval(const std::string& approved_pattern) {
  AgentApproval approval;
  const std::optional<std::string> line = literal_text(approved_pattern);
  if (!line) {
    approval.patterns = permission_patterns({approved_pattern});
    return approval;
  }
  const std::optional<std::vector<std::string>> commands = agent_commands(*line);
  if (!commands) {
    approval.said = approval.exact = false;
    approval.scope =
        "The coding agent cannot be given a rule for exactly this command line, so it keeps refusing it even when "
        "approved.";
    return approval;
  }
  approval.patterns = *commands;
  const AgentVerdict verdict = agent_verdict(*line, {{"*", "allow"}});
  if (verdict == AgentVerdict::Refused) {
    approval.said = approval.exact = false;
    approval.scope =
        "The coding agent refuses paths outside its worktree for this command on its own, so it keeps refusing it "
        "even when approved.";
    return approval;
  }
  const bool wildcards = std::any_of(commands->begin(), commands->end(), [](const std::string& c) {
    return c.find_first_of("*?") != std::string::npos;
  });
  const bool backslashes = std::any_of(commands->begin(), commands->end(),
                                       [](const std::string& c) { return text::contains(c, "\\"); });
  approval.exact = commands->size() <= 1 && !wildcards && !backslashes;
  if (approval.exact) return approval;
  approval.scope = "Approving it lets the coding agent run every command that matches " +
                   std::string(commands->size() > 1 ? "one of " : "") + quoted_list(*commands) +
                   (commands->size() > 1 ? ", each on its own" : "");
  if (wildcards) approval.scope += " (there * stands for any text and ? for any one character)";
  if (backslashes) approval.scope += " (there \\ and / count as the same character)";
  approval.scope += ".";
  return approval;
}

}  // namespace korvane::security
