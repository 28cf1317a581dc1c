/*
 * Judges the words of build tools, package managers and interpreters, and gives the first reason
 * found why they may run another program or reach outside the worktree. unsafe_program_arguments
 * picks a check by the first word; a check reads the words from left to right, moving its index
 * over option values, and leaves paths to the functions of option_reading. Programs that start
 * another one (npx, "uv run", "python -m") have the shorter command handed back to the same entry
 * point. Code given on the command line goes through inline_code_hazard, which searches its text
 * with the tables at the end. A nullopt means only that no reason was found.
 */
#include "core/security/programs.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/security/option_reading.hpp"
#include "core/support/text.hpp"

namespace korvane::security {
namespace {

namespace fs = std::filesystem;
using shell::Word;
using Words = std::vector<Word>;
constexpr auto npos = std::string::npos;

// Past the end this gives an empty list, so callers may pass k + 1 without a test of their own.
Words words_from(const Words& words, std::size_t k) {
  return k < words.size() ? Words(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()) : Words{};
}

// "-exec=x", "--exec x": "exec".
std::string option_name(const std::string& option) {
  const std::size_t start = option.starts_with("--") ? 2 : 1;
  const std::size_t equals = option.find('=');
  return option.substr(start, equals == npos ? npos : equals - start);
}

// The value of the option at `k`: after its "=", else the next word (and
// `k` moves on to it).
std::string option_value(const Words& words, std::size_t& k) {
  const std::string& option = words[k].value;
  // Without "=" the index moves, so the caller's loop does not read the value as an option or
  // operand. An option that ends the command gives an empty string.
  if (const std::size_t equals = option.find('='); equals != npos) return option.substr(equals + 1);
  return k + 1 < words.size() ? words[++k].value : std::string();
}

// A lone "-" is not one, as it commonly stands for standard input. "--" is one, so a check that
// gives it a meaning has to test for it first.
bool is_dash_word(const Word& word) { return word.value.size() > 1 && word.value[0] == '-'; }

// The value of the short option at letter `c` of the cluster at `k`: the
// rest of the cluster ("-cCODE"), else the next word (and `k` moves on to it).
struct ShortValue {
  std::string text;
  bool separate = false;  // it was the next word
};
// For "-Bc CODE" with c at 2 the rest is empty, so the next word is taken, `k` moves on and
// `separate` is true; for "-cCODE" `k` stays. The caller needs `separate` to know whether the code
// is a word of its own.
ShortValue short_value(const Words& words, std::size_t& k, std::size_t c) {
  ShortValue value{words[k].value.substr(c + 1), false};
  if (value.text.empty() && k + 1 < words.size()) value = {words[++k].value, true};
  return value;
}

// Why inline code may reach outside the worktree or run another program.
Reason inline_code_hazard(std::string_view code, CodeLanguage language) {
  // The code is searched as text and not parsed, so a word inside a string or a comment counts as
  // well. Escapes have to be refused first: the searches below look for words as they are spelled,
  // and "\x65xec" would not be found as "exec".
  const bool javascript = language == CodeLanguage::JavaScript;
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (code[i] != '\\') continue;
    const char next = code[i + 1];
    // In Python only the escapes that write a character by its number or name count, so "\n"
    // passes. In JavaScript a backslash before any ASCII letter or digit counts, "\n" too.
    const bool escape = javascript ? std::isalnum(static_cast<unsigned char>(next)) != 0
                                   : std::string_view("xuUN01234567").find(next) != std::string_view::npos;
    if (escape) return "its inline code writes characters as escapes (\\" + std::string(1, next) + ")";
  }
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    // ".." but not "..." (Python's Ellipsis, JavaScript's spread).
    if (code[i] == '.' && code[i + 1] == '.' && (i == 0 || code[i - 1] != '.') &&
        (i + 2 >= code.size() || code[i + 2] != '.')) {
      return "its inline code names a parent folder (..)";
    }
  }
  if (code.find('~') != std::string_view::npos) return "its inline code names the home folder (~)";
  static constexpr std::string_view path_starts = " \t\n'\"`([{,=:+";
  for (std::size_t i = 0; i < code.size(); ++i) {
    // The character before the slash tells the start of a path from its middle: in "open('/etc')"
    // it follows a quote, in "a/b" a letter. A slash after a blank counts as a start.
    if (code[i] == '/' && (i == 0 || path_starts.find(code[i - 1]) != std::string_view::npos)) {
      return "its inline code names an absolute path";
    }
  }
  // Code and table words are both lowered, so "Template" in the table also finds "template". The
  // match is on substrings: "exec" finds "execFile" too.
  const std::string lowered = text::lower_ascii(code);
  for (const std::string& word : inline_code_words(language)) {
    if (text::contains(lowered, text::lower_ascii(word))) {
      return "its inline code may run another program or reach outside the worktree (" + word + ")";
    }
  }
  // Each of the two is common alone, so only code that holds both is refused.
  const auto& [first, second] = inline_code_pair(language);
  if (text::contains(lowered, text::lower_ascii(first)) && text::contains(lowered, text::lower_ascii(second))) {
    return "its inline code may open a file that its input names (" + first + ", " + second + ")";
  }
  // String pieces joined, with any blanks between.
  const std::string_view quotes = javascript ? "'\"`" : "'\"";
  // Python joins two string literals that merely stand side by side and formats with "%", so there
  // a second quote or a "%" after a quote counts as well as "+".
  const std::string_view after_quote = javascript ? "+" : "+%'\"";
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // Opening and closing quotes are not told apart; each quote is tested on both sides. In "'a' +
  // b" the second quote finds the "+" after it, in "b + 'a'" the first quote finds the "+" before
  // it.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (quotes.find(code[i]) == std::string_view::npos) continue;
    std::size_t j = i + 1;
    while (j < code.size() && blank(code[j])) ++j;
    if (j < code.size() && after_quote.find(code[j]) != std::string_view::npos) {
      return "its inline code joins pieces of text (" + std::string(code.substr(i, j + 1 - i)) + ")";
    }
    // k stops just behind the last character that is not blank, so code[k - 1] is that character;
    // k at 0 means that only blanks came before.
    std::size_t k = i;
    while (k > 0 && blank(code[k - 1])) --k;
    if (k > 0 && code[k - 1] == '+') return "its inline code joins pieces of text (+" + std::string(1, code[i]) + ")";
  }
  // What this adds to the loop above are the fixed entries, such as "${" in JavaScript or a slash
  // right before a closing quote. They hold no letters, so the code is searched as written.
  for (const std::string& join : inline_code_joins(language)) {
    if (text::contains(code, join)) return "its inline code joins pieces of text (" + join + ")";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- make

// Variables that make's own rules and most makefiles run as programs, or
// that change how make itself runs.
bool names_a_program(const std::string& variable) {
  static const std::set<std::string_view> names = {
      "SHELL", "MAKESHELL", "MAKE", "MAKEFILES", "MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS", "MAKEOVERRIDES",
      "AR", "AS", "CC", "CXX", "CPP", "FC", "F77", "M2C", "PC", "CO", "GET", "LEX", "YACC", "LINT", "MAKEINFO",
      "TEX", "TEXI2DVI", "WEAVE", "CWEAVE", "TANGLE", "CTANGLE", "RM", "LD", "NM", "STRIP", "OBJCOPY",
      "OBJDUMP", "RANLIB", "INSTALL", "LN", "MV", "CP", "MKDIR", "ECHO", "SED", "AWK", "GREP", "TAR", "PYTHON",
      "PYTHON3", "PIP", "PYTEST", "PERL", "RUBY", "NODE", "NPM", "NPX", "YARN", "PNPM", "BUN", "GO", "CARGO",
      "RUSTC", "RUSTDOC", "JAVA", "JAVAC", "DOTNET", "GIT", "DOCKER", "CMAKE", "NINJA", "CTEST", "BASH", "SH",
      "ENV"};
  // The case is ignored, so "cc" is treated like "CC". A name counts when it is listed, holds a
  // dot or ends in one of the suffixes: "HOST_CC" through "CC", "TEST_RUNNER" through "RUNNER".
  std::string upper = variable;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (names.count(upper)) return true;
  // COMPILE.c, LINK.o: the command lines of make's own rules.
  if (upper.find('.') != npos) return true;
  for (std::string_view suffix : {"CC", "CXX", "LD", "SHELL", "_CMD", "_COMMAND", "_PROGRAM", "_PROG", "_EXE",
                                  "_BIN", "WRAPPER", "LAUNCHER", "RUNNER"}) {
    if (text::ends_with(upper, suffix)) return true;
  }
  return false;
}

// A variable set on make's command line overrides the makefile's.
Reason make_override(std::string variable, const std::string& value) {
  // The caller cuts at the first "=", so the operator's other characters are still at the end of
  // the name: "X!=cmd" arrives as "X!".
  if (variable.ends_with('!')) return "it sets a make variable to what a command prints (" + variable + "=)";
  // "CC:=x", "CC?=x" and "CC::=x" all become "CC" here. Without this the name would not be found
  // in the list.
  while (!variable.empty() && (variable.back() == '+' || variable.back() == '?' || variable.back() == ':')) {
    variable.pop_back();
  }
  if (names_a_program(variable)) return "it replaces a program that make runs (" + variable + ")";
  // "$(shell ...)", "a b", "x;y": make code or a command line.
  if (value.find_first_of(" \t'\"`$;|&<>()\\") != npos) {
    return "it sets a make variable to a command line or make code (" + variable + ")";
  }
  // Separators are tried one at a time. That is enough, since a piece that starts with "-" follows
  // either the start of the value or one of the three: "a:x,-b" is caught at the comma.
  for (const char separator : {',', ':', '='}) {
    for (const std::string& piece : text::split(value, separator)) {
      if (piece.starts_with("-")) return "it passes options to a program that make runs (" + variable + ")";
    }
  }
  return std::nullopt;
}

Reason check_make(const Words& words, const ArgumentContext& context) {
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") continue;
    if (v.starts_with("--")) {
      // GNU make takes any unambiguous abbreviation of a long option.
      const std::string name = option_name(v);
      // One letter is not enough, because "--e" also begins --environment-overrides; "--ev" is the
      // first form that can only be --eval.
      if (name.size() >= 2 && std::string_view("eval").starts_with(name)) return "it hands make code to run (--eval)";
      continue;
    }
    if (is_dash_word(words[k])) {
      // The letters are read in order, so "-kE" is found as well as "-E".
      for (std::size_t c = 1; c < v.size(); ++c) {
        if (v[c] == 'E') return "it hands make code to run (-E)";
        if (std::string_view("CfIjloOW").find(v[c]) != std::string_view::npos) {
          if (c + 1 == v.size()) ++k;  // its value is the next word
          break;
        }
      }
      continue;
    }
    // A word such as "CC=x" sets a variable wherever it stands among the targets. With nothing
    // before the "=" there is no name to judge.
    if (const std::size_t equals = v.find('='); equals != npos && equals > 0) {
      if (auto reason = make_override(v.substr(0, equals), v.substr(equals + 1))) return reason;
    }
  }
  // Reads all words again, also those the loop stepped over as option values, so the folder after
  // "-C" and the file after "-f" are checked as paths.
  return outside_in_words(words, 1, context.workspace);
}

