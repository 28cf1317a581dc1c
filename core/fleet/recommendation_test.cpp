// The fleet recommendation: missing facts, fits, the strong and fast picks,
// and the texts the fleet status shows; the memory arithmetic it shares with
// the memory guard.
#include "core/fleet/recommendation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fleet/memory.hpp"

namespace korvane::fleet {
namespace {

using ::testing::HasSubstr;

// Decimal gigabytes keep the expected budgets round: 20 GB less 20% headroom is exactly 16 GB.
constexpr std::int64_t GB = 1'000'000'000;

// The default context of 131,072 tokens is above the 65,536-token requirement, so a test that
// leaves it out cannot be refused for context. Passing nullopt stands for a fact LM Studio did not
// report.
DownloadedModel model(std::string key, std::optional<std::int64_t> size, std::optional<std::int64_t> context = 131072) {
  return {.model_key = std::move(key), .size_bytes = size, .max_context_length = context};
}

TEST(FleetRecommendation, MissingFactsAreNeverGuessed) {
  const std::vector<DownloadedModel> models = {model("a", 4 * GB), model("b", std::nullopt, std::nullopt)};

  // The estimate map is empty, so "a" lacks one fact and "b" lacks three. The reason joins the
  // missing facts with "; ", which the two expected texts below show.
  auto result = recommend_fleet(models, 32 * GB, {}, 3, 0.2);
  EXPECT_EQ(result.status, "insufficient_data");
  EXPECT_TRUE(result.models.empty());
  // No model is recommended, yet every downloaded model still gets its own verdict.
  ASSERT_EQ(result.assessments.size(), 2u);
  EXPECT_EQ(result.assessments[0].reason, "Not auto-selected: LM Studio memory estimate.");
  EXPECT_EQ(result.assessments[1].reason,
            "Not auto-selected: model size; LM Studio context limit; LM Studio memory estimate.");
  EXPECT_EQ(result.explanation,
            (std::vector<std::string>{"Korvane did not invent missing capacity or model metadata.",
                                      "A recommendation needs available memory, model size, context limit, and an "
                                      "LM Studio memory estimate."}));

  // Without available memory nothing fits, even with every estimate known.
  result = recommend_fleet({model("a", 4 * GB)}, std::nullopt, {{"a", 5 * GB}}, 3, 0.2);
  // Available memory is a fact like the others. When it is unknown the budget stays unset instead
  // of becoming zero, and the status is missing data, not a failed fit.
  EXPECT_EQ(result.status, "insufficient_data");
  EXPECT_EQ(result.memory_budget_bytes, std::nullopt);
  EXPECT_EQ(result.assessments[0].reason, "Not auto-selected: available system memory.");

  // A key mapped to null counts as no estimate.
  result = recommend_fleet({model("a", 4 * GB)}, 32 * GB, {{"a", std::nullopt}}, 3, 0.2);
  // The key is present here but has no value, so looking only for the key in the map would wrongly
  // accept the model.
  EXPECT_THAT(result.assessments[0].reason, HasSubstr("LM Studio memory estimate"));
}

TEST(FleetRecommendation, ShortContextOrOversizedEstimateIsNoSafeFit) {
  // The 5 GB estimate is well inside the 25.6 GB budget, so the context limit of 32,768 alone
  // refuses the model.
  auto result = recommend_fleet({model("short", 4 * GB, 32768)}, 32 * GB, {{"short", 5 * GB}}, 3, 0.2);
  // All facts are known this time, which is what separates this status from "insufficient_data".
  EXPECT_EQ(result.status, "no_safe_fit");
  EXPECT_EQ(result.assessments[0].reason,
            "Not auto-selected: maximum context 32,768 is below the 65,536-token requirement.");
  EXPECT_EQ(result.explanation[1], "No fully described model fits the conservative available-memory budget.");

  // 32 GB less 20% leaves 25.6 GB. The 30 GB estimate would fit the raw available memory, so a
  // refusal proves that the headroom is taken off first.
  result = recommend_fleet({model("big", 40 * GB)}, 32 * GB, {{"big", 30 * GB}}, 3, 0.2);
  EXPECT_EQ(result.status, "no_safe_fit");
  EXPECT_EQ(result.assessments[0].reason,
            "Not auto-selected: estimated memory exceeds the headroom-adjusted available budget.");
}

TEST(FleetRecommendation, LargestFitIsStrongAndSmallestRemainingFitIsFast) {
  // "short" is the smallest file and has a small estimate below, so it would be the fast pick if
  // its 4,096-token context did not rule it out.
  const std::vector<DownloadedModel> models = {model("eight", 8 * GB), model("four", 4 * GB),
                                               model("short", 1 * GB, 4096)};
  const std::int64_t available = 20 * GB;  // budget 16 GB at 20% headroom

  // The pair needs 10 + 5 = 15 GB, which fits the 16 GB budget together.
  auto result = recommend_fleet(models, available, {{"eight", 10 * GB}, {"four", 5 * GB}, {"short", 1 * GB}}, 3, 0.2);
  EXPECT_EQ(result.status, "recommended");
  EXPECT_EQ(result.memory_budget_bytes, 16 * GB);
  ASSERT_EQ(result.models.size(), 2u);
  EXPECT_EQ(result.models[0].name, "auto-strong");
  EXPECT_EQ(result.models[0].model, "eight");
  EXPECT_EQ(result.models[0].roles, (std::vector<std::string>{"planner", "worker", "reviewer"}));
  // The context is the requested length, not the 131,072 tokens the model could take.
  EXPECT_EQ(result.models[0].context_length, 65536);
  EXPECT_EQ(result.models[0].explanation,
            "Largest fully described candidate that LM Studio estimates at 10,000,000,000 bytes for 65,536 tokens.");
  EXPECT_EQ(result.models[1].name, "auto-fast");
  EXPECT_EQ(result.models[1].model, "four");
  EXPECT_EQ(result.models[1].roles, (std::vector<std::string>{"worker"}));
  EXPECT_EQ(result.models[1].explanation,
            "Smallest additional proven-safe candidate; combined LM Studio estimates remain within the "
            "16,000,000,000-byte budget.");
  EXPECT_EQ(result.assessments[0].selected_as, "strong");
  EXPECT_EQ(result.assessments[1].selected_as, "fast");
  EXPECT_EQ(result.assessments[2].selected_as, std::nullopt);
  EXPECT_FALSE(result.assessments[2].eligible);
  EXPECT_EQ(result.assessments[0].reason,
            "All required facts are known and the LM Studio estimate fits the memory budget.");

  // One instance allowed: only the strong model.
  result = recommend_fleet(models, available, {{"eight", 10 * GB}, {"four", 5 * GB}}, 1, 0.2);
  // The cap on loaded instances is checked apart from memory: the pair would still fit at 15 GB.
  ASSERT_EQ(result.models.size(), 1u);
  EXPECT_EQ(result.models[0].model, "eight");

  // The two together would not fit: only the strong model.
  result = recommend_fleet(models, available, {{"eight", 10 * GB}, {"four", 7 * GB}}, 3, 0.2);
  // 10 + 7 = 17 GB is over the 16 GB budget, although each model fits alone.
  ASSERT_EQ(result.models.size(), 1u);
  EXPECT_EQ(result.assessments[1].selected_as, std::nullopt);
  // Eligible means the model fits by itself, so a model can be eligible and still not be selected.
  EXPECT_TRUE(result.assessments[1].eligible);

  // Equal sizes: the greater key is strong.
  result = recommend_fleet({model("b", 4 * GB), model("a", 4 * GB)}, available, {{"a", 5 * GB}, {"b", 5 * GB}}, 3, 0.2);
  // File size cannot rank these two, so the key does. Both are picked because 5 + 5 = 10 GB fits
  // the budget.
  EXPECT_EQ(result.models[0].model, "b");
  EXPECT_EQ(result.models[1].model, "a");
}

TEST(FleetRecommendation, ExplanationTextsGroupDigits) {
  // 80% of 34,359,738,368 is 27,487,790,694.4, and the budget is expected in whole bytes, without
  // the fraction.
  const auto result = recommend_fleet({model("m", 4 * GB)}, 34'359'738'368, {{"m", 5 * GB}}, 3, 0.2);
  EXPECT_EQ(result.memory_budget_bytes, 27'487'790'694);
  EXPECT_EQ(result.explanation,
            (std::vector<std::string>{
                "Context is fixed at the measured 65,536-token agent requirement.",
                "The OS reported 34,359,738,368 bytes available; 20% remains reserved.",
                "Korvane reads the backend ceiling after load and calibration decides how much to use."}));
  // These values sit around the first separator: three digits take none, four take one. The minus
  // sign of the last value is not counted as a digit, so it does not shift the groups.
  EXPECT_EQ(grouped_number(0), "0");
  EXPECT_EQ(grouped_number(999), "999");
  EXPECT_EQ(grouped_number(1000), "1,000");
  EXPECT_EQ(grouped_number(-1234567), "-1,234,567");
}

}  // namespace
}  // namespace korvane::fleet
