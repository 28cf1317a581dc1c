/*
 * Matches a whole text against a glob pattern. Text and pattern are turned into code points, the
 * pattern is compiled into a list of tokens, and glob_match then walks both side by side, going
 * back to the latest star when a token fails. Nothing is kept between calls, so the pattern is
 * compiled anew each time.
 */
#include "core/security/glob.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace korvane::security {
namespace {

// Code points, so that "?" and a class take one character, not one byte; an
// invalid byte stands for itself.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first byte gives the length. A byte from 0x80 to 0xBF stands alone, and so does a first
    // byte whose sequence would run past the end of the text.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    // The shift leaves the payload bits of the first byte: C3 A9 gives 3, then (3 << 6) | 0x29 =
    // 0xE9.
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
std::vector<GlobToken> compile_glob(const std::u32string& pattern, bool classes) {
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
    } else if (c == U'[' && classes) {
      // j looks for the closing bracket, past a leading "!" and a first "]"; "[]" and "[!]"
      // therefore have none and stay literal.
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
          // A range needs a character after its hyphen and before the bracket: "[a-z]" is one
          // range, "[a-]" has two members.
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

}  // namespace

bool glob_match(std::string_view text, std::string_view pattern, bool classes) {
  const std::u32string subject = code_points(text);
  const std::vector<GlobToken> tokens = compile_glob(code_points(pattern), classes);
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < subject.size()) {
    if (p < tokens.size() && tokens[p].kind != GlobToken::Star && tokens[p].accepts(subject[t])) {
      ++p;
      ++t;
    } else if (p < tokens.size() && tokens[p].kind == GlobToken::Star) {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // The star takes one more character and the tokens after it start over. For "*b" on "abcb"
      // the first "b" leaves text behind, so the match resumes at "c" and succeeds at the last
      // "b".
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == GlobToken::Star) ++p;
  return p == tokens.size();
}

}  // namespace korvane::security