// ---------------------------------------------------------------- go, cargo, package managers

Reason check_go(const Words& words, const ArgumentContext& context) {
  // Starts behind the subcommand. Go takes its flags with one dash or two, and option_name removes
  // either, so "-exec" and "--exec" meet the same test.
  for (std::size_t k = 2; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "-args" || v == "--args") break;  // the rest goes to the test binary
    if (!is_dash_word(words[k])) continue;
    const std::string name = option_name(v);
    if (name == "exec" || name == "toolexec" || name == "vettool") {
      return "it hands go a program to run (-" + name + ")";
    }
    if (name == "overlay") return "it replaces the package's files with others (-overlay)";
    if (name == "ldflags" || name == "gcflags" || name == "asmflags" || name == "gccgoflags") {
      // These flags carry options for another tool inside their value: "-ldflags=-extld=x" gives
      // "-extld=x", which holds "extld". The search is for a substring, so "-extldflags" is
      // refused too.
      if (option_value(words, k).find("extld") != npos) return "it hands the linker another program (-" + name + ")";
    }
  }
  return outside_in_words(words, 2, context.workspace);
}

// Settings that name no program, no file and no place.
bool harmless_cargo_setting(const std::string& setting) {
  // Works as a list of what is allowed: a key that matches none of the forms below is refused.
  // Only the key decides, the value is not looked at.
  const std::size_t equals = setting.find('=');
  if (equals == npos) return false;  // a file of settings
  const std::string key = text::trim(setting.substr(0, equals));
  // Quotes, brackets and blanks could write a key in another way than the plain dotted one that
  // the split below understands.
  if (key.find_first_of("\"'[] \t") != npos) return false;
  const std::vector<std::string> parts = text::split(key, '.');
  static const std::set<std::string_view> profile = {"opt-level", "debug", "debug-assertions", "overflow-checks",
                                                     "lto", "codegen-units", "incremental", "panic", "strip",
                                                     "split-debuginfo"};
  if (parts.size() == 2 && parts[0] == "build") return parts[1] == "jobs" || parts[1] == "incremental";
  if (parts.size() == 2 && parts[0] == "net") return parts[1] == "offline";
  if (parts.size() >= 2 && parts[0] == "term") return true;
  // "profile.release.lto=true" has three parts and passes. A longer key such as
  // "profile.release.package.x.lto" does not, as the count must be exact.
  return parts.size() == 3 && parts[0] == "profile" && profile.count(parts[2]) > 0;
}

