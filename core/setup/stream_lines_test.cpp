/*
 * Checks that the display lines do not depend on where the reads happen to be cut, and that the
 * kept text loses nothing. Each case is replayed with its bytes split at every position and once
 * byte by byte, and every replay must give the same lines.
 */
#include "core/setup/stream_lines.hpp"

#include <gtest/gtest.h>

namespace korvane::setup {
namespace {

using Lines = std::vector<std::string>;

// Lines from the reads and from the end of the stream are joined in order, so a case need not say
// which call returned them.
Lines all_lines(StreamLines& stream, const std::vector<std::string>& reads) {
  Lines out;
  for (const auto& read : reads) {
    for (auto& line : stream.feed(read)) out.push_back(std::move(line));
  }
  for (auto& line : stream.finish()) out.push_back(std::move(line));
  return out;
}

// Every way of cutting `bytes` into two reads, and one byte per read.
std::vector<std::vector<std::string>> cuttings(const std::string& bytes) {
  std::vector<std::vector<std::string>> out;
  // The cut runs from 0 to the full size inclusive, so an empty first read and an empty second
  // read are covered too.
  for (std::size_t at = 0; at <= bytes.size(); ++at) out.push_back({bytes.substr(0, at), bytes.substr(at)});
  std::vector<std::string> single;
  for (char c : bytes) single.emplace_back(1, c);
  out.push_back(single);
  return out;
}

TEST(StreamLines, DecodesOneStreamIntoDisplayLines) {
  struct Case {
    std::string title, bytes;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"carriage returns give one line per update", "Downloading  10%\rDownloading  55%\rDownloading 100%\n",
       {"Downloading  10%", "Downloading  55%", "Downloading 100%"}},
      {"blank lines and lines of spaces are dropped", "  \n\n\t\r\nok\r\n   \n", {"ok"}},
      {"colours are removed", "\x1b[1;31mError:\x1b[0m \x1b[38;5;208mdisk\x1b[0m full\n", {"Error: disk full"}},
      {"cursor moves and two-byte forms are removed", "\x1b[2K\x1b[1Gpour\x1bMing\n", {"pouring"}},
      {"an escape of another form stays text", "a\x1b(Bb\n", {"a\x1b(Bb"}},
      {"characters of every width survive", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\n",
       {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"}},
      {"invalid bytes become replacement characters", "\xff ok\n", {"\xef\xbf\xbd ok"}},
      {"the last line needs no line end", "first\nlast words", {"first", "last words"}},
      {"an unfinished escape at the end stays text", "done\x1b[3", {"done\x1b[3"}},
  };
  for (const auto& c : cases) {
    for (const auto& reads : cuttings(c.bytes)) {
      SCOPED_TRACE(c.title + " / first read " + std::to_string(reads.front().size()) + " bytes of " +
                   std::to_string(reads.size()) + " reads");
      // A stream keeps its text after it is finished, so each cutting gets a new one.
      StreamLines stream;
      EXPECT_EQ(all_lines(stream, reads), c.lines);
    }
  }
}

TEST(StreamLines, TheTextKeepsEscapesAndLineEnds) {
  const std::string bytes = "\x1b[32mok\x1b[0m\r\n50%\r100%\n";
  StreamLines stream;
  // The first three bytes are ESC, "[" and "3", so the cut falls inside the colour sequence.
  all_lines(stream, {bytes.substr(0, 3), bytes.substr(3)});
  EXPECT_EQ(stream.text(), bytes);

  StreamLines broken;
  // The two waiting bytes meet "b", which cannot complete them, and each becomes its own U+FFFD.
  all_lines(broken, {"a\xe2\x82", "b"});  // a character cut and never completed
  EXPECT_EQ(broken.text(), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace korvane::setup
