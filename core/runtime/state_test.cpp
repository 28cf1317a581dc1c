// Reading a JSON document that must be an object.
#include "core/runtime/state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/runtime/run_folder.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::runtime {
namespace {

TEST(LoadJson, AnObjectOrOneSentenceWhy) {
  files::TemporaryDirectory folder;
  const auto path = folder.path() / "manifest.json";
  const struct {
    const char* text;  // nullptr: no file
    std::string message;  // empty: read
  } cases[] = {
      {R"({"model": "coder", "nested": {"a": [1]}})", ""},
      {"[1, 2]", path.string() + " must contain a JSON object"},
      {"\"text\"", path.string() + " must contain a JSON object"},
      {"null", path.string() + " must contain a JSON object"},
      {"{broken", "parse"},
      {nullptr, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    std::filesystem::remove(path);
    if (c.text) files::write_text(path, c.text);
    // The run manifest is read the same way.
    for (const auto& read : {std::function<Json()>([&] { return load_json(path); }),
                             std::function<Json()>([&] { return read_manifest(folder.path()); })}) {
      if (c.message.empty()) {
        EXPECT_EQ(read()["nested"]["a"][0], 1);
      } else if (c.message == "missing") {
        EXPECT_THROW(read(), NotFoundError);
      } else if (c.message == "parse") {
        EXPECT_THROW(read(), InvalidArgument);
      } else {
        try {
          read();
          ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& error) {
          EXPECT_EQ(error.what(), c.message);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane::runtime
