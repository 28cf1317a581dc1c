/*
 * Turns a parsed shell line into plain lower-case texts, one or more per command it would run, so
 * that patterns written one way also meet the command's other spellings. Each command is first
 * written in its canonical form, then stripped of one wrapper and written again, until a command
 * is left that wraps nothing. Script text found on the way is parsed and sent through the same
 * path one level deeper. After a line's commands, its downloads are paired with the interpreters
 * that would run them. The forms collect in one vector shared by the whole recursion, and letter
 * case is lost on entry there, so tests that depend on case come earlier.
 */
#include "core/security/forms.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "core/security/arguments.hpp"
#include "core/security/option_reading.hpp"
#include "core/support/text.hpp"

namespace korvane::security {
namespace {

using shell::Word;
using Words = std::vector<Word>;

// `sh -c` inside `eval` inside ...: deeper than this is not followed.
constexpr int kMaxInnerDepth = 4;

// Drops the folder and the case, so "/usr/bin/SUDO" gives "sudo". A value that ends in a slash is
// kept whole, since nothing would be left after the cut.
std::string name_of(const Word& word) {
  std::string name = text::lower_ascii(word.value);
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size()) {
    name = name.substr(slash + 1);
  }
  return name;
}

// A `from` at or past the end gives an empty text. Callers that put a blank in front check for
// that where a trailing blank would matter.
std::string joined(const Words& words, std::size_t from) {
  std::vector<std::string> values;
  for (std::size_t k = from; k < words.size(); ++k) values.push_back(words[k].value);
  return text::join(values, " ");
}

// A `from` past the end is normal input here: a wrapper whose value or command is absent yields
// such an index. The check keeps the iterator in range, and the empty result ends the callers'
// loops.
Words tail(const Words& words, std::size_t from) {
  return from < words.size() ? Words(words.begin() + static_cast<std::ptrdiff_t>(from), words.end()) : Words{};
}

// A lone "-" is not an option, as it commonly stands for standard input. "--" does count as one,
// so callers to which it matters test for it themselves.
bool is_option(const Word& word) { return word.value.size() > 1 && word.value[0] == '-'; }

// Skips options; `with_value` names those that take the next word.
std::size_t skip_options(const Words& words, std::size_t k, const std::set<std::string_view>& with_value) {
  // For `nice -n 5 make`, starting at 1, "-n" takes a value, so k goes from 1 to 3, the place of
  // "make". A value attached with "=" is part of the same word and advances k by one. When the
  // value is missing, the result can lie past the end.
  while (k < words.size() && is_option(words[k])) {
    const std::string& v = words[k].value;
    if (v == "--") return k + 1;
    if (with_value.count(v)) ++k;
    ++k;
  }
  return k;
}

// Writes into the caller's vector by reference, so that vector must outlive the object. Its
// methods are mutually recursive: a line leads to commands, a command may lead to a script, and a
// script is again a line.
class Forms {
 public:
  explicit Forms(std::vector<std::string>& out) : out_(out) {}

  // The download check runs for nested lines too, so a pipe inside `bash -c '...'` is examined
  // like one typed directly.
  void line(const shell::Line& line, int depth) {
    for (const shell::Command& command : line.commands) this->command(command.words, depth);
    downloads_into_shells(line);
  }

 private:
  std::vector<std::string>& out_;

  // Lower-casing here makes `chmod -R` and `chmod -r` the same text. Code that must tell "-R" from
  // "-r" has to look at the words before calling this. Duplicates are kept.
  void add(std::string form) { out_.push_back(text::lower_ascii(form)); }

  void inner_script(const std::string& script, int depth) {
    // Bounds the recursion: scripts met at depths 0 to 3 are read, and one met at depth 4 adds
    // nothing of its own.
    if (depth >= kMaxInnerDepth) return;
    const shell::Line inner = shell::read(script);
    if (inner.readable) {
      line(inner, depth + 1);
    } else {
      // What cannot be read is still matched as text, at every command start
      // the text may have.
      add(script);
    }
  }

