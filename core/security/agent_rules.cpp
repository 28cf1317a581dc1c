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

// The longest name of an installed tool listed.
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

// Statements the agent's parser does not take for commands, so that it
// checks no rule for them at all: declarations, unset and tests (what runs
// inside them, a substitution, it still checks). Measured with 1.19.5:
// "declare -i y='a[$(touch x)]'" runs touch under rules that deny every
// command.
bool agent_unchecked(std::string_view name) {
  static const std::set<std::string_view> names = {"export", "declare", "typeset", "local",
                                                   "readonly", "unset",   "[",       "[["};
  return names.count(name) > 0;
}

// A line the shell reader refuses: the agent's own parser still reads it,
// and a line with no operator outside quotes it reads as one command, whose
// text is the whole line.
AgentVerdict unread_verdict(std::string_view line, const std::vector<AgentRule>& rules) {
  const std::string text = text::trim(line);
  if (text.empty() || shell::looks_compound(text)) return AgentVerdict::Unsure;
  const std::string name = text.substr(0, text.find_first_of(" \t"));
  if (agent_skips(name) || agent_unchecked(name) || agent_checks_paths(name)) return AgentVerdict::Unsure;
  std::string_view effect = "deny";
  for (const auto& [pattern, rule_effect] : rules) {
    if (agent_matches(text, pattern)) effect = rule_effect;
  }
  return effect == "allow" ? AgentVerdict::Allowed : AgentVerdict::Refused;
}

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

