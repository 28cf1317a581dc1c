/*
 * Checks the calibration arithmetic with small hand-made inputs whose results can be worked out on
 * paper. The first test runs a table of cases, each reduced to a short string, over the statistics
 * helpers, the aggregation, the recommendation and the configuration signature. The second builds
 * a whole profile for two models and checks how the measured figures and the limits end up in it.
 * The helpers at the top keep inputs and expected strings short.
 */
#include "core/calibration/aggregate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "core/fleet/freshness.hpp"
#include "core/support/statistics.hpp"

namespace korvane::calibration {
namespace {

// Without `wall` the sample has no batch wall time, which sends `aggregate_samples` down the path
// that sums latencies. Tests that need an invalid sample build one here and clear `valid`.
Sample valid_sample(int concurrency, double latency, std::optional<double> wall = std::nullopt) {
  Sample sample;
  sample.concurrency = concurrency;
  sample.latency_seconds = latency;
  sample.valid = true;
  sample.output_tokens = 10;
  sample.batch_wall_seconds = wall;
  return sample;
}

// An aggregate with the given rates, and invalid requests where named.
Aggregate rates(std::vector<std::tuple<int, std::optional<double>, int>> levels) {
  Aggregate out;
  for (const auto& [level, rate, invalid] : levels) {
    AggregateRow row;
    // The same for every row, since `recommend` does not read it; the profile test finds this 1
    // again in the output.
    row.valid_requests = 1;
    row.requests_per_second = rate;
    row.invalid_requests = invalid;
    out.emplace(level, row);
  }
  return out;
}

// Recommended level first, safe maximum second, so "2/8" means start at 2 and go up to 8.
std::string figures(const Recommendation& r) {
  return std::to_string(r.recommended) + "/" + std::to_string(r.safe_max);
}

// Goes through the JSON dump so that a whole number keeps its decimal: 5 becomes "5.0", which the
// expected strings rely on.
std::string text(const std::optional<double>& value) { return value ? Json(*value).dump() : "none"; }

TEST(Aggregation, EdgeCases) {
  struct Case {
    const char* name;
    std::function<std::string()> actual;
    std::string expected;
  };
  // The lambdas below capture these by reference and run only in the loop at the end, so both must
  // be filled before it and live as long as `cases`. The expected percentiles fit a zero-based
  // index of 0.95 times the count, rounded down: 19 of 20 values, 95 of 100.
  std::vector<double> twenty, hundred;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);