Reason check_cargo(const Words& words, const ArgumentContext& context) {
  for (std::size_t k = 2; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") break;  // the rest goes to the test binary or rustfmt
    if (v == "--config" || v.starts_with("--config=")) {
      // The index moves over a separate value. If "--config" is the last word the setting is
      // empty, has no "=", and is refused.
      const std::string setting = option_value(words, k);
      if (!harmless_cargo_setting(setting)) return "it changes what cargo runs or where (--config " + setting + ")";
    } else if (v.starts_with("-Z")) {
      return "it turns on unstable cargo behaviour (" + v + ")";
    }
  }
  return outside_in_words(words, 2, context.workspace);
}

Reason check_package_script(const Words& words, const ArgumentContext& context) {
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") break;  // the rest goes to the script
    if (!v.starts_with("--")) continue;
    // npm takes any unambiguous abbreviation of a long option.
    const std::string name = option_name(v);
    // Any prefix of two or more letters counts, so "--sc" is reported as --script-shell and "--sh"
    // as --shell. The message gives the full name, not the one written.
    for (std::string_view hazard : {"script-shell", "node-options", "shell", "call"}) {
      if (name.size() >= 2 && hazard.starts_with(name)) {
        return "it hands the package manager another shell or program (--" + std::string(hazard) + ")";
      }
    }
  }
  return outside_in_words(words, 1, context.workspace);
}

