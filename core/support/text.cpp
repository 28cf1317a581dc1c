/*
 * Checks, repairs, cuts and rewrites byte strings. The UTF-8 checks share the rules in lead_of:
 * sequence_length judges one whole sequence and drives repair_utf8 and is_valid_utf8, while
 * incomplete_utf8_tail applies the same ranges to a cut end. The character counters only tell
 * continuation bytes from the others, so they rely on valid input. Trimming, blank tests and
 * white-space splitting share one set of six ASCII characters, whatever the locale.
 */
#include "core/support/text.hpp"
#include "core/support/utf8.hpp"

#include <algorithm>
#include <random>

namespace korvane::text {
namespace {

// What a lead byte asks of its sequence: its length and the range of its
// second byte. Length 0 for a byte that cannot lead one.
struct Lead {
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Lead lead_of(unsigned char c) {
  Lead lead;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, and bytes above
  // F4 because they would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    lead.need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    lead.need = 3;
    // After E0, a second byte below A0 would spell a character under U+0800 in too many bytes. The
    // F0 limit below does the same for U+10000, and the F4 limit stops at U+10FFFF.
    if (c == 0xE0) lead.low = 0xA0;
    if (c == 0xED) lead.high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    lead.need = 4;
    if (c == 0xF0) lead.low = 0x90;
    if (c == 0xF4) lead.high = 0x8F;
  }
  return lead;
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when invalid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  const auto [need, low, high] = lead_of(c);
  if (need == 0) return 0;
  // A sequence cut off by the end counts as invalid. This test must come before the reads below,
  // which go up to byte i + need - 1.
  if (i + need > s.size()) return 0;
  const unsigned char second = byte(i + 1);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < need; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return need;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Encodes the value as given, without a test for surrogates or values above 0x10FFFF, so the
// caller rules those out. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Walks back at most three bytes, as the longest sequence has four. For an end of E2 82 it passes
// 82, finds E2, which needs three bytes, and returns 2.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const Lead lead = lead_of(c);
    // Either the sequence is already whole or the byte leads none (need is 0, as for ASCII):
    // nothing is worth holding back.
    if (lead.need <= k) return 0;
    if (k >= 2) {
      // With a second byte out of range no further input can complete the sequence, so it is not
      // kept for the next read.
      const auto second = static_cast<unsigned char>(bytes[bytes.size() - k + 1]);
      if (second < lead.low || second > lead.high) return 0;
    }
    return k;
  }
  return 0;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) {
      // One mark stands for one bad byte, and the scan resumes at the very next one, so a good
      // character after a broken lead survives: E2 82 41 becomes two marks and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string utf8_head_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls on the lead byte of the first character too many, so the last one kept has
      // all its continuation bytes.
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string utf8_tail_chars(std::string_view text, std::size_t max_chars) {
  // Zero needs its own exit: the loop counts before it compares, would never meet 0 and would
  // return the whole text.
  if (max_chars == 0) return {};
  std::size_t chars = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (++chars == max_chars) return std::string(text.substr(i));
    }
  }
  return std::string(text);
}

// The result points into the caller's text and is valid only as long as that is; trim makes a
// copy.
std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// Bytes outside A to Z pass unchanged, so multi-byte characters stay intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void skip_blanks(std::string_view text, std::size_t& position) {
  while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
}
bool is_blank(std::string_view text) { return trim_view(text).empty(); }

// There is one piece more than there are separators: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) parts.emplace_back(text.substr(start, i - start));
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string collapse_whitespace(std::string_view text) { return join(split_whitespace(text), " "); }

std::string full_stop(std::string_view sentence) {
  std::string out(sentence);
  if (!out.ends_with('.')) out += '.';
  return out;
}

std::string random_hex(std::size_t digits) {
  // Each thread seeds its own engine once, on its first call, so threads share no state and need
  // no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = hex[engine() & 0xF];
  return out;
}

std::string csv_field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again.
std::string html_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace korvane::text
