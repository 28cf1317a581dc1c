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

TEST(SafePath, ExpandsTheHomeAndResolvesLinksAndDots) {
  TemporaryDirectory folder;
  const fs::path real = fs::canonical(folder.path()) / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, folder.path() / "link");
  const fs::path home = fs::weakly_canonical(home_directory());
  const fs::path here = fs::current_path();
  const struct {
    std::string value;
    fs::path expected;
  } cases[] = {
      {"~", home},
      {"~/projects/../notes", home / "notes"},
      {"relative/../folder", here / "folder"},
      {(folder.path() / "link" / "inner").string(), real / "inner"},
      // Below what exists, the rest is kept as written, dots taken away.
      {(folder.path() / "link" / "new" / ".." / "newer").string(), real / "newer"},
      {"/", "/"},
      // Only a leading "~" is the home.
      {(folder.path() / "~").string(), fs::canonical(folder.path()) / "~"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_path(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace korvane::files