Reason check_mypy(const Words& words, const ArgumentContext& context) {
  // Word 0 may be read along, as a program name has no leading dash and gives an empty name. The
  // check also serves "python -m mypy", where python_module puts the name first.
  for (const Word& word : words) {
    const std::string name = is_dash_word(word) ? option_name(word.value) : std::string();
    if (name == "install-types") return "it downloads and installs packages (--install-types)";
    if (name == "python-executable") return "it runs another Python (--python-executable)";
  }
  return outside_in_words(words, 1, context.workspace);
}

// ---------------------------------------------------------------- interpreters

// A script and the arguments after it.
Reason script(const Words& words, std::size_t k, const ArgumentContext& context) {
  // No script after the options is no reason to refuse. Only the place of the script is judged,
  // its contents are not read.
  if (k >= words.size()) return std::nullopt;
  if (reaches_outside(words[k], context.workspace)) return "it runs " + words[k].value + ", a script outside the worktree";
  return outside_in_words(words, k + 1, context.workspace);
}

// Every word but the inline code, for paths.
Reason outside_but_code(Words words, std::size_t code, const ArgumentContext& context) {
  // Takes a copy of the words because it removes one. The code has been judged by
  // inline_code_hazard and would be misread as a list of paths. An index past the end, such as
  // npos, removes nothing; callers pass it when the code is attached to its option.
  if (code < words.size()) words.erase(words.begin() + static_cast<std::ptrdiff_t>(code));
  return outside_in_words(words, 1, context.workspace);
}

