#include "core/security/arguments.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string_view>

#include "core/security/branches.hpp"
#include "core/security/option_reading.hpp"
#include "core/security/programs.hpp"
#include "core/support/text.hpp"

namespace korvane::security {
namespace {

namespace fs = std::filesystem;
using shell::Word;
// ---------------------------------------------------------------- paths

// True when a glob component could match "..": bash 5.2 never lets a glob
// match "." or "..", older ones (macOS's) let ".?" and ".*" do, and whether
// "[.]" matches a leading dot is left open by POSIX.
bool may_match_parent(const std::string& part) {
  if (part.size() < 2 || part.find_first_of("*?[") == std::string::npos) return false;
  return part[0] == '.' || (part[0] == '[' && part.find('.') != std::string::npos);
}

// True when the relative path climbs above the worktree from `depth` folders
// below it, or a component could be matched to ".." by a glob.
bool climbs_out(std::string_view path, bool globbing, int depth = 0) {
  for (const std::string& part : text::split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return true;
      continue;
    }
    if (globbing && may_match_parent(part)) return true;
    ++depth;
  }
  return false;
}

bool inside(const fs::path& path, const fs::path& workspace) {
  const fs::path normal = path.lexically_normal();
  const fs::path base = workspace.lexically_normal();
  auto p = normal.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == normal.end() || *p != *b) return false;
  }
  return true;
}

Reason globs_before_options_end(const std::vector<Word>& words, std::size_t from) {
  for (std::size_t k = from; k < words.size(); ++k) {
    if (words[k].value == "--" && words[k].literal()) return std::nullopt;
    if (words[k].globs) return "an unquoted glob could expand to one of its options";
  }
  return std::nullopt;
}

Reason outside_operands(const std::vector<Word>& operands, std::size_t skip, const ArgumentContext& context) {
  for (std::size_t k = skip; k < operands.size(); ++k) {
    if (reaches_outside(operands[k], context.workspace)) return "it reaches " + operands[k].value + " outside the worktree";
  }
  return std::nullopt;
}

Reason outside_values(const Arguments& arguments, const ArgumentContext& context) {
  for (const Option& option : arguments.options) {
    if (option.value && reaches_outside(*option.value, context.workspace)) {
      return "it reaches " + option.value->value + " outside the worktree";
    }
  }
  return std::nullopt;
}

Reason paths_of(const Arguments& arguments, std::size_t skip, const ArgumentContext& context) {
  if (auto reason = outside_values(arguments, context)) return reason;
  return outside_operands(arguments.operands, skip, context);
}

// The worktree and the folder a command runs in, as the system sees them.
struct RealPlace {
  fs::path root;
  fs::path folder;
};

std::optional<RealPlace> real_place(const Place& place) {
  std::error_code error;
  const fs::path root = fs::absolute(place.worktree, error);
  if (error) return std::nullopt;
  const fs::path folder = place.folder.is_absolute() ? place.folder : root / place.folder;
  const std::optional<fs::path> real_root = followed(root);
  const std::optional<fs::path> real_folder = followed(folder);
  if (!real_root || !real_folder || !inside(*real_folder, *real_root)) return std::nullopt;
  return RealPlace{*real_root, *real_folder};
}

// How many folders below the worktree the command runs.
int depth_below(const RealPlace& place) {
  int depth = 0;
  for (const fs::path& part : place.folder.lexically_relative(place.root)) depth += part != "." && !part.empty();
  return depth;
}

// True when a path inside the worktree by its text leads outside through a
// symbolic link (one the repository holds, or one made earlier).
bool leaves_through_links(std::string_view path, const RealPlace& place) {
  const fs::path target = !path.empty() && path.front() == '/' ? fs::path(std::string(path)) : place.folder / std::string(path);
  const std::optional<fs::path> real = followed(target);
  return !real || !inside(*real, place.root);
}

// Entries a glob may look at before the policy gives up on it.
constexpr std::size_t kGlobEntries = 10000;

// True when something the glob `pattern` matches now (a folder on its way
// included) leads out of the worktree, or when it matches too much to look
// at. The shell's rules: each component matches names in its folder, and a
// leading dot only by a dot.
bool matches_lead_out(std::string_view pattern, const RealPlace& place) {
  std::vector<fs::path> current = {!pattern.empty() && pattern.front() == '/' ? fs::path("/") : place.folder};
  std::size_t looked = 0;
  for (const std::string& part : text::split(pattern, '/')) {
    if (part.empty() || current.empty()) continue;
    std::vector<fs::path> next;
    if (part.find_first_of("*?[") == std::string::npos) {
      for (const fs::path& at : current) next.push_back(at / part);
    } else {
      for (const fs::path& at : current) {
        std::error_code error;
        for (fs::directory_iterator it(at, error), end; !error && it != end; it.increment(error)) {
          if (++looked > kGlobEntries) return true;
          const std::string name = it->path().filename().string();
          if (::fnmatch(part.c_str(), name.c_str(), FNM_PERIOD) == 0) next.push_back(at / name);
        }
      }
    }
    for (const fs::path& match : next) {
      if (++looked > kGlobEntries) return true;
      const std::optional<fs::path> real = followed(match);
      if (!real || !inside(*real, place.root)) return true;
    }
    current = std::move(next);
  }
  return false;
}

