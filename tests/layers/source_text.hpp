#pragma once
// Reading C++ sources for the layer checks: the code of a file with its
// comments and literals blanked, and the bracket that closes another.

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace source_text {

inline bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
inline bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The text with comments, string and character literals blanked out (line
// breaks kept, so positions and line numbers stay those of the file).
inline std::string code_only(const std::string& text) {
  std::string out = text;
  const std::size_t n = text.size();
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  std::size_t i = 0;
  while (i < n) {
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t end = text.find('\n', i);
      blank(i, end == std::string::npos ? n : end);
      i = end == std::string::npos ? n : end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? n : end + 2;
      blank(i, stop);
      i = stop;
    } else if (text[i] == '"' && i > 0 && text[i - 1] == 'R') {
      const std::size_t open = text.find('(', i);
      const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
      const std::size_t end = text.find(close, open);
      const std::size_t stop = end == std::string::npos ? n : end + close.size();
      blank(i + 1, stop - 1);
      i = stop;
    } else if (text[i] == '"' || (text[i] == '\'' && !(i > 0 && is_hex(text[i - 1]) && i + 1 < n && is_hex(text[i + 1])))) {
      const char quote = text[i];
      std::size_t j = i + 1;
      while (j < n && text[j] != quote) j += text[j] == '\\' ? 2 : 1;
      blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The position of the bracket that closes (or opens) the one at `at`.
inline std::optional<std::size_t> matching(const std::string& code, std::size_t at) {
  const char open = code[at];
  const char close = open == '{' ? '}' : open == '(' ? ')' : open == '}' ? '{' : '(';
  const bool forward = open == '{' || open == '(';
  int depth = 0;
  for (std::size_t k = at; k < code.size(); forward ? ++k : --k) {
    if (code[k] == open) ++depth;
    if (code[k] == close && --depth == 0) return k;
    if (!forward && k == 0) break;
  }
  return std::nullopt;
}

// The text without its white space.
inline std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace source_text