Reason python_module(const std::string& module, const Words& rest, const ArgumentContext& context) {
  const std::string name = text::lower_ascii(module);
  if (name == "pip" || name == "pip3") {
    // The first word without a dash is taken as pip's subcommand, so an option's separate value in
    // front of it counts as the subcommand and is refused unless it is one of the reading ones.
    const auto subcommand = std::find_if(rest.begin(), rest.end(), [](const Word& w) { return !is_dash_word(w); });
    static const std::set<std::string_view> reading = {"list", "show", "freeze", "check", "help"};
    const bool only_version = subcommand == rest.end() && !rest.empty() &&
                              std::all_of(rest.begin(), rest.end(), [](const Word& w) {
                                return w.value == "--version" || w.value == "-V";
                              });
    // "pip --version" passes without a subcommand, while a bare "pip" is refused, since
    // only_version needs at least one word.
    if (!only_version && (subcommand == rest.end() || !reading.count(subcommand->value))) {
      return "it installs or downloads packages (-m " + module + ")";
    }
  }
  static const std::set<std::string_view> installers = {"ensurepip", "pipx",  "poetry", "pdm", "hatch",
                                                        "uv",        "conda", "mamba",  "build", "twine",
                                                        "tox",       "nox",   "easy_install", "setuptools"};
  if (installers.count(name)) return "it installs or downloads packages (-m " + module + ")";
  // Builds the command as if the tool had been called directly: "python -m mypy src" becomes "mypy
  // src", so that the entry point finds the name at word 0.
  Words command = {literal_word(name)};
  command.insert(command.end(), rest.begin(), rest.end());
  if (name == "pytest" || name == "mypy" || name == "ruff") return unsafe_program_arguments(command, context);
  return outside_in_words(command, 1, context.workspace);
}

Reason check_python(const Words& words, const ArgumentContext& context) {
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    // The program comes from standard input here, so only the words after it are left to check for
    // paths.
    if (v == "-") return outside_in_words(words, k + 1, context.workspace);
    if (v == "--") return script(words, k + 1, context);
    if (v.starts_with("--")) {
      // Its value is the next word, which would otherwise be taken for the script.
      if (v == "--check-hash-based-pycs") ++k;
      continue;
    }
    if (!is_dash_word(words[k])) return script(words, k, context);
    for (std::size_t c = 1; c < v.size(); ++c) {
      const char letter = v[c];
      // These four letters take a value; the others are plain flags, so in "-Bc" the loop goes
      // past "B" and finds "c".
      if (letter != 'c' && letter != 'm' && letter != 'W' && letter != 'X') continue;
      const ShortValue value = short_value(words, k, c);
      if (letter == 'c') {
        if (auto reason = inline_code_hazard(value.text, CodeLanguage::Python)) return reason;
        // After -c or -m Python reads no more options of its own, so the check ends here and later
        // words count as arguments. The code is left out of the path check only when it was a word
        // of its own.
        return outside_but_code(words, value.separate ? k : npos, context);
      }
      if (letter == 'm') return python_module(value.text, words_from(words, k + 1), context);
      if (letter == 'X') {
        // A value such as "pycache_prefix=/tmp/x" names a folder; outside_in_value looks at the
        // part after "=" by itself.
        if (auto reason = outside_in_value(value.text, context.workspace)) return reason;
      }
      break;
    }
  }
  return std::nullopt;
}