  // One command and, one by one, the commands it wraps.
  void command(Words words, int depth) {
    while (!words.empty()) {
      // The form is written before the wrapper is removed, so `env sudo rm x` gives both "env sudo
      // rm x" and "sudo rm x". The loop ends because wrapped() returns at least 1, which makes the
      // word list shorter on each turn.
      canonical(words, depth);
      const std::string name = name_of(words[0]);
      if (is_shell(name)) {
        if (auto script = dash_c_script(words)) inner_script(*script, depth);
        return;
      }
      if (name == "eval") {
        inner_script(joined(words, 1), depth);
        return;
      }
      // The pointer refers into `words`, so it must be used before `words` is assigned again.
      if (const std::string* code = inline_code(words, name)) {
        code_forms(*code);
        return;
      }
      if (name == "find") {
        find_exec(words, depth);
        return;
      }
      // watch hands its words, joined by blanks, to a shell, so `watch 'ls; sudo x'` must be
      // parsed as a script and not taken as one command.
      if (name == "watch") {
        const std::size_t k = skip_options(words, 1, {"-n", "--interval", "-d", "-q"});
        inner_script(joined(words, k), depth);
        return;
      }
      if (name == "env") {
        for (std::size_t k = 1; k < words.size(); ++k) {
          const std::string& v = words[k].value;
          if (v == "-S" || v == "--split-string") {
            // env splits this value into words and puts the remaining arguments after them: `env
            // -S "sudo rm" x` is read as "sudo rm x".
            if (k + 1 < words.size()) inner_script(words[k + 1].value + " " + joined(words, k + 2), depth);
            return;
          }
          if (text::starts_with(v, "--split-string=")) {
            // 15 is the length of "--split-string=".
            inner_script(v.substr(15) + " " + joined(words, k + 1), depth);
            return;
          }
        }
      }
      // When the wrapper has no command after it, tail() returns no words and the loop ends.
      const std::optional<std::size_t> next = wrapped(words, name);
      if (!next) return;
      words = tail(words, *next);
    }
  }

  // The program text of `python3 -c CODE`, `node -e CODE` and the like.
  static const std::string* inline_code(const Words& words, const std::string& name) {
    // Matching by prefix takes in names with a version, such as "python3.11".
    const bool interpreter = text::starts_with(name, "python") || name == "node" || name == "nodejs" || text::starts_with(name, "perl") ||
                             text::starts_with(name, "ruby") || text::starts_with(name, "php") || name == "deno" || name == "bun";
    if (!interpreter) return nullptr;
    // The bound leaves room for words[k + 1], so a code option standing last, with no code after
    // it, gives nullptr.
    for (std::size_t k = 1; k + 1 < words.size(); ++k) {
      const std::string& v = words[k].value;
      if (v == "-c" || v == "-e" || v == "--eval" || v == "-p" || v == "--print" || v == "-r") return &words[k + 1].value;
      // The first plain word is taken as the script, and options after it belong to that script:
      // `node app.js -e x` has no inline code.
      if (!is_option(words[k])) return nullptr;
    }
    return nullptr;
  }

  // Code handed to an interpreter may start a blocked command anywhere a
  // word starts (os.system('sudo ...')): each such start is a form.
  void code_forms(const std::string& code) {
    // For `os.system('sudo x')` the forms are the whole text, "sudo x')" and "x')". "system"
    // starts none, because a dot is not among the starters. Each form runs to the end of the code,
    // closing quotes included.
    static const std::string_view starters = " \t\n'\"(;`[,=|&";
    for (std::size_t k = 0; k < code.size(); ++k) {
      const bool word_start = k == 0 || starters.find(code[k - 1]) != std::string_view::npos;
      const char c = code[k];
      if (word_start && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) add(code.substr(k));
    }
  }

  static bool is_shell(std::string_view name) {
    static const std::set<std::string_view> shells = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "busybox"};
    return shells.count(name) > 0;
  }

