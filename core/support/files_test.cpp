// Appending journal lines after a writer was killed mid-line.
#include "core/support/files.hpp"

#include <gtest/gtest.h>

namespace korvane::files {
namespace {

TEST(AppendLine, ATornTailIsCutBeforeTheNextLine) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string long_tail = "{\"text\": \"" + std::string(200000, 'x');
  const std::vector<Case> cases = {
      {"", "{\"n\": 2}\n"},
      {"{\"n\": 1}\n", "{\"n\": 1}\n{\"n\": 2}\n"},
      {"{\"n\": 1}\n{\"n\": 1.5, \"te", "{\"n\": 1}\n{\"n\": 2}\n"},
      {"{\"n\": 1}\n" + long_tail, "{\"n\": 1}\n{\"n\": 2}\n"},
      {"{\"tor", "{\"n\": 2}\n"},
      {long_tail, "{\"n\": 2}\n"},
  };
  TemporaryDirectory folder;
  for (const Case& c : cases) {
    const fs::path path = folder.path() / "events.jsonl";
    write_text(path, c.before);
    append_line(path, "{\"n\": 2}\n");
    EXPECT_EQ(read_text(path), c.after) << c.before.substr(0, 40);
  }
  // An empty line only makes sure the file is there.
  append_line(folder.path() / "new.jsonl", "");
  EXPECT_EQ(read_text(folder.path() / "new.jsonl"), "");
}

}  // namespace
}  // namespace korvane::files