// What node --require, --import or --loader loads.
Reason module_hazard(const std::string& module, const ArgumentContext& context) {
  // Catches "data:" and "https:" addresses, and also any other name with a colon, "node:fs"
  // included.
  if (module.find(':') != npos) return "it loads code from an address (" + module + ")";
  // Other names are looked up as packages by node and not as paths, so a bare "tsx" passes.
  if (module.starts_with(".") || module.starts_with("/") || module.starts_with("~")) {
    if (outside_in_value(module, context.workspace)) return "it loads " + module + ", code outside the worktree";
  }
  return std::nullopt;
}

// The code of node's -e, -p, -pe, --eval or --print at `k`. Node takes no
// value attached to a short option and no cluster but "-pe", and in
// "-p -e CODE" the code is the later word; every word after the option may
// be the code.
Reason node_code(const Words& words, std::size_t k, const ArgumentContext& context) {
  // In "node -p -e CODE a.txt" k is 1 and `code` becomes 3. Words 2 to 4 are all judged as code,
  // then word 3 is left out and the rest are checked as paths. If only options follow, `code`
  // equals the size and no word is removed.
  std::size_t code = k + 1;
  while (code < words.size() && is_dash_word(words[code])) ++code;
  for (std::size_t j = k + 1; j < words.size(); ++j) {
    if (auto reason = inline_code_hazard(words[j].value, CodeLanguage::JavaScript)) return reason;
  }
  return outside_but_code(words, code, context);
}

Reason check_node(const Words& words, const ArgumentContext& context) {
  static const std::set<std::string_view> code = {"eval", "print"};
  static const std::set<std::string_view> modules = {"require", "import", "loader", "experimental-loader"};
  static const std::set<std::string_view> with_value = {
      "env-file", "env-file-if-exists", "watch-path", "cpu-prof-dir", "heap-prof-dir", "diagnostic-dir",
      "report-dir", "report-directory", "redirect-warnings", "experimental-policy", "input-type", "title",
      "conditions", "test-reporter", "test-reporter-destination", "run", "disable-warning", "stack-trace-limit",
      "test-name-pattern", "test-skip-pattern", "inspect-port", "openssl-config", "icu-data-dir"};
  // Options are read until the first plain word, which is the script; from there on the words
  // belong to it. An option that takes a separate value must move k over it, or that value would
  // be taken for the script.
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "-") return outside_in_words(words, k + 1, context.workspace);
    if (v == "--") return script(words, k + 1, context);
    if (v.starts_with("--")) {
      const std::string name = option_name(v);
      const bool attached = v.find('=') != npos;
      if (code.count(name)) {
        if (attached) {
          // With "--eval=CODE" the code is in the option's own word, so there is no index to leave
          // out and npos is passed on.
          if (auto reason = inline_code_hazard(option_value(words, k), CodeLanguage::JavaScript)) return reason;
          return outside_but_code(words, npos, context);
        }
        return node_code(words, k, context);
      }
      if (modules.count(name)) {
        // option_value takes either form and moves k for the separate one. `v` still refers to the
        // option's own word, so the check after these branches reads that word and not the value.
        if (auto reason = module_hazard(option_value(words, k), context)) return reason;
      } else if (with_value.count(name) && !attached && k + 1 < words.size()) {
        if (auto reason = outside_in_value(words[++k].value, context.workspace)) return reason;
      }
      if (auto reason = outside_in_value(v, context.workspace)) return reason;
      continue;
    }
    if (!is_dash_word(words[k])) return script(words, k, context);
    for (std::size_t c = 1; c < v.size(); ++c) {
      const char letter = v[c];
      if (letter != 'e' && letter != 'p' && letter != 'r' && letter != 'C') continue;
      // Passes the index of the option, not of the code, since node_code finds the code itself
      // among the later words.
      if (letter == 'e' || letter == 'p') return node_code(words, k, context);
      const ShortValue value = short_value(words, k, c);
      if (letter == 'r') {
        if (auto reason = module_hazard(value.text, context)) return reason;
      }
      break;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- npx

Reason check_npx(const Words& words, const ArgumentContext& context) {
  // A list of what is allowed: an option outside it is refused, "--yes" and "--package" among
  // them, because it may make npx fetch something.
  static const std::set<std::string_view> local_only = {"--no", "--no-install", "-q", "--quiet", "--offline",
                                                        "--prefer-offline"};
  std::size_t k = 1;
  for (; k < words.size() && is_dash_word(words[k]); ++k) {
    if (words[k].value == "--") {
      ++k;
      break;
    }
    if (!local_only.count(words[k].value)) return "it lets npx fetch or run another package (" + words[k].value + ")";
  }
  if (k >= words.size()) return std::nullopt;
  const std::string& tool = words[k].value;
  // The name has to be a plain one, as it is joined to a folder below. "eslint@8" asks for a
  // version, and a slash, colon or leading dot makes it a path or an address.
  if (!words[k].literal() || tool.find_first_of("/@:\\") != npos || tool.starts_with(".")) {
    return "npx would fetch " + tool + " to run it";
  }
  if (!context.workspace) return "npx would download " + tool + " unless the worktree has it installed";
  const std::string installed = "node_modules/.bin/" + tool;
  std::error_code error;
  // With the error code given, exists does not throw, and a failed lookup counts as not installed.
  // The second test refuses an entry whose path leads out of the worktree.
  if (!fs::exists(context.workspace->folder / installed, error) || reaches_outside(literal_word(installed), context.workspace)) {
    return "the worktree has no " + tool + " in node_modules/.bin, so npx would download it";
  }
  // The tool becomes word 0, so "npx eslint src" is checked as "eslint src", and a tool that runs
  // code gets its own check.
  const Words command = words_from(words, k);
  if (tool != "npx" && runs_programs(tool)) return unsafe_program_arguments(command, context);
  return outside_in_words(command, 1, context.workspace);
}

}  // namespace

