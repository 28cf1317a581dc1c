/*
 * Turns a command's words into options and operands, and looks in them for paths that leave the
 * worktree. read_arguments serves checks that know a program's options; the outside_ functions
 * serve programs that take any option, so they cut each word into pieces and hand those to
 * reaches_outside. A returned Reason is the text to show, and nullopt means that nothing was
 * found.
 */
#include "core/security/option_reading.hpp"

#include <algorithm>

#include "core/security/arguments.hpp"
#include "core/support/text.hpp"

namespace korvane::security {

using shell::Word;

// Sets only the text; the marks such as tilde and expands keep their defaults, so the result
// counts as a word without expansion.
Word literal_word(std::string value) {
  Word word;
  word.value = word.source = std::move(value);
  return word;
}

bool Arguments::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
}

// The first of repeated options is returned. The pointer goes into `options` and is valid only
// while that vector is unchanged.
const Option* Arguments::find(std::string_view name) const {
  for (const Option& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The value is cut off before the comparison: "--forc=x" against "--force" with `shortest` 5
// compares the six characters "--forc" and holds.
bool abbreviates(std::string_view option, std::string_view full, std::size_t shortest) {
  if (!option.starts_with("--")) return false;
  const std::string_view name = option.substr(0, option.find('='));
  return name.size() >= shortest && full.starts_with(name);
}

Arguments read_arguments(const std::vector<Word>& words, std::size_t from, const Options& table) {
  Arguments out;
  bool options_over = false;
  for (std::size_t k = from; k < words.size(); ++k) {
    const Word& word = words[k];
    const std::string& v = word.value;
    // A lone "-" is an operand, and so is a word that is not literal, since its text may differ
    // when it runs. After "--" everything lands here, a second "--" included.
    if (options_over || !word.literal() || v.size() < 2 || v[0] != '-') {
      out.operands.push_back(word);
      continue;
    }
    if (v == "--") {
      options_over = true;
      out.after_double_dash = true;
      // An index into `operands`, not into `words`: operands from here on came after "--".
      out.first_after_dash = out.operands.size();
      continue;
    }
    if (text::starts_with(v, "--")) {
      const std::size_t equals = v.find('=');
      Option option{v.substr(0, equals), std::nullopt};
      if (equals != std::string::npos) {
        option.value = literal_word(v.substr(equals + 1));
      } else if (table.long_with_value.count(option.name) && k + 1 < words.size()) {
        option.value = words[++k];
      }
      out.options.push_back(std::move(option));
      continue;
    }
    // With "n" in the table, "-vn5" gives "-v" and then "-n" with the value "5"; a letter that
    // takes a value ends the cluster.
    for (std::size_t c = 1; c < v.size(); ++c) {
      Option option{std::string("-") + v[c], std::nullopt};
      if (table.short_with_value.find(v[c]) != std::string_view::npos) {
        if (c + 1 < v.size()) {
          option.value = literal_word(v.substr(c + 1));
        } else if (k + 1 < words.size()) {
          option.value = words[++k];
        }
        out.options.push_back(std::move(option));
        break;
      }
      out.options.push_back(std::move(option));
    }
  }
  return out;
}

Reason unknown_words(const std::vector<Word>& words, std::size_t from) {
  for (std::size_t k = from; k < words.size(); ++k) {
    if (words[k].tilde) return "it names a path in the home folder";
    if (words[k].expands) return "an argument holds an expansion whose value is known only when it runs";
  }
  return std::nullopt;
}

namespace {

// One piece of a value, taken as a path.
bool piece_outside(const std::string& piece, const std::optional<Place>& workspace) {
  if (piece.empty()) return false;
  if (piece[0] == '~') return true;  // a program may read it as the home folder
  if (piece.size() > 2 && piece[0] == '-' && piece[1] != '-') {
    // "-o/tmp/x", "-C../x": a short option with its value attached.
    const std::string attached = piece.substr(2);
    // Only a rest that looks like a path is followed, so "-exec" (rest "xec") passes while
    // "-o/tmp/x" is checked as "/tmp/x".
    return (attached[0] == '/' || attached[0] == '~' || attached[0] == '.') && piece_outside(attached, workspace);
  }
  if (piece[0] == '-') return false;
  return reaches_outside(literal_word(piece), workspace);
}

}  // namespace

Reason outside_in_value(const std::string& value, const std::optional<Place>& workspace) {
  // The uncut value comes first, because a file name may itself hold a separator. "--out=a,../b"
  // gives itself, "--out", "a" and "../b".
  std::vector<std::string> pieces = {value};
  std::string piece;
  for (const char c : value) {
    if (c == '=' || c == ',' || c == ':' || c == ';') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  for (const std::string& candidate : pieces) {
    if (piece_outside(candidate, workspace)) return "it reaches " + value + " outside the worktree";
  }
  return std::nullopt;
}

Reason outside_in_words(const std::vector<Word>& words, std::size_t from,
                        const std::optional<Place>& workspace) {
  for (std::size_t k = from; k < words.size(); ++k) {
    const Word& word = words[k];
    const bool option = !word.value.empty() && word.value[0] == '-';
    // The word itself is handed over, not a literal copy, so that its marks are kept. An option's
    // text is no path as a whole and is left to outside_in_value.
    if (!option && reaches_outside(word, workspace)) return "it reaches " + word.value + " outside the worktree";
    if (auto reason = outside_in_value(word.value, workspace)) return reason;
  }
  return std::nullopt;
}

}  // namespace korvane::security