// Entries a walk for links looks at before it gives up (a checkout of
// most repositories holds fewer).
constexpr std::size_t kWalkEntries = 200000;

// ---------------------------------------------------------------- sed

bool harmless_output_file(std::string_view name) { return name == "/dev/stdout" || name == "/dev/stderr"; }

// Reads a sed script command by command; anything it cannot read, and every
// command that runs, writes or reads outside, makes it unsafe.
class SedScript {
 public:
  SedScript(std::string_view script, const ArgumentContext& context) : s_(script), context_(context) {}

  Reason check() {
    while (true) {
      skip_separators();
      if (at_end()) return std::nullopt;
      if (peek() == '#') {
        skip_line();
        continue;
      }
      if (peek() == '}') {
        ++i_;
        continue;
      }
      if (!address()) return "its script is not one this policy can read";
      skip_spaces();
      if (peek() == ',') {
        ++i_;
        skip_spaces();
        if (peek() == '+' || peek() == '~') ++i_;
        if (!address()) return "its script is not one this policy can read";
        skip_spaces();
      }
      while (peek() == '!') ++i_, skip_spaces();
      if (at_end()) return "its script is not one this policy can read";
      if (auto reason = command()) return reason;
    }
  }

 private:
  std::string_view s_;
  const ArgumentContext& context_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_spaces() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  void skip_separators() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == ';') ++i_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  std::string rest_of_line() {
    skip_spaces();
    const std::size_t start = i_;
    skip_line();
    return std::string(s_.substr(start, i_ - start));
  }

  bool delimited(char delimiter) {
    while (!at_end()) {
      const char c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == delimiter) {
        return true;
      } else if (c == '\n') {
        return false;
      }
    }
    return false;
  }

  bool address() {
    const char c = peek();
    if (c >= '0' && c <= '9') {
      while (peek() >= '0' && peek() <= '9') ++i_;
      if (peek() == '~') {
        ++i_;
        while (peek() >= '0' && peek() <= '9') ++i_;
      }
      return true;
    }
    if (c == '$') {
      ++i_;
      return true;
    }
    if (c == '/' || c == '\\') {
      char delimiter = '/';
      if (c == '\\') {
        ++i_;
        delimiter = peek();
        if (!delimiter || delimiter == '\n' || delimiter == '\\') return false;
      }
      ++i_;
      if (!delimited(delimiter)) return false;
      while (peek() == 'I' || peek() == 'M') ++i_;
      return true;
    }
    return true;  // no address
  }

  Reason read_path(std::string name) {
    if (name.empty() || harmless_output_file(name) || name == "/dev/stdin") return std::nullopt;
    if (reaches_outside(literal_word(name), context_.workspace)) return "its script reads " + name + " outside the worktree";
    return std::nullopt;
  }

  Reason end_of_command() {
    skip_spaces();
    const char c = peek();
    if (at_end() || c == ';' || c == '\n' || c == '}' || c == '#') return std::nullopt;
    return "its script is not one this policy can read";
  }

  Reason command() {
    const char c = s_[i_++];
    switch (c) {
      case '{':
        return std::nullopt;
      case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N': case 'p':
      case 'P': case 'x': case 'z': case 'F':
        return end_of_command();
      case 'l': case 'q': case 'Q': case 'L':
        skip_spaces();
        while (peek() >= '0' && peek() <= '9') ++i_;
        return end_of_command();
      case ':':
        skip_spaces();
        while (!at_end() && peek() != '\n' && peek() != ';') ++i_;
        return std::nullopt;
      case 'b': case 't': case 'T':
        skip_spaces();
        while (!at_end() && peek() != '\n' && peek() != ';' && peek() != '}') ++i_;
        return std::nullopt;
      case 'a': case 'i': case 'c':
        // The text runs to the end of the line; a backslash carries it on.
        while (!at_end()) {
          const char t = s_[i_++];
          if (t == '\\') {
            ++i_;
          } else if (t == '\n') {
            break;
          }
        }
        return std::nullopt;
      case 'r': case 'R':
        return read_path(rest_of_line());
      case 'w': case 'W': {
        const std::string name = rest_of_line();
        if (harmless_output_file(name)) return std::nullopt;
        return "its script writes the file " + name;
      }
      case 'e':
        return "its script runs a command (e)";
      case 'v':
        while (!at_end() && peek() != '\n' && peek() != ';') ++i_;
        return std::nullopt;
      case 'y': {
        const char delimiter = peek();
        if (!delimiter || delimiter == '\n' || delimiter == '\\') return "its script is not one this policy can read";
        ++i_;
        if (!delimited(delimiter) || !delimited(delimiter)) return "its script is not one this policy can read";
        return end_of_command();
      }
      case 's': {
        const char delimiter = peek();
        if (!delimiter || delimiter == '\n' || delimiter == '\\') return "its script is not one this policy can read";
        ++i_;
        if (!delimited(delimiter) || !delimited(delimiter)) return "its script is not one this policy can read";
        while (!at_end()) {
          const char flag = peek();
          if (flag == 'e') return "its script runs a command (the s command's e flag)";
          if (flag == 'w') {
            ++i_;
            const std::string name = rest_of_line();
            if (harmless_output_file(name)) return std::nullopt;
            return "its script writes the file " + name;
          }
          if (flag == 'g' || flag == 'p' || flag == 'i' || flag == 'I' || flag == 'm' || flag == 'M' ||
              (flag >= '0' && flag <= '9')) {
            ++i_;
            continue;
          }
          break;
        }
        return end_of_command();
      }
      default:
        return "its script is not one this policy can read";
    }
  }
};