// How the agent's own path check sees one argument; an absolute path is
// told only with the worktree known.
PathGuess agent_path(std::string argument, const std::optional<fs::path>& worktree) {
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
  if (argument.starts_with("/")) {
    if (!worktree) return PathGuess::Unknown;
    const fs::path from_root =
        fs::path(argument).lexically_normal().lexically_relative(fs::absolute(*worktree).lexically_normal());
    const bool inside = !from_root.empty() && *from_root.begin() != "..";
    return inside ? PathGuess::Inside : PathGuess::Outside;
  }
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

const std::vector<std::string>& agent_code_signs(CodeLanguage language) {
  static const std::vector<std::string> python = {
      "system", "popen", "subprocess", "spawn", "exec", "fork", "pty", "ctypes", "eval", "__", "importlib",
      "import p", "runpy", "pip.", "pickle", "marshal", "compile(", "code.", "builtins", "getattr", "globals(",
      "vars(", "locals(", "operator", "argv", "input(", "http", "url", "requests", "socket", "ftp", "home",
      "HOME", "env", "profile", "PROFILE", "tempfile", "dir", "DIR", "parent", "link", "os.sep", "abspath",
      "realpath", "resolve(", "expand", "cwd", "walk(", "glob", "chr(", "byte", "decode", "fromhex", "unhex",
      "b64", "codecs", "lower(", "upper(", "case", "capitalize", "title(", "format", "Template", "trans",
      "join(", "replace(", "reverse", "[::"};
  static const std::vector<std::string> javascript = {
      "exec", "spawn", "fork", "eval", "Function", "vm'", "vm\"", "import(", "binding", "dlopen", "globalThis",
      "Reflect", "constructor", "process[", "mainModule", "module.", "argv", "http", "fetch", "net'", "net\"",
      "tls'", "tls\"", "dgram", "home", "HOME", "env", "profile", "PROFILE", "userInfo", "dir", "DIR", "parent",
      "link", "realpath", "resolve(", "cwd", "glob", ".sep", "fromC", "atob(", "Buffer", "unescape", "decode",
      "String.raw", "Case", "concat(", "slice(", "substr", "pad", "repeat(", "join(", "replace(", "reverse"};
  return language == CodeLanguage::Python ? python : javascript;
}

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
        "git config * -?f*", "git config *--bl*", "git config *--ren*", "git config *--rem*", "sort *-o*",
        "sort *--co*", "sort *-T*", "sort *--t*", "sort *--files0*", "sort *--random-sou*", "tree *-o*",
        "uniq * *", "date *-s*", "date *--set*", "date *-f*", "date *--f*", "date *-r*", "date *--r*", "jq *-L*",
        "jq *--library-path*", "jq *import*", "jq *include*", "jq *-f*", "jq *--from-file*", "awk *ARGV*",
        "awk *ARGC*",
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
    // --eval holds itself. The signs of unsafe code, the joins of string
    // pieces, and the words read from the input and opened. The agent
    // counts a backslash as "/", so every "/" in Python's code counts for
    // its escapes; node's code keeps its "/" ("require('./x')").
    for (const CodeLanguage language : {CodeLanguage::Python, CodeLanguage::JavaScript}) {
      const bool python = language == CodeLanguage::Python;
      std::vector<std::string> signs = agent_code_signs(language);
      for (const std::string& join : inline_code_joins(language)) {
        if (!python || !text::contains(join, "/")) signs.push_back(join);
      }
      const auto& [first, second] = inline_code_pair(language);
      signs.push_back(first + "*" + second);
      signs.push_back(second + "*" + first);
      if (python) signs.push_back("\\");
      for (const std::string& sign : signs) {
        if (python) {
          push_unique(out, "python* *-*c*" + sign + "*");
        } else if (sign == "eval") {
          append(out, {"node *-e*eval*", "node *-p*eval*"});
        } else {
          push_unique(out, "node *-*" + sign + "*");
        }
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
    // Each command's forms, then written once for the commands that share
    // the first letters of their names: a prefix that no other command of
    // the safe list starts with ("t" for tail, touch, tree and tsc), since
    // the configuration travels in one environment variable.
    std::vector<std::pair<std::string, std::vector<std::string>>> command_forms;
    const auto forms = [&command_forms](const std::vector<std::string>& commands,
                                        std::initializer_list<const char*> list) {
      for (const std::string& c : commands) {
        auto entry = std::find_if(command_forms.begin(), command_forms.end(),
                                  [&c](const auto& e) { return e.first == c; });
        if (entry == command_forms.end()) entry = command_forms.insert(command_forms.end(), {c, {}});
        for (const char* form : list) push_unique(entry->second, form);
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
    // Searching commands' quoted operands ("grep x '/etc/passwd'"); sed's
    // and awk's scripts start with "/" too often, so only after another
    // quoted word.
    forms({"grep", "rg", "find", "jq"}, {" * '/*", " * \"/*"});
    forms({"find"}, {" '/*", " \"/*"});
    forms({"sed", "awk"}, {" *' '/*", " *' \"/*", " *\" '/*", " *\" \"/*"});
    static const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"c*", {"cat", "cut", "cargo"}},        {"m*", {"make", "mkdir", "mypy"}},
        {"n*", {"node", "npm", "npx"}},         {"p*", {"pnpm", "pytest", "python*"}},
        {"re*", {"readlink", "realpath"}},      {"t*", {"tail", "touch", "tree", "tsc"}},
        {"u*", {"uniq", "uv"}}};
    for (const auto& [command, list] : command_forms) {
      const auto group = std::find_if(groups.begin(), groups.end(), [&command](const auto& g) {
        return std::find(g.second.begin(), g.second.end(), command) != g.second.end();
      });
      const std::string prefix = group == groups.end() ? command : group->first;
      for (const std::string& form : list) push_unique(out, prefix + form);
    }
    // Files that options name, where they may lie outside: every use of the
    // option, alone, at the end of a cluster ("-aF/x") or abbreviated
    // ("--fil=x"), since its value may be attached.
    for (const auto& [command, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"grep", {" -f", " -?f", " -??f"}},
             {"rg", {" -f", " -?f/", " -?f~", " -?f.", " -?f'", " -?f\"", " -?f$"}},  // not --files
             {"git commit", {" -F", " -?F", " -??F", " -t", " -?t", " -??t", " --fil", " --te", " --pathspec-fr"}},
             {"git blame", {" -S", " -?S", " --con", " --ignore-revs"}},
             {"git grep", {" -f", " -?f", " -??f"}},
             {"git ls-files", {" -X", " -?X", " --exclude-f", " --exclude-p"}},
             {"git add", {" --pathspec-fr"}},
             {"git restore", {" --pathspec-fr"}},
             {"git checkout", {" --pathspec-fr"}}}) {
      for (const std::string& option : options) push_unique(out, command + "*" + option + "*");
    }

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

std::vector<AgentRule> agent_after_approvals(const std::vector<std::string>& approved_commands) {
  std::vector<AgentRule> out;
  const auto deny = [&out](std::string pattern) { out.emplace_back(std::move(pattern), "deny"); };
  const auto allow = [&out](std::string pattern) { out.emplace_back(std::move(pattern), "allow"); };
  for (const char* pattern : {
      // What bash reads otherwise than the text says: $'...' with escapes
      // where a word or an option starts (also as the command name),
      // $"...", $[...], quotes inside ${...} and $((...)), and a tab, which
      // separates words where every pattern here writes a blank.
      "* $'*\\*", "*=$'*\\*", "*-$'*\\*", "$'*", "* $\"*", "$\"*", "*$[*", "*${*'*}*", "*$((*'*", "*\t*"}) {
    deny(pattern);
  }
  // The rest only for what an approval lets run: each approved command by
  // its name; one whose name holds a wildcard may be any.
  std::set<std::string> names;
  bool any = false;
  for (const std::string& approved : approved_commands) {
    const std::string first = approved.substr(0, approved.find(' '));
    if (first.find_first_of("*?[") != std::string::npos) {
      any = true;
    } else {
      names.insert(text::lower_ascii(first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1)));
    }
  }
  const auto approved = [&](std::string_view name) { return any || names.count(std::string(name)) > 0; };
  if (!approved_commands.empty()) {
    // An approved pattern matches a command's redirections too; the core
    // lets it write only to /dev/null or the other stream. Denied again,
    // then allowed at the end of the command, once or in the usual pair.
    // Their order matters: these are the rules list's own, not sorted.
    for (const char* pattern : {"*>*", "*<*"}) deny(pattern);
    for (const char* pattern : {"*>/dev/null", "*> /dev/null", "*>&1", "*>&2"}) allow(pattern);
    for (const char* pattern : {"*>*>*", "*<*"}) deny(pattern);
    for (const char* pattern : {"* >/dev/null 2>&1", "* > /dev/null 2>&1"}) allow(pattern);
    for (const char* pattern : {"*>*>*>*", "*<*"}) deny(pattern);
  }
  if (approved("git")) {
    // A forced push in every form git takes: --force and what abbreviates
    // to it, --mirror, a cluster with "f", a "+" refspec, a word quoted or
    // escaped ("-\f", "--fo''rce", "\+main"), a value known only when it
    // runs, and configurations or aliases given on the command line. "push"
    // itself may be split by quotes, so its letters are looked for one by
    // one; past "--forc" an escape leaves "--force" whole.
    for (const char* mark : {"--force", " --m", " -f", " -?f", " -??f", " -???f", " +", " '", " \"", " \\",
                             " --*'", " --*\""}) {
      deny(std::string("git *p*u*s*h*") + mark + "*");
    }
    for (std::size_t k = 0; k <= 4; ++k) deny("git *p*u*s*h* --" + std::string(k, '?') + "\\*");
    for (const char* pattern : {"git *push*$*", "git *push*`*", "git* -c *alias*", "git* -c *mirror*",
                                "git* -c *+*", "git *--config-env*"}) {
      deny(pattern);
    }
  }
  // Deleting, or changing every file, where the agent's own check of paths
  // cannot see the path: an expansion, a brace, a quote, an escape. Also
  // find's deleting and running from a start outside, or one that such a
  // form may make.
  for (const char* command : {"rm", "chmod", "chown"}) {
    if (!approved(command)) continue;
    for (const char* form : {"*$*", "*`*", "*{*", "* \"*", "* '*", "* \\*", "* ~*"}) {
      deny(std::string(command) + form);
    }
  }
  if (approved("find")) {
    for (const char* start : {" /", " ~", " $", " \"$", " `", " \"`", " '/", " \"/", " {"}) {
      for (const char* action : {"-delete", "-exec", "-ok"}) deny(std::string("find*") + start + "*" + action + "*");
    }
  }
  // Shells and interpreters that read their program from the input, the
  // end of a pipe the agent checks on its own ("curl ... | sh"), and xargs,
  // whose commands come from there.
  static const std::vector<std::string> shells = {"sh", "bash", "dash", "zsh", "ksh", "mksh"};
  for (const std::string& shell : shells) {
    if (!approved(shell)) continue;
    for (const char* form : {"", " -", " --", " -?", " -??", " -s*", " -?s*", " -??s*", " -i*", " */dev/stdin*",
                             " */fd/0*", " *<(*"}) {
      deny(shell + form);
    }
  }
  for (const auto& [interpreter, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"python", {" -i", " -u", " -I"}},
           {"python3", {" -i", " -u", " -I"}},
           {"node", {" -i", " --interactive"}},
           {"perl", {}},
           {"ruby", {}},
           {"php", {}}}) {
    if (!approved(interpreter)) continue;
    for (const char* form : {"", " -", " --", " */dev/stdin*", " */fd/0*", " *<(*"}) deny(interpreter + form);
    for (const std::string& option : options) deny(interpreter + option);
  }
  for (const char* reader : {"xargs", "parallel"}) {
    if (!approved(reader)) continue;
    deny(reader);
    deny(std::string(reader) + " *");
  }
  // An approved command that runs another one (a shell, an interpreter, a
  // wrapper) is still refused with a blocked command anywhere in it, in
  // fewer and wider forms than the blocked list.
  static const std::set<std::string_view> wrappers = {
      "env", "find", "command", "builtin", "nice", "nohup", "time", "timeout", "stdbuf", "watch", "flock",
      "chrt", "taskset", "ionice", "setsid"};
  static const std::vector<std::string> blocked_inside = {
      "rm *-*", "git*push", "--config-env", "-delete", "sudo", "doas", " su ", "shutdown", "reboot", "halt",
      "poweroff", "mkfs", "fdisk", "parted", "diskutil", "dd ?f=", "format ", "emove-", "nvoke-", "iex ",
      "ch*-*R", "ch*--r", "curl*|", "wget*|"};
  for (const std::string& pattern : approved_commands) {
    const std::string first = pattern.substr(0, pattern.find(' '));
    const bool wildcard = first.find_first_of("*?[") != std::string::npos;
    const std::string name =
        text::lower_ascii(first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1));
    const bool shell = std::find(shells.begin(), shells.end(), name) != shells.end() || name == "busybox";
    if (!wildcard && !is_interpreter(name) && !wrappers.count(name)) continue;
    const std::string prefix = wildcard ? "*" : first + " *";
    for (const std::string& inside : blocked_inside) {
      // find's own -delete is denied above from a start outside.
      if (!(name == "find" && inside == "-delete")) deny(prefix + inside + "*");
    }
    // A shell reads quotes and escapes inside its script once more.
    if (wildcard || shell) {
      for (const char* form : {"\\", "''", "\"\"", "$", "`"}) deny(prefix + form + "*");
    }
  }
  return out;
}

