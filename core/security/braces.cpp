#include "core/security/braces.hpp"

#include <cstdio>
#include <cstdlib>

namespace korvane::security::shell {
namespace {

using MarkedWords = std::vector<MarkedWord>;

// Braces nested deeper than this are not followed.
constexpr int kMaxBraceDepth = 32;
// More digits than this may overflow where bash does not.
constexpr std::size_t kMaxSequenceDigits = 9;

// Bash's result is not followed exactly.
struct NotFollowed {};

MarkedWord slice(const MarkedWord& word, std::size_t from, std::size_t to) {
  return {word.text.substr(from, to - from), word.marks.substr(from, to - from)};
}

MarkedWord concatenated(const MarkedWord& a, const MarkedWord& b, const MarkedWord& c) {
  return {a.text + b.text + c.text, a.marks + b.marks + c.marks};
}

struct BraceMatch {
  std::size_t close = 0;
  std::vector<std::size_t> commas;  // at the brace's own level
};

// The '}' that closes the '{' at `open` as bash matches it: the first at the
// brace's own level after a ',' or a ".." (not right before it) at that
// level; an earlier one is a plain character.
std::optional<BraceMatch> closing(const MarkedWord& word, std::size_t open) {
  int level = 0;
  bool sequence = false;
  BraceMatch match;
  for (std::size_t i = open + 1; i < word.text.size(); ++i) {
    if (word.marks[i] != static_cast<char>(Mark::Plain)) continue;
    const char c = word.text[i];
    if (c == '}' && level == 0) {
      if (!match.commas.empty() || sequence) {
        match.close = i;
        return match;
      }
    } else if (c == '{') {
      ++level;
    } else if (c == '}') {
      --level;
    } else if (c == ',' && level == 0) {
      match.commas.push_back(i);
    } else if (c == '.' && level == 0 && word.is(i + 1, '.') && !word.is(i + 2, '}')) {
      sequence = true;
    }
  }
  return std::nullopt;
}

bool digits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "-12", "7"; a "+" sign or too many digits is a number bash reads that
// this does not follow.
bool integer_like(const std::string& text) {
  return digits(text, text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1);
}

long long integer(const std::string& text) {
  if (text[0] == '+' || text.size() > kMaxSequenceDigits + 1) throw NotFollowed{};
  return std::strtoll(text.c_str(), nullptr, 10);
}

bool zero_padded(const std::string& text) {
  const std::size_t first = text[0] == '-' ? 1 : 0;
  return text.size() > first + 1 && text[first] == '0';
}

bool letter(char c, bool upper) { return upper ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z'); }

MarkedWord plain(std::string text) {
  MarkedWord word;
  word.add(text, Mark::Plain);
  return word;
}

// The words of a sequence expression "{x..y}" or "{x..y..step}", or nullopt
// when the text between the braces is none.
std::optional<MarkedWords> sequence(const MarkedWord& amble, std::size_t limit) {
  if (amble.marks.find_first_not_of(static_cast<char>(Mark::Plain)) != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t dots; (dots = amble.text.find("..", from)) != std::string::npos; from = dots + 2) {
    parts.push_back(amble.text.substr(from, dots - from));
  }
  parts.push_back(amble.text.substr(from));
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  if (parts.size() == 3 && !integer_like(parts[2])) return std::nullopt;
  long long step = parts.size() == 3 ? std::llabs(integer(parts[2])) : 1;
  if (step == 0) step = 1;

  const std::string& first = parts[0];
  const std::string& last = parts[1];
  long long a = 0, b = 0;
  int width = 0;
  bool letters = false;
  if (integer_like(first) && integer_like(last)) {
    a = integer(first);
    b = integer(last);
    if (zero_padded(first) || zero_padded(last)) width = static_cast<int>(std::max(first.size(), last.size()));
  } else if (first.size() == 1 && last.size() == 1 && !integer_like(first) && !integer_like(last)) {
    // Bash also steps through the characters between two letters of
    // different case ("[", "\", "`"): not followed.
    const bool upper = letter(first[0], true);
    if (!letter(first[0], upper) || !letter(last[0], upper)) throw NotFollowed{};
    a = first[0];
    b = last[0];
    letters = true;
  } else if (integer_like(first) || integer_like(last) || (first.size() == 1 && last.size() == 1)) {
    throw NotFollowed{};
  } else {
    return std::nullopt;
  }
  if (static_cast<unsigned long long>(std::llabs(b - a) / step) + 1 > limit) throw NotFollowed{};
  MarkedWords out;
  const long long direction = a <= b ? step : -step;
  for (long long n = a; direction > 0 ? n <= b : n >= b; n += direction) {
    if (letters) {
      out.push_back(plain(std::string(1, static_cast<char>(n))));
    } else {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%0*lld", width, n);
      out.push_back(plain(buffer));
    }
  }
  return out;
}

MarkedWords expand(const MarkedWord& word, std::size_t limit, int depth) {
  if (depth > kMaxBraceDepth) throw NotFollowed{};
  for (std::size_t open = 0; open < word.text.size(); ++open) {
    if (!word.is(open, '{')) continue;
    // Bash never opens at "{}" that starts the word or follows a blank.
    if (word.is(open + 1, '}')) {
      if (open == 0) continue;
      const char before = word.text[open - 1];
      if (before == ' ' || before == '\t' || before == '\n') throw NotFollowed{};
    }
    const std::optional<BraceMatch> match = closing(word, open);
    if (!match) continue;
    MarkedWords middle;
    if (!match->commas.empty()) {
      std::vector<std::size_t> ends = match->commas;
      ends.push_back(match->close);
      std::size_t from = open + 1;
      for (const std::size_t end : ends) {
        for (MarkedWord& part : expand(slice(word, from, end), limit, depth + 1)) middle.push_back(std::move(part));
        if (middle.size() > limit) throw NotFollowed{};
        from = end + 1;
      }
    } else {
      const MarkedWord amble = slice(word, open + 1, match->close);
      if (auto numbers = sequence(amble, limit)) {
        middle = std::move(*numbers);
      } else if (amble.text.find_first_of(",{") != std::string::npos) {
        // Bash then splits the text at commas its match did not count.
        throw NotFollowed{};
      } else {
        middle.push_back(slice(word, open, match->close + 1));
      }
    }
    const MarkedWord before = slice(word, 0, open);
    const MarkedWords after = expand(slice(word, match->close + 1, word.text.size()), limit, depth + 1);
    MarkedWords out;
    for (const MarkedWord& m : middle) {
      for (const MarkedWord& a : after) {
        out.push_back(concatenated(before, m, a));
        if (out.size() > limit) throw NotFollowed{};
      }
    }
    return out;
  }
  return {word};
}

}  // namespace

std::optional<std::vector<MarkedWord>> expand_braces(const MarkedWord& word, std::size_t limit) {
  MarkedWords words;
  try {
    words = expand(word, limit, 0);
  } catch (const NotFollowed&) {
    return std::nullopt;
  }
  std::erase_if(words, [](const MarkedWord& w) { return w.text.empty(); });
  return words;
}

}  // namespace korvane::security::shell
