// What a user types, what the hub lists and what a quantization selects.
#include "core/downloads/repository.hpp"

#include <gtest/gtest.h>

#include "core/downloads/progress.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace korvane::downloads {
namespace {

using Parsed = std::pair<std::string, std::optional<std::string>>;

// The quantization is what follows the last colon, kept in the case it was typed. In
// "owner/repo:a:b" the id part is therefore "owner/repo:a", which is refused because an id may not
// hold a colon. Blanks around the whole value are dropped, while the one inside "Q4 K" is refused.
TEST(ParseRepository, IdsAndQuantizations) {
  EXPECT_EQ(parse_repository("owner/repo:Q4_K_M"), (Parsed{"owner/repo", "Q4_K_M"}));
  EXPECT_EQ(parse_repository("  owner/repo  "), (Parsed{"owner/repo", std::nullopt}));
  EXPECT_EQ(parse_repository("lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF:q5_k_s"),
            (Parsed{"lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF", "q5_k_s"}));
  // Split at the last colon.
  EXPECT_THROW(parse_repository("owner/repo:a:b"), InvalidArgument);

  const std::string id_message =
      "Enter a Hugging Face model ID in owner/repository format, such as "
      "lmstudio-community/Qwen2.5-Coder-14B-Instruct-GGUF.";
  const std::string quantization_message = "Enter a quantization such as Q4_K_M after the model ID.";
  // message is a reference, so the two strings above must outlive the table. A bad part after the
  // colon gets the quantization text, anything wrong before it the id text.
  const struct {
    const char* value;
    const std::string& message;
  } refused[] = {
      {"repo", id_message},           {"owner/", id_message},         {"/repo", id_message},
      {"owner/re/po", id_message},    {".owner/repo", id_message},    {"owner/-repo", id_message},
      {"owner/repo:", quantization_message}, {"owner/repo:-Q4", quantization_message},
      {"owner/repo:Q4 K", quantization_message},
  };
  for (const auto& c : refused) {
    try {
      parse_repository(c.value);
      ADD_FAILURE() << c.value << " was accepted";
    } catch (const DownloadError&) {
      ADD_FAILURE() << c.value << " must be a bad value, not a download error";
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.what(), c.message) << c.value;
    }
  }
}

TEST(QuantizationTag, FromFileNames) {
  // The tag keeps the case of the file name, and the part numbers of a split model stay out of it.
  // Other pieces of a model name, such as "14B", must not be taken for a tag.
  const struct {
    const char* path;
    const char* tag;
  } cases[] = {
      {"Model-Q4_K_M.gguf", "Q4_K_M"},
      {"model-f16.gguf", "f16"},
      {"model-IQ3_XS-00001-of-00002.gguf", "IQ3_XS"},
      {"sub/Qwen2.5-Coder-14B-Instruct-Q5_K_S.gguf", "Q5_K_S"},
      {"model-BF16.gguf", "BF16"},
      {"model-4bit.safetensors", "4bit"},
      {"README.md", ""},
      // Only the name counts, not the folder.
      {"Q8_0/model.gguf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quantization_of(c.path), c.tag) << c.path;
}

TEST(Listing, KeepsUsableFilesWithTheirSizesAndDigests) {
  const std::string digest(64, 'a');
  // The raw string is closed and reopened to splice in digest. The large file carries two sizes,
  // and the one under lfs must win: 5000000000, which also needs more than 32 bits, instead of
  // 134.
  const Json listing = Json::parse(R"([
    {"type": "directory", "path": "sub"},
    {"type": "file", "path": "README.md", "size": 120},
    {"type": "file", "path": "sub/model.gguf", "size": 134,
     "lfs": {"oid": ")" + digest + R"(", "size": 5000000000, "pointerSize": 134}},
    {"type": "file", "path": "odd.bin", "size": 1.5},
    {"type": "file", "path": "no-oid.bin", "lfs": {"oid": "short", "size": 7}},
    {"type": "file", "path": ".gitattributes", "size": 10},
    {"type": "file", "path": "/etc/passwd", "size": 10},
    {"type": "file", "path": "a/../../escape.gguf", "size": 10},
    {"type": "file", "path": "..", "size": 10},
    {"type": "file", "path": "", "size": 10},
    {"type": "file", "size": 10},
    "not an object"
  ])");
  // A bad size or digest does not drop the file: 1.5 is no whole number and becomes 0, and the oid
  // "short" is ignored while its lfs size 7 is kept. The defaulted equality compares path, size
  // and digest.
  const std::vector<RepositoryFile> expected = {
      {"README.md", 120, std::nullopt},
      {"sub/model.gguf", 5000000000, digest},
      {"odd.bin", 0, std::nullopt},
      {"no-oid.bin", 7, std::nullopt},
  };
  EXPECT_EQ(parse_listing(listing), expected);
  EXPECT_TRUE(parse_listing(Json::object()).empty());
}

// Size 1 and the missing digest are fillers, since selection is checked by path alone.
std::vector<RepositoryFile> named(std::initializer_list<const char*> paths) {
  std::vector<RepositoryFile> out;
  for (const char* path : paths) out.push_back({path, 1, std::nullopt});
  return out;
}

std::vector<std::string> paths_of(const std::vector<RepositoryFile>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.path);
  return out;
}