  const Case cases[] = {
      {"p95 of one value", [] { return text(statistics::percentile({7.5}, 0.95)); }, "7.5"},
      {"p95 of [1, 2, 3, 4]", [] { return text(statistics::percentile({4, 2, 1, 3}, 0.95)); }, "4.0"},
      {"p95 of 20 values is the largest", [&] { return text(statistics::percentile(twenty, 0.95)); }, "20.0"},
      {"p95 of 100 values is the 96th smallest", [&] { return text(statistics::percentile(hundred, 0.95)); },
       "96.0"},
      {"percentile of nothing", [] { return text(statistics::percentile({}, 0.95)); }, "none"},
      {"median of an even count", [] { return text(statistics::median({4, 6, 4, 6})); }, "5.0"},
      {"two batches of 4 s and 6 s at level 2: rate, median wall",
       [] {
         // The walls 4, 4, 6, 6 add up to 20, which over level 2 is 10 s; four requests in 10 s
         // give 0.4, and the median wall is 5.
         const Aggregate a = aggregate_samples(
             {valid_sample(2, 3, 4), valid_sample(2, 4, 4), valid_sample(2, 5, 6), valid_sample(2, 6, 6)});
         return text(a.at(2).requests_per_second) + " " + text(a.at(2).median_wall_seconds);
       },
       "0.4 5.0"},
      {"without batch walls the latencies add up",
       [] { return text(aggregate_samples({valid_sample(1, 2), valid_sample(1, 3)}).at(1).requests_per_second); },
       "0.4"},
      {"a level whose samples were all invalid is left out",
       [] {
         // The only sample at level 4, so once it is invalid the result holds level 2 alone: size
         // 1 and no entry for 4.
         Sample bad = valid_sample(4, 1, 1);
         bad.valid = false;
         const Aggregate a = aggregate_samples({valid_sample(2, 1, 1), valid_sample(2, 1, 1), bad});
         return std::to_string(a.size()) + " " + std::to_string(a.count(4));
       },
       "1 0"},
      {"invalid requests are counted at their level",
       [] {
         // Shares level 2 with a valid sample, so the level keeps its row and the row can show the
         // count.
         Sample bad = valid_sample(2, 1, 1);
         bad.valid = false;
         return std::to_string(aggregate_samples({valid_sample(2, 1, 1), bad}).at(2).invalid_requests);
       },
       "1"},
      {"rates 0.5, 0.95, 1.0, 0.98: recommended 2, safe 8",
       [] { return figures(recommend(rates({{1, 0.5, 0}, {2, 0.95, 0}, {4, 1.0, 0}, {8, 0.98, 0}}))); }, "2/8"},
      {"the same with an invalid request at 8: safe 4",
       [] { return figures(recommend(rates({{1, 0.5, 0}, {2, 0.95, 0}, {4, 1.0, 0}, {8, 0.98, 1}}))); }, "2/4"},
      {"a safe maximum below the recommendation",
       [] { return figures(recommend(rates({{1, 0.8, 0}, {2, 1.0, 1}}))); }, "2/1"},
      {"all rates none: the lowest level",
       [] { return figures(recommend(rates({{2, std::nullopt, 0}, {4, std::nullopt, 0}}))); }, "2/4"},
      {"equal best rates: the lowest wins", [] { return figures(recommend(rates({{1, 1.0, 0}, {2, 1.0, 0}}))); },
       "1/2"},
      {"an empty aggregate", [] { return figures(recommend({})); }, "1/1"},
      {"signature rows (b, 1, 8192, -) and (a, 2, -, 4)",
       [] {
         // The rows go in as b, a and come out as a, b, so the signature does not depend on the
         // order of the models; a missing number is written as "-".
         return fleet::configuration_signature(
             {{"b", 1, 8192, std::nullopt}, {"a", 2, std::nullopt, 4}});
       },
       "a:2:-:4|b:1:8192:-"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message, since all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual(), c.expected);
  }
}

// The first target has every field filled, while the second has nulls and an empty load
// configuration, so the profile is also built from missing values.
TEST(Aggregation, ProfileOfTwoMeasuredModels) {
  ProfileInputs inputs;
  inputs.targets = {
      Json{{"key", "a"}, {"instances", 2}, {"destinations", {"a-1", "a-2"}}, {"parallel_limit", 2}, {"capacity", 4},
           {"format", "gguf"}, {"max_context_length", 32768}, {"load_config", {{"context_length", 8192}}},
           {"instance_id", "a-1"}},
      Json{{"key", "b"}, {"instances", 1}, {"destinations", {"b"}}, {"parallel_limit", 4}, {"capacity", 4},
           {"format", nullptr}, {"max_context_length", nullptr}, {"load_config", Json::object()},
           {"instance_id", nullptr}},
  };
  // For a the bar is 1.8, so level 2 with 1.9 is recommended and 4 is the safe maximum. For b both
  // rates are equal, which gives 1 and 2.
  inputs.per_model = {rates({{1, 1.0, 0}, {2, 1.9, 0}, {4, 2.0, 0}}), rates({{1, 1.0, 0}, {2, 1.0, 0}})};
  // The best rate 3.1 puts the bar at 2.79, so level 2 is recommended and 8 is the safe maximum.
  inputs.combined = rates({{2, 3.0, 0}, {8, 3.1, 0}});
  inputs.headline = recommend(inputs.combined);
  inputs.fleet_capacity = 8;
  // Lower than the fleet's capacity and than the capacity of each model, so the headline cap and
  // the per-model cap lead to different results.
  inputs.max_agents = 3;
  const Json profile = build_profile(inputs);

  EXPECT_EQ(profile["profile_version"], 2);
  // The "-" for b comes from its empty load configuration, which has no context length.
  EXPECT_EQ(profile["configuration_signature"], "a:2:8192:2|b:1:-:4");
  EXPECT_EQ(profile["measured_models"], Json::array({"a", "b"}));
  EXPECT_EQ(profile["model"], (Json{{"key", "a"}, {"instance_id", "a-1"}, {"format", "gguf"},
                                    {"max_context_length", 32768}}));
  EXPECT_EQ(profile["load_config"], (Json{{"context_length", 8192}}));
  EXPECT_EQ(profile["tested_concurrency"]["4"]["requests_per_second"], 2.0);
  EXPECT_EQ(profile["lmstudio"], (Json{{"backend", "LM Studio"}, {"parallel_limit", 8}}));
  EXPECT_EQ(profile["combined"]["measured"], true);
  EXPECT_EQ(profile["combined"]["models"], Json::array({"a", "b"}));
  // The headline is the combined phase's; the safe maximum is capped by the
  // larger of the fleet's capacity and the ceiling.
  EXPECT_EQ(profile["recommended_starting_concurrency"], 2);
  // The smaller of 8 and max(8, 3), so the ceiling of 3 does not lower it.
  EXPECT_EQ(profile["safe_max_concurrency"], 8);
  // Per model: its own recommendation, the safe maximum capped by its
  // capacity and the ceiling.
  EXPECT_EQ(profile["models"][0]["recommended_starting_concurrency"], 2);
  // The smallest of the measured 4, the capacity 4 and the ceiling 3.
  EXPECT_EQ(profile["models"][0]["safe_max_concurrency"], 3);
  EXPECT_EQ(profile["models"][1]["recommended_starting_concurrency"], 1);
  EXPECT_EQ(profile["models"][1]["tested_concurrency"]["2"]["valid_requests"], 1);
  EXPECT_EQ(profile["interpretation"], "starting profile; runtime admission remains adaptive");
  // The time and the machine differ from run to run, so only the UTC offset and the presence of a
  // key are checked.
  EXPECT_TRUE(profile["created_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(profile["machine"].contains("processor"));
}

}  // namespace
}  // namespace korvane::calibration
