#pragma once
// Brace expansion as bash performs it on one word, before every other
// expansion and without looking at any file: "a{b,c}d" is "abd acd",
// "{1..3}" is "1 2 3", "{x,{y,z}}" is "x y z", and "{a}" or "{a..}" stay as
// they are. A quoted or escaped brace, comma or dot is a plain character,
// and an expansion ("$x", "${x}", "$(...)") is opaque, as bash keeps it for
// later. A brace the way bash matches it closes only after a comma or ".."
// at its own level, so "{a}b,c}" is "a}b c".
//
// What bash would expand in a way this does not follow exactly (a sequence
// of characters that are not letters of one case, numbers beyond nine
// digits, a ".." brace that holds a comma) is reported as not expandable:
// the caller then knows nothing about the words.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvane::security::shell {

// How each character of a word was written.
enum class Mark : char {
  Plain = 'u',         // unquoted: may be brace, glob or tilde syntax
  Quoted = 'q',        // inside quotes or escaped
  Expansion = 'x',     // part of a parameter or arithmetic expansion, as written
  Substitution = 's',  // part of a command or process substitution, as written
  QuoteStart = 'e',    // no character: quotes begin here (so "" still makes a word)
};

// A word after quote removal, one mark per character.
struct MarkedWord {
  std::string text;
  std::string marks;

  void add(char c, Mark mark) {
    text += c;
    marks += static_cast<char>(mark);
  }
  void add(const std::string& part, Mark mark) {
    text += part;
    marks.append(part.size(), static_cast<char>(mark));
  }
  bool is(std::size_t at, char c, Mark mark = Mark::Plain) const {
    return at < text.size() && text[at] == c && marks[at] == static_cast<char>(mark);
  }
};

// The words bash makes of `word`, in order, with unquoted empty words
// dropped; nullopt when bash's result is not followed exactly or would be
// more than `limit` words.
std::optional<std::vector<MarkedWord>> expand_braces(const MarkedWord& word, std::size_t limit = 256);

}  // namespace korvane::security::shell
