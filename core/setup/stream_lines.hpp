#pragma once
// One output stream of a setup command, decoded for display.
//
// The bytes are decoded as one continuous UTF-8 stream (a character split
// between two reads stays whole; invalid bytes become U+FFFD) and kept whole
// in `text()`. For display, terminal escape sequences are removed (the
// 7-bit ECMA-48 forms: ESC and one byte 0x40-0x5F other than "[", or ESC "["
// with parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F and a final
// byte 0x40-0x7E), also when a read ends inside one, and the text is cut at
// every CR and every LF, so a progress bar redrawn with CR gives one line per
// redraw. Lines are trimmed; blank ones are never returned.

#include <string>
#include <string_view>
#include <vector>

namespace korvane::setup {

class StreamLines {
 public:
  // The next bytes read; the lines they complete.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the stream: the last line when it is not blank.
  std::vector<std::string> finish();
  // Everything decoded so far, escapes and line ends included.
  const std::string& text() const { return text_; }

 private:
  enum class Escape { none, started, control };
  void strip(std::string_view decoded, std::vector<std::string>& lines);
  void add_visible(char c, std::vector<std::string>& lines);

  std::string undecoded_;  // the start of a character the next read completes
  std::string text_;
  Escape escape_ = Escape::none;
  bool intermediates_ = false;
  std::string sequence_;  // the escape sequence read so far
  std::string line_;
};

}  // namespace korvane::setup