// GNU sed takes every unambiguous abbreviation of its long options:
// "--in" is --in-place, "--e=1e id" an --expression, "--fi" --file.
Reason check_sed(const std::vector<Word>& words, const ArgumentContext& context) {
  bool sandbox = false;
  bool options_over = false;
  std::vector<Word> scripts;
  std::vector<Word> operands;
  for (std::size_t k = 1; k < words.size(); ++k) {
    const Word& word = words[k];
    const std::string& v = word.value;
    if (options_over || !word.literal() || v.size() < 2 || v[0] != '-') {
      operands.push_back(word);
      continue;
    }
    if (v == "--") {
      options_over = true;
      continue;
    }
    if (v.starts_with("--")) {
      if (abbreviates(v, "--in-place", 3)) return "it edits files in place (--in-place)";
      if (abbreviates(v, "--file", 4)) return "it reads its script from a file";
      if (abbreviates(v, "--sandbox", 4)) sandbox = true;
      const bool expression = abbreviates(v, "--expression", 3);
      if (expression || abbreviates(v, "--line-length", 3)) {
        const std::size_t equals = v.find('=');
        std::optional<Word> value;
        if (equals != std::string::npos) {
          value = literal_word(v.substr(equals + 1));
        } else if (k + 1 < words.size()) {
          value = words[++k];
        }
        if (expression) {
          if (!value) return "its script is missing";
          scripts.push_back(*value);
        }
      }
      continue;
    }
    for (std::size_t c = 1; c < v.size(); ++c) {
      const char letter = v[c];
      if (letter == 'i') return "it edits files in place (-i)";
      if (letter == 'f') return "it reads its script from a file";
      if (letter == 'e' || letter == 'l') {
        std::optional<Word> value;
        if (c + 1 < v.size()) {
          value = literal_word(v.substr(c + 1));
        } else if (k + 1 < words.size()) {
          value = words[++k];
        }
        if (letter == 'e') {
          if (!value) return "its script is missing";
          scripts.push_back(*value);
        }
        break;
      }
    }
  }
  std::size_t files_from = 0;
  if (scripts.empty()) {
    if (operands.empty()) return "its script is missing";
    scripts.push_back(operands.front());
    files_from = 1;
  }
  for (const Word& script : scripts) {
    if (!script.literal()) return "its script is known only when it runs";
    if (!sandbox) {
      if (auto reason = SedScript(script.value, context).check()) return reason;
    }
  }
  return outside_operands(operands, files_from, context);
}

// ---------------------------------------------------------------- awk

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads an awk program as far as the policy needs: strings, regular
// expressions, comments, and the statements that run commands, open pipes,
// read files or redirect output.
Reason check_awk_program(std::string_view p) {
  int depth = 0;
  int print_depth = -1;       // the parenthesis depth of the print statement in force
  bool getline_seen = false;  // in this statement
  bool value_before = false;  // a "/" here divides rather than opens a regular expression
  const auto special_target = [&](std::size_t at) -> std::size_t {
    for (std::string_view special : {"\"/dev/stderr\"", "\"/dev/stdout\""}) {
      if (p.substr(at, special.size()) == special) return special.size();
    }
    return 0;
  };
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < p.size() && p[j] != '"') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return "its program is not one this policy can read";
      i = j + 1;
      value_before = true;
      continue;
    }
    if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && !value_before) {
      std::size_t j = i + 1;
      bool in_class = false;
      while (j < p.size() && (in_class || p[j] != '/')) {
        if (p[j] == '\\') {
          ++j;
        } else if (p[j] == '[') {
          in_class = true;
        } else if (p[j] == ']') {
          in_class = false;
        } else if (p[j] == '\n') {
          return "its program is not one this policy can read";
        }
        ++j;
      }
      if (j >= p.size()) return "its program is not one this policy can read";
      i = j + 1;
      value_before = true;
      continue;
    }
    if (is_identifier_char(c)) {
      std::size_t j = i;
      while (j < p.size() && is_identifier_char(p[j])) ++j;
      const std::string_view word = p.substr(i, j - i);
      if (word == "system") return "its program runs a command (system)";
      // Input files are read from ARGV once BEGIN is done: the program can
      // name any file there.
      if (word == "ARGV" || word == "ARGC") return "its program chooses the files it reads (" + std::string(word) + ")";
      if (word == "print" || word == "printf") print_depth = depth;
      if (word == "getline") getline_seen = true;
      value_before = !(word == "print" || word == "printf" || word == "return" || word == "in" || word == "getline");
      i = j;
      continue;
    }
    if (c == '@') return "its program loads other code (@)";
    if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        value_before = false;
        continue;
      }
      return "its program opens a pipe to a command";
    }
    if (c == '<' && getline_seen) return "its program reads a file (getline <)";
    if (c == '>' && print_depth == depth) {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '>') ++j;
      while (j < p.size() && (p[j] == ' ' || p[j] == '\t')) ++j;
      const std::size_t length = special_target(j);
      if (length == 0) return "its program writes to a file";
      i = j + length;
      value_before = true;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (c == ';' || c == '\n' || c == '{' || c == '}') {
      print_depth = -1;
      getline_seen = false;
    }
    if (c != ' ' && c != '\t') value_before = c == ')' || c == ']' || c == '$';
    ++i;
  }
  return std::nullopt;
}

