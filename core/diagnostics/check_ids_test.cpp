// The check table's ids: each check sent under one id of its own, in the
// form the page's copy and its contract test expect.
#include "core/diagnostics/check_ids.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace korvane::diagnostics {
namespace {

TEST(CheckIdTable, IdsAreDistinctAndOfTheirForm) {
  const std::regex form("[a-z]+(_[a-z]+)*");
  std::set<std::string> seen;
  for (int value = 0; value < static_cast<int>(CheckId::count); ++value) {
    const std::string id(id_text(static_cast<CheckId>(value)));
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id << " twice";
  }
  EXPECT_EQ(check_ids().size(), seen.size());
}

}  // namespace
}  // namespace korvane::diagnostics