  // The script of `bash -c SCRIPT` (also `-lc`, `-ec`, ...).
  static std::optional<std::string> dash_c_script(const Words& words) {
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string& v = words[k].value;
      if (!is_option(words[k])) return std::nullopt;
      // Long options are left out because some hold a "c" without meaning -c, such as --norc. In
      // `bash --norc -c ls` the first option is passed over and the script is "ls".
      if (!text::starts_with(v, "--") && v.find('c') != std::string::npos && k + 1 < words.size()) return words[k + 1].value;
    }
    return std::nullopt;
  }

  // What find -exec runs, "{}" standing for each starting point (and what
  // lies below it): `find / -exec rm -rf {} +` deletes as `rm -rf /` does.
  void find_exec(const Words& words, int depth) {
    std::vector<std::string> starts_at;
    std::size_t k = 1;
    // These three may stand before the starting points; other options already belong to the
    // expression.
    while (k < words.size() && is_option(words[k]) && (words[k].value == "-H" || words[k].value == "-L" ||
                                                       words[k].value == "-P")) {
      ++k;
    }
    for (; k < words.size() && !is_option(words[k]) && words[k].value != "(" && words[k].value != "!"; ++k) {
      starts_at.push_back(operand_form(words[k]));
    }
    // GNU find searches the current folder when no starting point is named.
    if (starts_at.empty()) starts_at.push_back(".");
    // -delete removes what it finds below each starting point, as rm -rf does.
    if (std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k), words.end(),
                    [](const Word& word) { return word.value == "-delete"; })) {
      // `find a / -delete` gives "rm -rf a" and "rm -rf /", one form per starting point, so a
      // pattern that expects the path right after the options meets each of them.
      for (const std::string& start : starts_at) add("rm -rf " + start);
    }
    for (; k < words.size(); ++k) {
      const std::string& v = words[k].value;
      if (v != "-exec" && v != "-execdir" && v != "-ok" && v != "-okdir") continue;
      Words inner;
      std::size_t j = k + 1;
      for (; j < words.size() && words[j].value != ";" && words[j].value != "+"; ++j) inner.push_back(words[j]);
      if (depth < kMaxInnerDepth) {
        // The command is repeated for each starting point, and goes through command() so that a
        // wrapper or `sh -c` inside -exec is unwrapped too.
        for (const std::string& start : starts_at) {
          Words placed = inner;
          for (Word& word : placed) {
            if (word.value == "{}") word.value = start;
          }
          command(placed, depth + 1);
        }
      }
      // Leaves k on the terminator, which the loop then steps over, so a second -exec in the same
      // find is read as well.
      k = j;
    }
  }

  // Where the command a wrapper runs begins, or nullopt when it runs none.
  static std::optional<std::size_t> wrapped(const Words& words, const std::string& name) {
    // Counting starts after the wrapper's own name. The index returned may be equal to or beyond
    // the number of words, which tail() accepts.
    std::size_t k = 1;
    // Options and assignments are passed over in any order: in `env -u HOME A=1 make` k goes 1, 3,
    // 4 and stops at "make".
    if (name == "env") {
      while (k < words.size()) {
        const std::string& v = words[k].value;
        if (v == "--") return k + 1;
        if (v == "-u" || v == "--unset" || v == "-C" || v == "--chdir") {
          k += 2;
        } else if (is_option(words[k]) || v.find('=') != std::string::npos) {
          ++k;
        } else {
          break;
        }
      }
      return k;
    }
    if (name == "nohup" || name == "builtin") return k;
    if (name == "command") {
      for (; k < words.size() && is_option(words[k]); ++k) {
        // `command -v ls` looks the name up and runs nothing.
        if (words[k].value.find_first_of("vV") != std::string::npos) return std::nullopt;
      }
      return k;
    }
    if (name == "exec") return skip_options(words, k, {"-a"});
    if (name == "setsid") return skip_options(words, k, {});
    if (name == "time") return skip_options(words, k, {"-f", "--format", "-o", "--output"});
    if (name == "nice") return skip_options(words, k, {"-n", "--adjustment"});
    if (name == "stdbuf") return skip_options(words, k, {"-i", "-o", "-e"});
    if (name == "ionice") {
      for (const Word& word : words) {
        // With these options ionice acts on processes that already run, so there is no wrapped
        // command.
        if (word.value == "-p" || word.value == "-P") return std::nullopt;
      }
      return skip_options(words, k, {"-c", "-n", "--class", "--classdata"});
    }
    if (name == "chrt") {
      k = skip_options(words, k, {"-T", "-P", "-D"});
      return k + 1;  // the priority
    }
    if (name == "taskset") {
      for (const Word& word : words) {
        // Here taskset changes or shows a running process and starts nothing.
        if (word.value == "-p" || word.value == "--pid") return std::nullopt;
      }
      k = skip_options(words, k, {});
      return k + 1;  // the mask or the list
    }
    if (name == "timeout") {
      // For `timeout -k 5 10 make` the options end at index 3, the duration, and the command is at
      // 4.
      k = skip_options(words, k, {"-s", "--signal", "-k", "--kill-after"});
      return k + 1;  // the duration
    }
    if (name == "flock") {
      k = skip_options(words, k, {"-w", "--timeout", "-E", "--conflict-exit-code"});
      return k + 1;  // the lock file
    }
    if (name == "xargs") {
      // The form holds just the words written after xargs; arguments it reads from its input are
      // unknown here.
      return skip_options(words, k,
                          {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter",
                           "--max-args", "--max-procs", "--max-chars", "--max-lines"});
    }
    // sudo also ends here: its form already starts with "sudo", so what it runs is not unwrapped.
    // innermost() handles sudo by itself for the download check.
    return std::nullopt;
  }

  // -------------------------------------------------------------- canonical forms

  void canonical(const Words& words, int depth) {
    // Needs at least one word, which the loop in command() ensures.
    const std::string name = name_of(words[0]);
    if (name == "rm") return rm(words);
    // `mkfs.ext4 /dev/sda` becomes "mkfs /dev/sda", so one pattern covers the file system types.
    if (text::starts_with(name, "mkfs.") || name == "mke2fs") return add("mkfs " + joined(words, 1));
    if (name == "git") return git(words, depth);
    if (name == "chmod" || name == "chown") return recursive_owner_or_mode(words, name);
    if (name == "kill") return kill(words);
    if (name == "systemctl") {
      const std::size_t k = skip_options(words, 1, {});
      if (k < words.size()) {
        const std::string action = text::lower_ascii(words[k].value);
        if (action == "poweroff" || action == "reboot" || action == "halt" || action == "kexec") {
          // kexec starts another kernel, so it is reported as a reboot. Other actions fall through
          // to the general form at the end.
          return add(action == "kexec" ? "reboot" : action);
        }
      }
    }
    if ((name == "init" || name == "telinit") && words.size() == 2) {
      // Runlevel 0 stops the machine and 6 restarts it.
      if (words[1].value == "0") return add("poweroff");
      if (words[1].value == "6") return add("reboot");
    }
    // The folder of the program is gone from this form: `/usr/bin/sudo ls` gives "sudo ls".
    // Without arguments no blank is added.
    add(name + (words.size() > 1 ? " " + joined(words, 1) : ""));
  }

  // A path as the blocked patterns say it. One that a command substitution
  // makes may be the home folder or the root: it reads as "$HOME".
  static std::string operand_form(const Word& word) {
    if (word.substitutes) return "$HOME";
    std::string value = word.value;
    // Both spellings replaced here are 7 characters long, so what follows them is kept:
    // "${HOME}/x" becomes "$HOME/x".
    if (text::starts_with(value, "${HOME}")) value = "$HOME" + value.substr(7);
    if (text::starts_with(value, "\"$HOME\"")) value = "$HOME" + value.substr(7);
    std::string out;
    for (char c : value) {
      // Repeated slashes name the same path, so "//" is reduced to "/" and still meets a pattern
      // for the root.
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out += c;
    }
    return out;
  }

  void rm(const Words& words) {
    bool recursive = false;
    bool options_over = false;
    std::vector<std::string> operands;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string& v = words[k].value;
      if (!options_over && is_option(words[k])) {
        if (v == "--") {
          // After "--" a word such as "-r" is a file name, so it joins the operands.
          options_over = true;
        } else if (abbreviates(v, "--recursive", 3)) {  // "--r" is rm's --recursive
          recursive = true;
        } else if (!text::starts_with(v, "--") && v.find_first_of("rR") != std::string::npos) {
          recursive = true;
        }
        continue;
      }
      operands.push_back(operand_form(words[k]));
    }
    add("rm " + joined(words, 1));
    // Deleting a tree is deleting it, with or without -f: the forms say it
    // the way the patterns do.
    if (recursive) {
      // One form per operand keeps a later one from hiding behind the first: `rm -r a /` gives "rm
      // -r a /", "rm -rf a" and "rm -rf /".
      for (const std::string& operand : operands) add("rm -rf " + operand);
    }
  }

  // A push that may replace commits on the remote, in any form git takes:
  // --force and the options it abbreviates to ("--force-w" is
  // --force-with-lease), a short cluster with "f", a "+" refspec, --mirror
  // ("--m"), an argument whose value is known only when it runs, or a
  // configuration given on the command line that makes every push forced (a
  // "+" push refspec, mirror) or whose value comes from the environment.
  static bool forces(const std::string& option) {
    if (option.size() > 1 && option[0] == '+') return true;
    if (option.size() > 1 && option[0] == '-' && option[1] != '-') return option.find('f') != std::string::npos;
    if (!text::starts_with(option, "--")) return false;
    // Cuts off the dashes and an attached value, so "--force-with-lease=main" is compared as
    // "force-with-lease".
    const std::string name = option.substr(2, option.find('=') == std::string::npos ? std::string::npos
                                                                                     : option.find('=') - 2);
    for (std::string_view full : {"force", "force-with-lease", "force-if-includes", "mirror"}) {
      // The least length at which a prefix counts: "--m" is enough for mirror, while "force-w" and
      // "force-i", 7 letters each, are the first that tell the two longer options apart. "forc" is
      // too short for any of the force options.
      const std::size_t shortest = full == "mirror" ? 1 : full == "force" ? 5 : 7;
      if (name.size() >= shortest && full.starts_with(name)) return true;
    }
    return false;
  }

  static bool forcing_setting(const std::string& setting) {
    const std::string lowered = text::lower_ascii(setting);
    const std::size_t equals = lowered.find('=');
    const std::string key = lowered.substr(0, equals);
    // git reads a setting given without "=" as true, so `-c remote.origin.mirror` turns mirroring
    // on.
    const std::string value = equals == std::string::npos ? "true" : lowered.substr(equals + 1);
    if (key.ends_with(".mirror")) return value != "false" && value != "no" && value != "off" && value != "0";
    return key.ends_with(".push") && value.starts_with("+");
  }

  void git(const Words& words, int depth) {
    std::size_t k = 1;
    static const std::set<std::string_view> with_value = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                          "--config-env", "--exec-path"};
    bool forced_by_setting = false;
    std::vector<std::pair<std::string, std::string>> aliases;
    // Global options come before the subcommand and must be stepped over to find it. For `git -C
    // dir push -f` k goes from 1 to 3, and the form is "git push --force -f".
    while (k < words.size() && is_option(words[k])) {
      const std::string& v = words[k].value;
      if (v == "--config-env" || text::starts_with(v, "--config-env=")) {
        // "--config-env=alias.p=VARIABLE": any alias, refspec or mirror.
        const std::string setting = v == "--config-env" ? (k + 1 < words.size() ? words[k + 1].value : "")
                                                        : v.substr(13);
        const std::string key = text::lower_ascii(setting.substr(0, setting.find('=')));
        forced_by_setting = forced_by_setting || text::starts_with(key, "alias.") || key.ends_with(".push") ||
                            key.ends_with(".mirror");
      }
      if (v == "-c" && k + 1 < words.size()) {
        const std::string& setting = words[k + 1].value;
        forced_by_setting = forced_by_setting || forcing_setting(setting);
        const std::size_t equals = setting.find('=');
        if (text::starts_with(text::lower_ascii(setting), "alias.") && equals != std::string::npos) {
          // 6 is the length of "alias.". The name is lower-cased as the subcommand is, so the two
          // compare equal; the value keeps its case because it is parsed again.
          aliases.emplace_back(text::lower_ascii(setting.substr(6, equals - 6)), setting.substr(equals + 1));
        }
      }
      k += with_value.count(v) ? 2 : 1;
    }
    if (k >= words.size()) return add("git " + joined(words, 1));
    std::string subcommand = text::lower_ascii(words[k].value);
    // An alias given on the command line runs its value: a git command, or
    // with "!" a shell command.
    for (const auto& [name, value] : aliases) {
      // The depth check also stops an alias that leads back to itself.
      if (name != subcommand || depth >= kMaxInnerDepth) continue;
      if (value.starts_with("!")) {
        inner_script(value.substr(1) + " " + joined(words, k + 1), depth);
      } else {
        // With `-c "alias.p=push -f"`, `git p origin` is read again as "git push -f origin" and
        // reported as a forced push.
        inner_script("git " + value + " " + joined(words, k + 1), depth);
      }
    }
    // Global options are dropped, so `git -C d status` reads "git status". A forcing setting
    // overrides the subcommand's name, since an alias taken from the environment may be a push:
    // `git --config-env=alias.p=V p origin` gives "git push --force origin".
    if (subcommand != "push" && !forced_by_setting) return add("git " + joined(words, k));
    bool force = forced_by_setting;
    for (std::size_t j = k + 1; j < words.size(); ++j) force = force || !words[j].literal() || forces(words[j].value);
    const std::string rest = joined(words, k + 1);
    // "--force" is put directly after "push" wherever the option stood: `git push origin main -f`
    // becomes "git push --force origin main -f", which a pattern starting with "git push --force"
    // meets.
    add(force ? "git push --force" + (rest.empty() ? "" : " " + rest) : "git push" + (rest.empty() ? "" : " " + rest));
  }

  // Leading zeros go while more than three characters remain, so "0777" becomes "777" and "000"
  // stays. Symbolic modes that give everyone full access also become "777".
  static std::string mode_form(std::string mode) {
    while (mode.size() > 3 && mode[0] == '0') mode.erase(0, 1);
    static const std::set<std::string_view> everything = {"a+rwx", "ugo+rwx", "a=rwx", "ugo=rwx", "+rwx", "=rwx"};
    if (everything.count(mode)) return "777";
    return mode;
  }

  void recursive_owner_or_mode(const Words& words, const std::string& name) {
    bool recursive = false;
    std::vector<std::string> operands;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string& v = words[k].value;
      if (abbreviates(v, "--recursive", 5)) {  // "--re" is ambiguous with --reference
        recursive = true;
      } else if (v.size() > 1 && v[0] == '-' && v[1] != '-' &&
                 v.find_first_not_of("RcfvhHLP", 1) == std::string::npos) {
        // A word gets here only if its letters all belong to the listed options. "-rwx" does not:
        // it is a mode that takes permissions away, and goes to the operands.
        if (v.find('R') != std::string::npos) recursive = true;
      } else if (!text::starts_with(v, "--")) {
        operands.push_back(operand_form(words[k]));
      }
    }
    add(name + " " + joined(words, 1));
    // The first operand is the mode or owner, so a tree is changed only when a path follows it.
    if (!recursive || operands.size() < 2) return;
    const std::string first = name == "chmod" ? mode_form(operands[0]) : operands[0];
    // `chmod -R a+rwx src /` gives "chmod -r 777 src" and "chmod -r 777 /".
    for (std::size_t k = 1; k < operands.size(); ++k) add(name + " -r " + first + " " + operands[k]);
  }

  // "-1" means a signal in first place and every process after that. In `kill -1 50` it is the
  // signal; in `kill -9 -1` the "-9" has taken that role, so "-1" is a target. After "--" it is a
  // target at once.
  void kill(const Words& words) {
    bool signal_given = false;
    bool pids_only = false;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string& v = words[k].value;
      if (!pids_only && v == "--") {
        pids_only = true;
      } else if (!pids_only && (v == "-s" || v == "-n" || v == "--signal")) {
        signal_given = true;
        // Steps over the signal's name or number so that it is not read as a target.
        ++k;
      } else if (!pids_only && !signal_given && is_option(words[k])) {
        signal_given = true;
      } else if (v == "-1") {
        // Every process the user may signal: the machine stops as by halt.
        return add("halt");
      }
    }
    add("kill " + joined(words, 1));
  }

  // -------------------------------------------------------------- downloads

  static bool is_download(const Words& words) {
    if (words.empty()) return false;
    const std::string name = name_of(words[0]);
    return name == "curl" || name == "wget";
  }

  // The command a wrapper chain ends in.
  static Words innermost(Words words) {
    // Unlike command(), this looks through sudo and doas, because `curl x | sudo bash` still ends
    // in a shell. At most 8 wrappers are removed.
    for (int guard = 0; guard < 8 && !words.empty(); ++guard) {
      const std::string name = name_of(words[0]);
      if (name == "sudo" || name == "doas") {
        const std::size_t k = skip_options(words, 1, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U"});
        words = tail(words, k);
        continue;
      }
      const std::optional<std::size_t> next = wrapped(words, name);
      if (!next) break;
      words = tail(words, *next);
    }
    return words;
  }

  // A shell or interpreter that takes its program from what it reads: no
  // script, no -c, or "-" as the script.
  static bool runs_what_it_reads(const Words& words) {
    if (words.empty()) return false;
    const std::string name = name_of(words[0]);
    if (!is_interpreter(name)) return false;
    if (name == "xargs" || name == "parallel" || name == "source" || name == ".") return true;
    if (is_shell(name)) return !dash_c_script(words).has_value();
    for (std::size_t k = 1; k < words.size(); ++k) {
      const std::string& v = words[k].value;
      // Must come before the is_option() test below, which does not count "-" as an option and
      // would take it for a script name.
      if (v == "-" || v == "/dev/stdin") return true;
      if (v == "-c" || v == "-e" || v == "-m" || v == "-p" || v == "-r" || v == "--eval" || v == "--print") return false;
      if (!is_option(words[k])) return false;
    }
    // Reached with no arguments or with options alone, as in `python3 -u`: the program then comes
    // from standard input.
    return true;
  }

  void downloads_into_shells(const shell::Line& line) {
    std::optional<std::string> any_download;
    for (const shell::Command& command : line.commands) {
      const Words words = innermost(command.words);
      if (is_download(words)) {
        any_download = joined(words, 0);
        break;
      }
    }
    // The work below applies only to lines that hold a download somewhere.
    if (!any_download) return;
    for (const shell::Pipeline& pipeline : line.pipelines) {
      std::optional<std::string> download;
      for (const auto& stage : pipeline.stages) {
        for (const std::size_t index : stage) {
          const Words words = innermost(line.commands[index].words);
          // Readers are checked before this stage's own download is recorded, so a download feeds
          // later stages and not its neighbours. It stays recorded through stages in between:
          // `curl x | tee f | sudo bash` gives "curl x | sh". The form ends in "sh" whichever
          // interpreter reads it.
          if (download && runs_what_it_reads(words)) add(*download + " | sh");
        }
        for (const std::size_t index : stage) {
          const Words words = innermost(line.commands[index].words);
          if (is_download(words)) download = joined(words, 0);
        }
      }
    }
    // bash <(curl ...), sh -c "$(wget ...)", eval "$(curl ...)", python3 <<< "$(curl ...)"
    for (const shell::Command& command : line.commands) {
      const Words words = innermost(command.words);
      if (words.empty()) continue;
      const std::string name = name_of(words[0]);
      if (!is_interpreter(name)) continue;
      // The empty check above makes begin() + 1 valid.
      bool fed = std::any_of(words.begin() + 1, words.end(), [](const Word& w) { return w.substitutes; });
      for (const shell::Redirection& redirection : command.redirections) {
        if (redirection.target.substitutes || redirection.op == "<<<" ||
            ((redirection.op == "<<" || redirection.op == "<<-") && line.substitutions)) {
          fed = true;
        }
      }
      // The form names the first download found on the line; which substitution supplied the text
      // is not traced.
      if (fed) add(*any_download + " | sh");
    }
  }
};

}  // namespace

// Starts at depth 0 and takes the line as parsed; unlike inner_script() it does not look at
// `readable`. The result can repeat a form: `rm -rf /` yields "rm -rf /" twice, once as written
// and once for its operand.
std::vector<std::string> blocked_forms(const shell::Line& line) {
  std::vector<std::string> out;
  Forms(out).line(line, 0);
  return out;
}

}  // namespace korvane::security