// Compares the name exactly as given. A program with a check of its own in
// unsafe_program_arguments has to be listed here too, or "npx" and "uv run" would give it the path
// check alone.
bool runs_programs(std::string_view command_name) {
  static const std::set<std::string_view> names = {"make", "go",   "cargo", "dotnet", "npm",    "pnpm",
                                                   "yarn", "bun",  "pytest", "mypy",  "eslint", "tsc",
                                                   "ruff", "uv",   "python", "python3", "node", "npx"};
  return names.count(command_name) > 0;
}

// The name is lowered before the comparison, so "Make" gets the check for make. An empty command
// gives no reason.
std::optional<std::string> unsafe_program_arguments(const Words& words, const ArgumentContext& context) {
  if (words.empty()) return std::nullopt;
  const std::string name = text::lower_ascii(words[0].value);
  if (name == "make") return check_make(words, context);
  if (name == "go") return check_go(words, context);
  if (name == "cargo") return check_cargo(words, context);
  if (name == "npm" || name == "pnpm" || name == "yarn" || name == "bun") return check_package_script(words, context);
  if (name == "mypy") return check_mypy(words, context);
  if (name == "python" || name == "python3") return check_python(words, context);
  if (name == "node") return check_node(words, context);
  if (name == "npx") return check_npx(words, context);
  // "uv run python -c CODE" is checked as "python -c CODE": dropping two words puts the program at
  // word 0, where the checks expect it. The size is tested first because words[2] is read.
  if (name == "uv" && words.size() > 2 && words[1].value == "run" && runs_programs(words[2].value) &&
      words[2].value != "uv") {
    return unsafe_program_arguments(words_from(words, 2), context);
  }
  // The listed programs without a branch above, such as pytest, eslint, tsc and ruff, are checked
  // only for paths.
  return outside_in_words(words, 1, context.workspace);
}