namespace {

std::vector<AgentRule> task_rules(const CommandContext& context, const LinksOut& links,
                                  std::size_t tools_at_most = AGENT_TOOLS_AT_MOST) {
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
    tools.resize(std::min({tools.size(), AGENT_TOOLS_AT_MOST, tools_at_most}));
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
                                   const LinksOut& links, std::size_t tools_at_most = AGENT_TOOLS_AT_MOST) {
  std::vector<AgentRule> rules;
  const auto add = [&rules](const std::vector<std::string>& patterns, std::string_view effect) {
    for (const std::string& pattern : patterns) rules.emplace_back(pattern, effect);
  };
  rules.emplace_back("*", "deny");
  add(permission_patterns(SAFE_COMMAND_PATTERNS), "allow");
  const std::vector<AgentRule> task = task_rules(context, links, tools_at_most);
  rules.insert(rules.end(), task.begin(), task.end());
  add(agent_hazard_patterns(), "deny");
  add(COMPOUND_COMMAND_PATTERNS, "deny");
  add(permission_patterns(SAFE_COMPOUND_PATTERNS), "allow");
  std::vector<std::string> approved;
  for (const std::string& pattern : approved_commands) {
    for (std::string& rule : agent_approval(pattern).patterns) push_unique(approved, std::move(rule));
  }
  add(approved, "allow");
  for (AgentRule& rule : agent_after_approvals(approved_commands)) rules.push_back(std::move(rule));
  add(permission_patterns(blocked_for_agent()), "deny");
  return rules;
}

}  // namespace

