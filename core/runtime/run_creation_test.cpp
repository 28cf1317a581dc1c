#include <gtest/gtest.h>

#include "core/runtime/orchestrator.hpp"
#include "core/scheduler/adaptive.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::runtime {
namespace {

const config::Config kConfig{};

TEST(BuildScheduler, FixedAndNaiveTargetsAreCappedByTheCeilingAndTheParallelLimit) {
  struct Case {
    std::string mode;
    std::optional<int> concurrency;
    int parallel;
    int ceiling;
    int target;
  };
  for (const Case& c : std::vector<Case>{{"fixed", 3, 4, 8, 3},
                                         {"fixed", 9, 4, 8, 4},
                                         {"fixed", 9, 16, 6, 6},
                                         {"naive", std::nullopt, 4, 8, 4},
                                         {"naive", 2, 16, 6, 6}}) {
    EXPECT_EQ(build_scheduler(c.mode, kConfig, Json::object(), c.parallel, c.concurrency, c.ceiling)->target(),
              c.target)
        << c.mode << " " << c.concurrency.value_or(-1);
  }
}

TEST(BuildScheduler, RefusesAFixedRunThatCouldNeverAdmit) {
  try {
    build_scheduler("fixed", kConfig, Json::object(), 4, std::nullopt, 8);
    FAIL();
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "--concurrency is required with --scheduler fixed");
  }
  for (int concurrency : {0, -2}) {
    EXPECT_THROW(build_scheduler("fixed", kConfig, Json::object(), 4, concurrency, 8), ValidationError);
  }
  EXPECT_THROW(build_scheduler("eager", kConfig, Json::object(), 4, 1, 8), ValidationError);
}

TEST(BuildScheduler, AdaptiveStartsFromTheProfileAndTakesItsBaseline) {
  const Json profile = {{"recommended_starting_concurrency", 2},
                        {"safe_max_concurrency", 3},
                        {"tested_concurrency",
                         {{"2", {{"median_ttft_seconds", 0.4}, {"generation_tokens_per_second", 80}}},
                          {"5", {{"median_ttft_seconds", 2.0}}}}}};
  auto measured = build_scheduler("adaptive", kConfig, profile, 8, std::nullopt, 8);
  auto* adaptive = dynamic_cast<scheduler::AdaptiveScheduler*>(measured.get());
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->target(), 2);
  EXPECT_EQ(adaptive->safe_maximum(), 3);
  EXPECT_EQ(adaptive->baseline().ttft_seconds, 0.4);
  EXPECT_EQ(adaptive->baseline().tokens_per_second, 80.0);

  // A given start above the measured safe maximum raises the maximum, and a
  // start that was never measured has no baseline.
  auto given = build_scheduler("adaptive", kConfig, profile, 4, 5, 8);
  adaptive = dynamic_cast<scheduler::AdaptiveScheduler*>(given.get());
  EXPECT_EQ(adaptive->target(), 4);
  EXPECT_EQ(adaptive->safe_maximum(), 4);
  EXPECT_EQ(adaptive->baseline().ttft_seconds, 2.0);

  auto bare = build_scheduler("adaptive", kConfig, Json::object(), 6, std::nullopt, 8);
  adaptive = dynamic_cast<scheduler::AdaptiveScheduler*>(bare.get());
  EXPECT_EQ(adaptive->target(), 1);
  EXPECT_EQ(adaptive->safe_maximum(), 6);
  EXPECT_FALSE(adaptive->baseline().ttft_seconds);
}

TEST(ReadCapacity, MissingOrNonObjectIsEmptyAndBrokenFails) {
  files::TemporaryDirectory root;
  EXPECT_EQ(read_capacity(root.path()), Json::object());
  const auto path = root.path() / ".korvane" / "capacity.json";
  files::write_text(path, "[1, 2]");
  EXPECT_EQ(read_capacity(root.path()), Json::object());
  files::write_text(path, R"({"safe_max_concurrency": 4})");
  EXPECT_EQ(read_capacity(root.path())["safe_max_concurrency"], 4);
  files::write_text(path, "{broken");
  EXPECT_THROW(read_capacity(root.path()), InvalidArgument);
}

}  // namespace
}  // namespace korvane::runtime