Reason check_awk(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments = read_arguments(words, 1, {"Fv", {"--field-separator", "--assign"}});
  for (const Option& option : arguments.options) {
    if (option.name != "-F" && option.name != "-v" && option.name != "--field-separator" && option.name != "--assign") {
      return "the option " + option.name + " can load, run or write files";
    }
  }
  if (arguments.operands.empty()) return "its program is missing";
  const Word& program = arguments.operands.front();
  if (!program.literal()) return "its program is known only when it runs";
  if (auto reason = check_awk_program(program.value)) return reason;
  for (std::size_t k = 1; k < arguments.operands.size(); ++k) {
    const Word& operand = arguments.operands[k];
    // NAME=value operands set variables, they are no files.
    const std::size_t equals = operand.value.find('=');
    if (equals != std::string::npos && equals > 0 &&
        std::all_of(operand.value.begin(), operand.value.begin() + static_cast<std::ptrdiff_t>(equals),
                    is_identifier_char)) {
      continue;
    }
    if (reaches_outside(operand, context.workspace)) return "it reaches " + operand.value + " outside the worktree";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- find

Reason check_find(const std::vector<Word>& words, const ArgumentContext& context) {
  std::size_t k = 1;
  // Options that come before the starting points.
  while (k < words.size() && words[k].literal()) {
    const std::string& v = words[k].value;
    if (v == "-H" || v == "-L" || v == "-P" || text::starts_with(v, "-O")) {
      ++k;
    } else if (v == "-D" && k + 1 < words.size()) {
      k += 2;
    } else {
      break;
    }
  }
  // Starting points, up to the expression.
  for (; k < words.size(); ++k) {
    const Word& word = words[k];
    const std::string& v = word.value;
    if (word.literal() && (v == "(" || v == "!" || v == "," || (v.size() > 1 && v[0] == '-'))) break;
    if (word.globs) return "an unquoted glob could expand to one of its options";
    if (reaches_outside(word, context.workspace)) return "it searches " + v + " outside the worktree";
  }
  static const std::set<std::string_view> writes = {"-delete", "-fprint", "-fprint0", "-fprintf", "-fls"};
  static const std::set<std::string_view> runs = {"-exec", "-execdir", "-ok", "-okdir"};
  static const std::set<std::string_view> takes_path = {"-newer", "-anewer", "-cnewer", "-samefile", "-files0-from"};
  for (; k < words.size(); ++k) {
    const Word& word = words[k];
    if (word.globs) return "an unquoted glob could expand to one of its primaries";
    const std::string& v = word.value;
    if (writes.count(v)) return v == "-delete" ? "it deletes what it finds (-delete)" : "it writes a file (" + v + ")";
    if (takes_path.count(v) && k + 1 < words.size()) {
      if (reaches_outside(words[k + 1], context.workspace)) return "it reaches " + words[k + 1].value + " outside the worktree";
      ++k;
      continue;
    }
    if (runs.count(v)) {
      std::vector<Word> inner;
      std::size_t j = k + 1;
      for (; j < words.size(); ++j) {
        if (words[j].literal() && (words[j].value == ";" || words[j].value == "+")) break;
        inner.push_back(words[j]);
      }
      if (j >= words.size()) return "its " + v + " has no end";
      if (inner.empty() || !context.safe_command || !context.safe_command(inner)) {
        return "it runs a command that is not safe on its own (" + v + ")";
      }
      k = j;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the others

// The values of the options in `files` are paths; every other option's
// value is text (a pattern, a glob, a separator, a count).
Reason files_of(const Arguments& arguments, std::initializer_list<std::string_view> files,
                const ArgumentContext& context) {
  for (const Option& option : arguments.options) {
    if (!option.value || std::find(files.begin(), files.end(), option.name) == files.end()) continue;
    if (reaches_outside(*option.value, context.workspace)) return "it reads " + option.value->value + " outside the worktree";
  }
  return std::nullopt;
}

Reason check_grep(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments = read_arguments(
      words, 1,
      {"efmABCdD", {"--regexp", "--file", "--max-count", "--after-context", "--before-context", "--context",
                    "--devices", "--directories", "--include", "--exclude", "--exclude-dir", "--exclude-from",
                    "--label", "--binary-files", "--group-separator", "--color", "--colour"}});
  if (auto reason = files_of(arguments, {"-f", "--file", "--exclude-from"}, context)) return reason;
  for (const Option& option : arguments.options) {
    if (option.value && option.name != "--exclude-from" && abbreviates(option.name, "--exclude-from", 11) &&
        reaches_outside(*option.value, context.workspace)) {
      return "it reads " + option.value->value + " outside the worktree";
    }
  }
  const bool explicit_pattern = arguments.has("-e") || arguments.has("-f") || arguments.has("--regexp") ||
                                arguments.has("--file");
  return outside_operands(arguments.operands, explicit_pattern ? 0 : 1, context);
}

Reason check_rg(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments = read_arguments(
      words, 1,
      {"ABCEefgjMmrTtd",
       {"--after-context", "--before-context", "--context", "--encoding", "--regexp", "--file", "--glob", "--iglob",
        "--threads", "--max-columns", "--max-count", "--replace", "--type-not", "--type", "--type-add",
        "--type-clear", "--max-depth", "--max-filesize", "--colors", "--context-separator",
        "--field-context-separator", "--field-match-separator", "--path-separator", "--ignore-file", "--pre-glob",
        "--sort", "--sortr", "--dfa-size-limit", "--regex-size-limit", "--engine", "--generate",
        "--hyperlink-format", "--pre", "--hostname-bin"}});
  if (arguments.has("--pre")) return "it runs a command on every file (--pre)";
  if (arguments.has("--hostname-bin")) return "it runs a command (--hostname-bin)";
  if (auto reason = files_of(arguments, {"-f", "--file", "--ignore-file"}, context)) return reason;
  const bool no_pattern = arguments.has("-e") || arguments.has("-f") || arguments.has("--regexp") ||
                          arguments.has("--file") || arguments.has("--files") || arguments.has("--type-list");
  return outside_operands(arguments.operands, no_pattern ? 0 : 1, context);
}

// A separator (-t/) and a key (-k2) are text; sort writes with -o and its
// temporary files where -T says, and runs --compress-program.
Reason check_sort(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments =
      read_arguments(words, 1, {"koStT", {"--key", "--output", "--field-separator", "--buffer-size",
                                          "--temporary-directory", "--parallel", "--batch-size",
                                          "--compress-program", "--files0-from", "--sort", "--random-source"}});
  for (const Option& option : arguments.options) {
    if (option.name == "-o" || abbreviates(option.name, "--output", 3)) return "it writes its output to a file (-o)";
    if (abbreviates(option.name, "--compress-program", 4)) return "it runs a command (--compress-program)";
    const bool path = option.name == "-T" || abbreviates(option.name, "--temporary-directory", 3) ||
                      abbreviates(option.name, "--files0-from", 4) || abbreviates(option.name, "--random-source", 12);
    if (path && option.value && reaches_outside(*option.value, context.workspace)) {
      return "it reaches " + option.value->value + " outside the worktree";
    }
  }
  return outside_operands(arguments.operands, 0, context);
}

// Its options' values are a delimiter or lists of fields: only the
// operands are files.
Reason check_cut(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments = read_arguments(
      words, 1, {"bcdf", {"--bytes", "--characters", "--delimiter", "--fields", "--output-delimiter"}});
  return outside_operands(arguments.operands, 0, context);
}

Reason check_tree(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments =
      read_arguments(words, 1, {"LPIoHT", {"--filelimit", "--timefmt", "--sort", "--charset", "--exclude"}});
  if (arguments.has("-o")) return "it writes its output to a file (-o)";
  return paths_of(arguments, 0, context);
}

Reason check_uniq(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments =
      read_arguments(words, 1, {"fsw", {"--skip-fields", "--skip-chars", "--check-chars"}});
  if (arguments.operands.size() > 1) return "its second operand is a file it writes";
  return paths_of(arguments, 0, context);
}

Reason check_date(const std::vector<Word>& words, const ArgumentContext& context) {
  const Arguments arguments = read_arguments(words, 1, {"dfrsI", {"--date", "--file", "--reference", "--set"}});
  if (arguments.has("-s") || arguments.has("--set")) return "it sets the system clock (-s)";
  for (const Word& operand : arguments.operands) {
    if (!operand.value.starts_with("+")) return "an operand that is not a +FORMAT sets the system clock";
  }
  for (const char* name : {"-f", "--file", "-r", "--reference"}) {
    if (const Option* option = arguments.find(name); option && option->value &&
                                                     reaches_outside(*option->value, context.workspace)) {
      return "it reads " + option->value->value + " outside the worktree";
    }
  }
  return std::nullopt;
}

Reason check_jq(const std::vector<Word>& words, const ArgumentContext& context) {
  std::vector<Word> operands;
  std::vector<Word> files_read;
  bool rest_are_arguments = false;
  bool from_file = false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (rest_are_arguments) break;
    if (v == "--arg" || v == "--argjson") {
      k += 2;
    } else if (v == "--slurpfile" || v == "--rawfile") {
      if (k + 2 < words.size()) files_read.push_back(words[k + 2]);
      k += 2;
    } else if (v == "--indent") {
      ++k;
    } else if (v == "-L" || text::starts_with(v, "-L") || v == "--library-path") {
      return "it loads modules from another folder (-L)";
    } else if (v == "-f" || v == "--from-file") {
      from_file = true;
    } else if (v == "--args" || v == "--jsonargs") {
      rest_are_arguments = true;
    } else if (v.size() > 1 && v[0] == '-') {
      continue;
    } else {
      operands.push_back(words[k]);
    }
  }
  if (from_file) return "it reads its program from a file";
  std::size_t files_from = 0;
  if (!operands.empty()) {
    const std::string& filter = operands.front().value;
    if (filter.find("import") != std::string::npos || filter.find("include") != std::string::npos) {
      return "its program loads modules";
    }
    files_from = 1;
  }
  for (const Word& file : files_read) {
    if (reaches_outside(file, context.workspace)) return "it reads " + file.value + " outside the worktree";
  }
  return outside_operands(operands, files_from, context);
}

// The files a git subcommand of the safe list reads where its options
// say: a message or template (commit), pathspecs (add, commit, restore,
// checkout), contents or revisions (blame), patterns (grep, ls-files).
// Git takes a long option's unambiguous prefix (measured with 2.39: "--fil"
// is commit's --file, "--fi" is ambiguous) and a short option's value
// attached, also at the end of a cluster ("-aF/x").
struct GitFileOption {
  std::string_view full;
  std::size_t shortest;
};
struct GitFileOptions {
  std::string_view file_letters;   // short options whose value is a file
  std::string_view value_letters;  // the other short options taking a value: the cluster ends there
  std::vector<GitFileOption> long_options;
};

const GitFileOptions* git_file_options(std::string_view subcommand) {
  static const GitFileOption pathspecs = {"--pathspec-from-file", 13};
  static const std::map<std::string_view, GitFileOptions> table = {
      {"commit", {"Ft", "CcmuS", {{"--file", 5}, {"--template", 4}, pathspecs}}},
      {"add", {"", "", {pathspecs}}},
      {"restore", {"", "s", {pathspecs}}},
      {"checkout", {"", "bB", {pathspecs}}},
      {"blame", {"S", "LCM", {{"--contents", 5}, {"--ignore-revs-file", 13}}}},
      {"grep", {"f", "eABCmO", {}}},
      {"ls-files", {"X", "x", {{"--exclude-from", 11}, {"--exclude-per-directory", 11}}}},
  };
  const auto found = table.find(subcommand);
  return found == table.end() ? nullptr : &found->second;
}

Reason git_files_read(const std::vector<Word>& words, const ArgumentContext& context) {
  const GitFileOptions* options = git_file_options(words[1].value);
  if (!options) return std::nullopt;
  const auto outside = [&](const Word& file) -> Reason {
    if (reaches_outside(file, context.workspace)) return "it reads " + file.value + " outside the worktree";
    return std::nullopt;
  };
  for (std::size_t k = 2; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") break;
    if (v.size() < 2 || v[0] != '-') continue;
    if (v[1] == '-') {
      for (const GitFileOption& option : options->long_options) {
        if (!abbreviates(v, option.full, option.shortest)) continue;
        const std::size_t equals = v.find('=');
        if (equals != std::string::npos) {
          if (auto reason = outside(literal_word(v.substr(equals + 1)))) return reason;
        } else if (k + 1 < words.size()) {
          if (auto reason = outside(words[++k])) return reason;
        }
      }
      continue;
    }
    for (std::size_t c = 1; c < v.size(); ++c) {
      if (options->file_letters.find(v[c]) != std::string_view::npos) {
        if (c + 1 < v.size()) {
          if (auto reason = outside(literal_word(v.substr(c + 1)))) return reason;
        } else if (k + 1 < words.size()) {
          if (auto reason = outside(words[++k])) return reason;
        }
        break;
      }
      if (options->value_letters.find(v[c]) != std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

// The git subcommands of the safe list.
Reason check_git(const std::vector<Word>& words, const ArgumentContext& context) {
  if (words.size() < 2) return std::nullopt;
  if (auto reason = branch_hazard(words, context)) return reason;
  const std::string& subcommand = words[1].value;
  static const std::set<std::string_view> inspecting = {"diff", "log", "show", "grep", "shortlog", "blame"};
  if (inspecting.count(subcommand)) {
    if (auto reason = globs_before_options_end(words, 2)) return reason;
  }
  bool no_index = false;
  for (std::size_t k = 2; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") break;
    if (v == "--output" || text::starts_with(v, "--output=")) return "it writes its output to a file (--output)";
    // Git's own options may be abbreviated ("--op" is --open-files-in-pager).
    const std::string option = v.substr(0, v.find('='));
    const auto abbreviates = [&option](std::string_view full) {
      return option.size() >= 4 && full.starts_with(option);
    };
    if (text::starts_with(v, "-O") || abbreviates("--open-files-in-pager") || text::starts_with(v, "--orderfile")) {
      return "it runs or reads what -O names";
    }
    if (v == "--no-index") no_index = true;
    if (subcommand == "config") {
      static const std::vector<std::string_view> changing = {"--add",  "--unset", "--unset-all", "--replace-all",
                                                             "--edit", "--file",  "--blob",      "--rename-section",
                                                             "--remove-section"};
      // -e and -f also inside a cluster of short options, or with the file attached.
      const bool short_letters = v.size() > 1 && v[0] == '-' && v[1] != '-';
      if ((short_letters && v.find_first_of("ef") != std::string::npos) ||
          std::any_of(changing.begin(), changing.end(), [&](std::string_view full) { return abbreviates(full); })) {
        return "it changes or reads another configuration (" + v + ")";
      }
    }
  }
  if (auto reason = git_files_read(words, context)) return reason;
  // git diff compares a path outside the worktree as a plain file even
  // without --no-index.
  if (no_index || subcommand == "diff") {
    for (std::size_t k = 2; k < words.size(); ++k) {
      if (!text::starts_with(words[k].value, "-") && reaches_outside(words[k], context.workspace)) {
        return "it compares " + words[k].value + " outside the worktree";
      }
    }
  }
  return std::nullopt;
}

// Commands that read or create the paths they are given.
Reason check_paths(const std::vector<Word>& words, const ArgumentContext& context) {
  if (auto reason = paths_of(read_arguments(words, 1, {}), 0, context)) return reason;
  // "-x=PATH" and "NAME=PATH" name a path after "=" as "--x=PATH" does.
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    const std::size_t equals = v.find('=');
    if (equals == std::string::npos || v.starts_with("--")) continue;
    const std::string value = v.substr(equals + 1);
    if (value.starts_with("~") || reaches_outside(literal_word(value), context.workspace)) {
      return "it reaches " + value + " outside the worktree";
    }
  }
  return std::nullopt;
}

std::string lowered_name(const Word& word) { return text::lower_ascii(word.value); }

// The option with which a command that walks down folders follows every
// symbolic link it meets there (grep -R, rg -L, find -L, tree -l, du -L,
// ls -RL; diff -r always does unless told not to), or nullopt. Long options
// may be abbreviated as getopt allows; a short option's value read as
// letters only refuses more.
std::optional<std::string> following_option(const std::string& name, const std::vector<Word>& words) {
  static const std::set<std::string_view> walkers = {"grep", "rg", "find", "tree", "du", "ls", "diff"};
  if (!walkers.count(name)) return std::nullopt;
  std::optional<std::string> recursive, dereference;
  bool no_dereference = false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") break;
    if (v.size() < 2 || v[0] != '-') continue;
    if (name == "find") {
      if (v == "-L" || v == "-follow") return v;
      continue;
    }
    if (v.starts_with("--")) {
      const std::string option = v.substr(0, v.find('='));
      const auto abbreviates = [&option](std::string_view full) {
        return option.size() >= 5 && full.starts_with(option);
      };
      if ((name == "grep" && abbreviates("--dereference-recursive")) || (name == "rg" && option == "--follow") ||
          (name == "du" && abbreviates("--dereference"))) {
        return option;
      }
      if (abbreviates("--recursive")) recursive = option;
      if (abbreviates("--dereference")) dereference = option;
      no_dereference = no_dereference || abbreviates("--no-dereference");
      continue;
    }
    for (const char letter : std::string_view(v).substr(1)) {
      const std::string option = std::string("-") + letter;
      if ((name == "grep" && letter == 'R') || (name == "rg" && letter == 'L') || (name == "du" && letter == 'L') ||
          (name == "tree" && letter == 'l')) {
        return option;
      }
      if ((name == "ls" && letter == 'R') || (name == "diff" && letter == 'r')) recursive = option;
      if (name == "ls" && letter == 'L') dereference = option;
    }
  }
  if (name == "ls" && recursive && dereference) return *recursive + " with " + *dereference;
  if (name == "diff" && recursive && !no_dereference) return recursive;
  return std::nullopt;
}

// Following links is safe while none under the worktree leads out.
Reason follows_links_out(const std::vector<Word>& words, const ArgumentContext& context) {
  if (!context.workspace) return std::nullopt;
  const std::optional<std::string> option = following_option(lowered_name(words[0]), words);
  if (!option) return std::nullopt;
  const LinksOut links = links_out(context.workspace->worktree, context.workspace->worktree, 1);
  if (links.links.empty() && links.complete) return std::nullopt;
  return "it follows symbolic links (" + *option + ") and one leads out of the worktree";
}

}  // namespace

std::optional<fs::path> followed(const fs::path& path) {
  std::vector<fs::path> pending(path.begin(), path.end());
  std::reverse(pending.begin(), pending.end());
  fs::path done = "/";
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part.empty() || part == "/" || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const fs::path next = done / part;
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      done = next;
      continue;
    }
    const fs::path target = fs::read_symlink(next, error);
    if (error || ++links > 40) return std::nullopt;
    if (target.is_absolute()) done = "/";
    for (auto it = std::make_reverse_iterator(target.end()); it != std::make_reverse_iterator(target.begin()); ++it) {
      pending.push_back(*it);
    }
  }
  return done;
}

LinksOut links_out(const fs::path& folder, const fs::path& worktree, std::size_t limit) {
  LinksOut out;
  const std::optional<RealPlace> place = real_place({worktree, folder});
  if (!place) {
    out.complete = false;
    out.to_folders = true;
    return out;
  }
  std::deque<fs::path> pending = {fs::path()};
  std::size_t looked = 0;
  while (!pending.empty()) {
    const fs::path relative = pending.front();
    pending.pop_front();
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(place->folder / relative, error), end; !error && it != end; it.increment(error)) {
      if (++looked > kWalkEntries) {
        out.complete = false;
        return out;
      }
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& entry : entries) {
      const fs::path name = entry.path().filename();
      if (name == ".git") continue;
      const fs::file_status status = entry.symlink_status(error);
      if (error) continue;
      if (fs::is_directory(status)) {
        pending.push_back(relative / name);
        continue;
      }
      if (!fs::is_symlink(status)) continue;
      const std::optional<fs::path> real = followed(place->folder / relative / name);
      if (real && inside(*real, place->root)) continue;
      if (out.links.size() >= limit) {
        out.complete = false;
        return out;
      }
      out.links.push_back(relative / name);
      out.to_folders = out.to_folders || !real || fs::is_directory(*real, error);
    }
  }
  return out;
}

bool reaches_outside(const Word& word, const std::optional<Place>& workspace) {
  if (word.tilde || word.expands) return true;
  const std::string_view value = word.value;
  if (value.empty() || value == "-") return false;
  // The part before a glob is what names folders; the rest only matches.
  std::string_view fixed = value;
  if (word.globs) {
    const std::size_t slash = value.rfind('/', value.find_first_of("*?["));
    fixed = slash == std::string_view::npos ? std::string_view() : value.substr(0, slash + 1);
  }
  std::optional<RealPlace> place;
  if (workspace) {
    place = real_place(*workspace);
    if (!place) return true;
  }
  if (value.front() == '/') {
    // Named by the worktree's path as given or by its real path.
    const fs::path start{std::string(fixed)};
    if (!place || (!inside(start, workspace->worktree) && !inside(start, place->root))) return true;
    if (word.globs && climbs_out(value.substr(fixed.size()), true)) return true;
  } else if (climbs_out(value, word.globs, place ? depth_below(*place) : 0)) {
    return true;
  }
  if (!place) return false;
  if (leaves_through_links(fixed, *place)) return true;
  return word.globs && matches_lead_out(value, *place);
}

bool is_interpreter(std::string_view command_name) {
  std::string name = text::lower_ascii(command_name);
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // xargs and the like run what they read as a command line.
  static const std::set<std::string_view> names = {
      "sh",   "bash",   "dash",   "zsh",    "ksh",     "mksh",       "csh",       "tcsh",  "fish",
      "busybox", "python", "python2", "python3", "pypy", "pypy3",   "node",      "nodejs", "deno",
      "bun",  "perl",   "ruby",   "php",    "lua",     "luajit",     "tclsh",     "wish",  "rscript",
      "pwsh", "powershell", "osascript", "xargs", "parallel", "eval", "source",  ".",     "exec",
      "sudo", "doas",   "su"};
  if (names.count(name)) return true;
  return name.starts_with("python") || name.starts_with("perl") || name.starts_with("ruby") ||
         name.starts_with("php") || name.starts_with("lua");
}

std::optional<std::string> unsafe_arguments(const std::vector<Word>& words, const ArgumentContext& context) {
  if (words.empty()) return std::nullopt;
  const std::string name = lowered_name(words[0]);
  // Their arguments change nothing about what they may do: echo prints them.
  static const std::set<std::string_view> unchecked = {"echo", "which", "basename", "dirname",
                                                       "printenv", "df", "pwd", "env"};
  if (unchecked.count(name)) return std::nullopt;
  if (auto reason = unknown_words(words, 1)) return reason;
  if (auto reason = follows_links_out(words, context)) return reason;
  if (runs_programs(name)) return unsafe_program_arguments(words, context);
  if (name == "find") return check_find(words, context);
  if (name == "sed") return check_sed(words, context);
  if (name == "awk") return check_awk(words, context);
  if (name == "grep") return check_grep(words, context);
  if (name == "rg") return check_rg(words, context);
  if (name == "sort") {
    if (auto reason = globs_before_options_end(words, 1)) return reason;
    return check_sort(words, context);
  }
  if (name == "tree") {
    if (auto reason = globs_before_options_end(words, 1)) return reason;
    return check_tree(words, context);
  }
  if (name == "uniq") {
    if (auto reason = globs_before_options_end(words, 1)) return reason;
    return check_uniq(words, context);
  }
  if (name == "date") return check_date(words, context);
  if (name == "cut") return check_cut(words, context);
  if (name == "jq") return check_jq(words, context);
  if (name == "git") return check_git(words, context);
  return check_paths(words, context);
}

}  // namespace korvane::security