std::vector<AgentRule> agent_shell_rules(const std::vector<std::string>& approved_commands,
                                         const CommandContext& context) {
  return shell_rules(approved_commands, context, agent_links(context));
}

AgentRules agent_rules(const std::vector<std::string>& approved_commands, const CommandContext& context,
                       std::size_t installed_tools_at_most) {
  const LinksOut links = agent_links(context);
  return {shell_rules(approved_commands, context, links, installed_tools_at_most), tool_rules(links)};
}

std::optional<std::vector<std::string>> agent_commands(std::string_view line) {
  const shell::Line reading = shell::read(line);
  if (!reading.readable || !reading.texts_certain) return std::nullopt;
  std::vector<std::string> texts;
  for (const shell::Command& command : reading.commands) {
    if (command.words.empty() || agent_skips(command.words[0].source) ||
        agent_unchecked(command.words[0].source)) {
      continue;
    }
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

AgentVerdict agent_verdict(std::string_view command, const std::vector<AgentRule>& rules,
                           const std::optional<fs::path>& worktree) {
  const shell::Line reading = shell::read(command);
  if (!reading.readable) return unread_verdict(command, rules);
  if (!reading.texts_certain) return AgentVerdict::Unsure;
  bool unsure = false;
  for (const shell::Command& cmd : reading.commands) {
    if (cmd.words.empty()) continue;
    const std::string& name = cmd.words[0].source;
    if (agent_unchecked(name)) continue;
    if (agent_checks_paths(name)) {
      for (std::size_t k = 1; k < cmd.words.size(); ++k) {
        const std::string& argument = cmd.words[k].source;
        if (argument.starts_with("-") || (name == "chmod" && argument.starts_with("+"))) continue;
        const PathGuess guess = agent_path(argument, worktree);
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
  std::vector<AgentRule> after = {{"*", "allow"}};
  for (AgentRule& rule : agent_after_approvals({approved_pattern})) after.push_back(std::move(rule));
  if (agent_verdict(*line, after) == AgentVerdict::Refused) {
    approval.said = approval.exact = false;
    approval.scope =
        "The coding agent's rules refuse this form of command after every approval, so it keeps refusing it even "
        "when approved.";
    return approval;
  }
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
