// The id forms that guard every path and branch built from a payload.
#include "core/records/ids.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/support/errors.hpp"

namespace korvane::records {
namespace {

TEST(Ids, AcceptOnlyTheirOwnForms) {
  struct Case {
    std::string value;
    // `task` is the answer expected of is_plain_id and of kTaskIdPattern alike. A malformed run id
    // can still be true there, since it is a plain name all the same.
    bool run, plan, task;
  };
  // The rows ending in a newline or "/.." begin with a whole valid run id, so they show that the
  // checks cover the full text and not just its start.
  const std::vector<Case> cases = {
      {"run-2025-01-31-0123456789", true, false, true},
      {"run-2025-01-31-abcdefabcd", true, false, true},
      {"run-2025-01-31-ABCDEFABCD", false, false, true},  // upper-case digits are not ours
      {"run-2025-01-31-012345678", false, false, true},   // one digit short
      {"run-2025-01-31-0123456789\n", false, false, false},
      {"run-2025-1-31-0123456789", false, false, true},
      {"run-2025-01-31-0123456789/..", false, false, false},
      {"plan-2025-01-31-0123abcd", false, true, true},
      {"plan-2025-01-31-0123abcd0", false, false, true},
      {"../run-2025-01-31-0123456789", false, false, false},
      {"db.migrate_2", false, false, true},
      {"-leading", false, false, false},
      {"..", false, false, false},
      {"a/b", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    // The trace puts the value into each failure message, as the four checks are shared by all
    // rows.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_run_id(c.value), c.run);
    EXPECT_EQ(is_plan_id(c.value), c.plan);
    EXPECT_EQ(is_plain_id(c.value), c.task);
    // The schema's pattern and the check agree.
    EXPECT_EQ(std::regex_match(c.value, std::regex(kTaskIdPattern)), c.task);
  }
}

TEST(Ids, FreshIdsPassTheirChecks) {
  EXPECT_THROW(require_plain_id("../x", "run id"), InvalidArgument);
  EXPECT_NO_THROW(require_plain_id("r1", "run id"));
  const std::string run = new_run_id();
  const std::string plan = new_plan_id();
  EXPECT_TRUE(is_run_id(run)) << run;
  EXPECT_TRUE(is_plan_id(plan)) << plan;
  // Ids made on one day differ only in their 10 random digits, so a clash has a chance of one in
  // 16^10.
  EXPECT_NE(run, new_run_id());
}

}  // namespace
}  // namespace korvane::records