TEST(SelectFiles, ByQuantization) {
  const auto one = named({"README.md", "model-Q4_K_M.gguf"});
  EXPECT_EQ(paths_of(select_files(one, std::nullopt)), std::vector<std::string>{"model-Q4_K_M.gguf"});

  const auto many = named({"m-Q5_K_M.gguf", "m-Q4_K_M-00001-of-00002.gguf", "m-Q4_K_M-00002-of-00002.gguf",
                           "m-Q4_K_S.GGUF", "README.md"});
  // A tag selects every part of a split model; case does not matter.
  EXPECT_EQ(paths_of(select_files(many, "q4_k_m")),
            (std::vector<std::string>{"m-Q4_K_M-00001-of-00002.gguf", "m-Q4_K_M-00002-of-00002.gguf"}));
  // A shorter tag selects every file containing it.
  EXPECT_EQ(paths_of(select_files(many, "Q4_K")).size(), 3u);

  // Four GGUF files yield three tags, because both parts of the split model share Q4_K_M. The
  // message lists them sorted, not in file order, where Q5_K_M comes first.
  try {
    select_files(many, std::nullopt);
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(),
                 "This repository ships several quantizations. Add one after a colon \u2014 Q4_K_M, Q4_K_S, Q5_K_M.");
  }
  try {
    select_files(many, "Q8_0");
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(), "No file matching Q8_0 in this repository. It offers Q4_K_M, Q4_K_S, Q5_K_M.");
  }
  // Neither name holds a tag, so the message falls back to a general phrase in place of an empty
  // list.
  try {
    select_files(named({"a.gguf", "b.gguf"}), std::nullopt);
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(),
                 "This repository ships several quantizations. Add one after a colon \u2014 the quantizations it "
                 "lists.");
  }
  // A quantization that was asked for must match even when there is only one GGUF file; without
  // tags the sentence about what is offered is left out.
  try {
    select_files(named({"a.gguf"}), "Q4");
    ADD_FAILURE();
  } catch (const DownloadError& error) {
    EXPECT_STREQ(error.what(), "No file matching Q4 in this repository.");
  }
}

// Both .gitattributes entries go, so the name is matched in any folder and letter case.
TEST(SelectFiles, WithoutGgufTheWholeRepository) {
  const auto files = named({"config.json", "sub/deep/weights.safetensors", ".gitattributes", "sub/.GITATTRIBUTES"});
  EXPECT_EQ(paths_of(select_files(files, std::nullopt)),
            (std::vector<std::string>{"config.json", "sub/deep/weights.safetensors"}));
  EXPECT_EQ(paths_of(select_files(files, "Q4_K_M")).size(), 2u) << "a quantization does not narrow such a repository";
}

}  // namespace
}  // namespace korvane::downloads
