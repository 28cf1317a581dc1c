/*
 * Turns the raw output of a command into trimmed display lines while a full decoded copy builds up
 * beside them. Each read is first rejoined into whole UTF-8 characters, then passed byte by byte
 * through a small state machine that drops escape sequences; what survives gathers in a pending
 * line until a CR or LF ends it. This state carries over between calls, so reads must arrive in
 * stream order, with the finishing call after the last.
 */
#include "core/setup/stream_lines.hpp"

#include <utility>

#include "core/support/text.hpp"

namespace korvane::setup {
namespace {

constexpr char kEscape = '\x1b';

}  // namespace

std::vector<std::string> StreamLines::feed(std::string_view bytes) {
  undecoded_.append(bytes);
  // A read ending in "\xe2\x82" leaves those two bytes waiting for the third instead of turning
  // them into U+FFFD now.
  const std::size_t hold = text::incomplete_utf8_tail(undecoded_);
  const std::string decoded = text::repair_utf8(std::string_view(undecoded_).substr(0, undecoded_.size() - hold));
  undecoded_.erase(0, undecoded_.size() - hold);
  text_ += decoded;
  std::vector<std::string> lines;
  strip(decoded, lines);
  return lines;
}

std::vector<std::string> StreamLines::finish() {
  std::vector<std::string> lines;
  if (!undecoded_.empty()) {
    const std::string decoded = text::repair_utf8(undecoded_);
    undecoded_.clear();
    text_ += decoded;
    strip(decoded, lines);
  }
  // An unfinished escape sequence is shown as the text it is.
  for (char c : std::exchange(sequence_, {})) add_visible(c, lines);
  escape_ = Escape::none;
  if (!text::is_blank(line_)) lines.push_back(text::trim(line_));
  line_.clear();
  return lines;
}

void StreamLines::strip(std::string_view decoded, std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    const auto byte = static_cast<unsigned char>(c);
    if (escape_ == Escape::started) {
      if (c == '[') {
        escape_ = Escape::control;
        intermediates_ = false;
        sequence_ += c;
        continue;
      }
      // "[" (0x5B) lies in this range too, so it has to be tested first.
      if (byte >= 0x40 && byte <= 0x5F) {
        escape_ = Escape::none;
        sequence_.clear();
        continue;
      }
    } else if (escape_ == Escape::control) {
      if (byte >= 0x30 && byte <= 0x3F && !intermediates_) {
        sequence_ += c;
        continue;
      }
      if (byte >= 0x20 && byte <= 0x2F) {
        intermediates_ = true;
        sequence_ += c;
        continue;
      }
      if (byte >= 0x40 && byte <= 0x7E) {
        escape_ = Escape::none;
        sequence_.clear();
        continue;
      }
    }
    if (escape_ != Escape::none) {
      // Not one of the forms removed: what was held back is ordinary text.
      escape_ = Escape::none;
      // The byte that broke the sequence is not used up here: it goes on below, so a second ESC
      // starts a new sequence.
      for (char held : std::exchange(sequence_, {})) add_visible(held, lines);
    }
    if (c == kEscape) {
      escape_ = Escape::started;
      sequence_.assign(1, c);
      continue;
    }
    add_visible(c, lines);
  }
}

void StreamLines::add_visible(char c, std::vector<std::string>& lines) {
  // CRLF ends a line twice; the second time the pending line is empty and gives nothing.
  if (c == '\r' || c == '\n') {
    if (!text::is_blank(line_)) lines.push_back(text::trim(line_));
    line_.clear();
    return;
  }
  line_ += c;
}

}  // namespace korvane::setup