// inline_code_hazard looks for these as substrings without regard to case, so a short entry
// refuses much. A bracket or quote in an entry narrows it: "chr(" finds the call but not "chrome",
// and "net'" finds the end of "'node:net'". The lists are built once and live to the end of the
// program, so the reference stays valid.
const std::vector<std::string>& inline_code_words(CodeLanguage language) {
  static const std::vector<std::string> python = {
      // running another program or loading code
      "system", "popen", "subprocess", "spawn", "exec", "fork", "import pty", "pty.", "ctypes", "eval",
      "__import__", "importlib", "runpy", "import pip", "pip.main", "pickle", "marshal", "compile(", "code.",
      "builtins", "getattr", "globals(", "vars(", "locals(", "__", "operator", "argv", "input(",
      // downloading, connecting
      "http", "urllib", "requests", "socket", "ftplib",
      // places outside the worktree
      "home", "environ", "getenv", "userprofile", "tmpdir", "tempfile", "chdir", "parent", "dirname",
      "symlink", "readlink", "pardir", "os.sep", "abspath", "realpath", "resolve(", "expanduser", "expandvars",
      "getcwd", "cwd(", "listdir", "scandir", "walk(", "glob",
      // names and paths made of pieces
      "chr(", "bytes(", "bytearray", "decode", "fromhex", "unhexlify", "b64", "codecs", "lower(", "upper(",
      "casefold", "capitalize", "swapcase", "title(", "format", "Template", "translate(", "maketrans", "join(",
      "replace(", "reverse", "[::"};
  static const std::vector<std::string> javascript = {
      // running another program or loading code ("exec", "spawn" and "fork"
      // name child_process's calls)
      "exec", "spawn", "fork", "eval", "Function", "vm'", "vm\"", "import(", "process.binding", "dlopen",
      "globalThis", "Reflect", "constructor", "process[", "mainModule", "module.", "argv",
      // downloading, connecting
      "http", "fetch", "net'", "net\"", "tls'", "tls\"", "dgram",
      // places outside the worktree
      "home", "process.env", "userprofile", "userInfo", "tmpdir", "chdir", "parent", "dirname", "symlink",
      "readlink", "realpath", "resolve(", "cwd(", "readdir", "opendir", "glob", ".sep",
      // names and paths made of pieces
      "fromCharCode", "fromCodePoint", "atob(", "Buffer", "unescape", "decodeURI", "String.raw", "toLowerCase",
      "toUpperCase", "concat(", "slice(", "substr", "padStart", "padEnd", "repeat(", "join(", "replace(",
      "reverse"};
  return language == CodeLanguage::Python ? python : javascript;
}

// Covers code such as "for f in sys.stdin: open(f)", where the path is in the input and not in the
// code, so that no search of the code could find it.
const std::pair<std::string, std::string>& inline_code_pair(CodeLanguage language) {
  static const std::pair<std::string, std::string> python = {"stdin", "open("};
  static const std::pair<std::string, std::string> javascript = {"stdin", "readFile"};
  return language == CodeLanguage::Python ? python : javascript;
}

const std::vector<std::string>& inline_code_joins(CodeLanguage language) {
  // Starts from the fixed entries in `out` and adds the joins around each quote, with no blank or
  // one. For "'" and "+" these are "+'", "+ '", "'+" and "' +".
  const auto joins = [](std::string_view quotes, std::string_view after, std::vector<std::string> out) {
    for (const char quote : quotes) {
      const std::string q(1, quote);
      for (const char* plus : {"+", "+ "}) out.push_back(plus + q);
      for (const char next : after) {
        for (const char* blanks : {"", " "}) out.push_back(q + blanks + next);
      }
    }
    return out;
  };
  static const std::vector<std::string> python = joins("'\"", "+%'\"", {"}/", "/'", "/\""});
  static const std::vector<std::string> javascript = joins("'\"`", "+", {"${", "}/", "/'", "/\"", "/`"});
  return language == CodeLanguage::Python ? python : javascript;
}

}  // namespace korvane::security
