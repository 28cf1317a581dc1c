// The compact writer against nlohmann's own dump, which it replaces for speed
// and must match byte for byte.
#include "core/support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::json {
namespace {

TEST(JsonCompact, WritesWhatNlohmannWrites) {
  const std::string controls = [] {
    std::string all;
    for (char c = 0; c < 0x20; ++c) all += c;
    return all + "\x7f";
  }();
  // The cases sit at the writer's branches: both ends of int64_t, the top of uint64_t, reals that
  // go to dump, NaN and infinity, which become null, ASCII text escaped in place, and non-ASCII or
  // invalid text that falls back to nlohmann.
  const std::vector<Json> values = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::int64_t>::max()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.5),
      Json(1e300),
      Json(-0.0),
      Json(std::nan("")),
      Json(std::numeric_limits<double>::infinity()),
      Json(""),
      Json("plain text"),
      Json("quote \" backslash \\ slash /"),
      Json(controls),
      Json("caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"),
      Json("bad \xff bytes \xc3\x28 and \xed\xa0\x80 a surrogate"),
      Json::object(),
      Json::array(),
      Json{{"b", 1}, {"a", Json::array({1, "two", nullptr, Json::object()})}, {"k\"\n\xc3\xa9", {{"x", 2.25}}}},
      Json::array({Json::array({Json::array()}), Json{{"", ""}}}),
      Json::binary({1, 2, 3}),
  };
  for (const Json& value : values) {
    const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(compact(value), expected);
    // Text already in the string must survive, since append_compact adds to it without clearing.
    std::string appended = "prefix ";
    append_compact(appended, value);
    EXPECT_EQ(appended, "prefix " + expected);
    if (value.is_string()) {
      std::string quoted;
      append_quoted(quoted, value.get<std::string>());
      EXPECT_EQ(quoted, expected);
    }
  }
}

}  // namespace
}  // namespace korvane::json
