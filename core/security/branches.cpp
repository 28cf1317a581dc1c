#include "core/security/branches.hpp"

#include <set>
#include <string_view>

#include "core/security/option_reading.hpp"
#include "core/support/text.hpp"

namespace korvane::security {
namespace {

using shell::Word;
using Words = std::vector<Word>;

bool is_flag(const Word& word) { return word.value.size() > 1 && word.value[0] == '-'; }

// Git takes any unambiguous prefix of a long option ("--del" is
// "--delete"), so only the full names known here pass.
std::string long_name(const std::string& option) { return option.substr(0, option.find('=')); }

Reason check_branch(const Words& words) {
  static constexpr std::string_view listing_letters = "arlvqi";
  static const std::set<std::string_view> listing = {
      "--all",    "--remotes", "--list",       "--verbose", "--quiet",   "--show-current", "--contains",
      "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format", "--color",
      "--no-color", "--column", "--no-column", "--abbrev", "--no-abbrev", "--ignore-case", "--omit-empty"};
  static const std::set<std::string_view> with_value = {"--contains", "--no-contains", "--merged", "--no-merged",
                                                        "--points-at", "--sort", "--format"};
  for (std::size_t k = 2; k < words.size(); ++k) {
    const std::string& v = words[k].value;
    if (v == "--") return std::nullopt;  // names follow: a branch to create
    if (!is_flag(words[k])) continue;
    if (v.starts_with("--")) {
      const std::string name = long_name(v);
      if (!listing.count(name)) return "it deletes, renames, copies or moves a branch (" + name + ")";
      if (with_value.count(name) && v.find('=') == std::string::npos && k + 1 < words.size() &&
          !is_flag(words[k + 1])) {
        ++k;
      }
      continue;
    }
    for (const char letter : v.substr(1)) {
      if (listing_letters.find(letter) == std::string_view::npos) {
        return "it deletes, renames, copies or moves a branch (-" + std::string(1, letter) + ")";
      }
    }
  }
  return std::nullopt;
}

// A checkout operand that git cannot take for a branch or a commit: it
// holds a name part that no ref may have (".", ".x", "*") and none of the
// characters of revision syntax ("~", "^", ":", "@{").
bool surely_a_path(const Word& word) {
  const std::string& v = word.value;
  if (!word.literal() || v.empty() || v.find_first_of("~^:@{}\\ \t\n") != std::string::npos) return false;
  if (v.find_first_of("*?[") != std::string::npos || v.ends_with("/") || text::contains(v, "//")) return true;
  for (const std::string& part : text::split(v, '/')) {
    if (part.starts_with(".") || part.ends_with(".lock")) return true;
  }
  return false;
}

Reason check_checkout(const Words& words, const ArgumentContext& context) {
  static constexpr std::string_view restoring_letters = "qfmp";
  static const std::set<std::string_view> restoring = {
      "--quiet", "--force", "--ours", "--theirs", "--merge", "--conflict", "--overlay", "--no-overlay",
      "--progress", "--no-progress", "--ignore-skip-worktree-bits", "--pathspec-from-file", "--pathspec-file-nul",
      "--patch", "--recurse-submodules", "--no-recurse-submodules"};
  std::vector<const Word*> before, after;
  bool double_dash = false;
  for (std::size_t k = 2; k < words.size(); ++k) {
    const Word& word = words[k];
    const std::string& v = word.value;
    if (double_dash) {
      after.push_back(&word);
    } else if (v == "--") {
      double_dash = true;
    } else if (is_flag(word) && v.starts_with("--")) {
      const std::string name = long_name(v);
      if (!restoring.count(name)) return "it creates, resets or leaves the task's branch (" + name + ")";
      if (name == "--pathspec-from-file" || name == "--conflict") {
        const bool attached = v.find('=') != std::string::npos;
        const std::string value = attached ? v.substr(v.find('=') + 1) : k + 1 < words.size() ? words[++k].value : "";
        if (auto reason = outside_in_value(value, context.workspace)) return reason;
      }
    } else if (is_flag(word)) {
      for (const char letter : v.substr(1)) {
        if (restoring_letters.find(letter) == std::string_view::npos) {
          return "it creates, resets or leaves the task's branch (-" + std::string(1, letter) + ")";
        }
      }
    } else {
      before.push_back(&word);
    }
  }
  const std::vector<const Word*>& paths = double_dash ? after : before;
  for (std::size_t k = double_dash ? 0 : 1; k < paths.size(); ++k) {
    if (reaches_outside(*paths[k], context.workspace)) return "it restores " + paths[k]->value + " outside the worktree";
  }
  // Files named after "--", or after a commit to take them from.
  if ((double_dash && !after.empty()) || (!double_dash && before.size() >= 2) || before.empty()) return std::nullopt;
  const Word& name = *before.front();
  if (before.size() == 1 && context.branch && name.literal() && name.value == *context.branch) return std::nullopt;
  if (before.size() == 1 && !double_dash && surely_a_path(name)) {
    if (reaches_outside(name, context.workspace)) return "it restores " + name.value + " outside the worktree";
    return std::nullopt;
  }
  return "it may check out a branch other than the task's own (" + name.value +
         "); files to restore are named after \"--\"";
}

Reason check_remote(const Words& words) {
  for (std::size_t k = 2; k < words.size(); ++k) {
    if (!is_flag(words[k])) return "it changes the repository's remotes (" + words[k].value + ")";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> branch_hazard(const Words& words, const ArgumentContext& context) {
  if (words.size() < 2) return std::nullopt;
  const std::string& subcommand = words[1].value;
  if (subcommand == "branch") return check_branch(words);
  if (subcommand == "checkout") return check_checkout(words, context);
  if (subcommand == "remote") return check_remote(words);
  return std::nullopt;
}

}  // namespace korvane::security
