#include "core/calibration/plan.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/support/errors.hpp"

namespace korvane::calibration {
namespace {

inference::Model model(const std::string& key, std::vector<std::string> instances, std::optional<int> parallel = {}) {
  Json value{{"type", "llm"}, {"key", key}, {"loaded_instances", Json::array()}};
  for (const auto& id : instances) {
    Json config = Json::object();
    if (parallel) config["parallel"] = *parallel;
    value["loaded_instances"].push_back(Json{{"id", id}, {"config", config}});
  }
  return inference::Model::from_json(value);
}

std::vector<std::string> keys(const std::vector<CalibrationTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& target : targets) out.push_back(target.key);
  return out;
}

TEST(CalibrationPlan, LevelsUpToTheCeiling) {
  EXPECT_EQ(cap_candidates({1, 2, 4, 8}, 4, 8), (std::vector<int>{1, 2, 4, 8}));
  EXPECT_EQ(cap_candidates({1, 2, 4, 8}, 4, 6), (std::vector<int>{1, 2, 4, 6}));
  EXPECT_EQ(cap_candidates({8, 0, -1, 2, 2}, 16), (std::vector<int>{2, 8}));
  EXPECT_EQ(cap_candidates({1, 2, 4, 8}, 1, 1), (std::vector<int>{1}));
}

TEST(CalibrationPlan, InterleavedOrderRepeatsEveryLevelPerRepetition) {
  const std::vector<int> order = interleaved_order({8, 4, 2, 1, 4}, 3, 2026);
  ASSERT_EQ(order.size(), 12u);
  std::vector<std::vector<int>> repetitions;
  for (int r = 0; r < 3; ++r) {
    std::vector<int> copy(order.begin() + r * 4, order.begin() + (r + 1) * 4);
    repetitions.push_back(copy);
    std::sort(copy.begin(), copy.end());
    EXPECT_EQ(copy, (std::vector<int>{1, 2, 4, 8}));
  }
  EXPECT_NE(repetitions[0], repetitions[1]);
  EXPECT_NE(repetitions[1], repetitions[2]);
  EXPECT_EQ(interleaved_order({1, 2, 4, 8}, 3, 2026), order);
  EXPECT_NE(interleaved_order({1, 2, 4, 8}, 3, 7), order);
  // One level cannot be rotated; two always alternate.
  EXPECT_EQ(interleaved_order({3}, 2, 1), (std::vector<int>{3, 3}));
  const std::vector<int> two = interleaved_order({1, 2}, 4, 5);
  for (int r = 1; r < 4; ++r) EXPECT_NE(two[r * 2], two[(r - 1) * 2]);
}

// One model serving 4 at once, the default levels, three repetitions and a
// ceiling of 8: a warm-up and 1 + 2 + 4 + 8 three times. Two models add the
// levels of both together.
TEST(CalibrationPlan, PlannedRequests) {
  EXPECT_EQ(planned_requests({4}, {1, 2, 4, 8}, 3, 8), 46);
  EXPECT_EQ(planned_requests({4}, {1, 2, 4, 8}, 3, 6), 1 + 3 * (1 + 2 + 4 + 6));
  EXPECT_EQ(planned_requests({2, 1}, {4}, 1, 4), (1 + 4) + (1 + 4) + 4);
  EXPECT_EQ(planned_requests({}, {1, 2}, 3, 8), 0);
}

TEST(CalibrationPlan, WorkloadMinimums) {
  auto minimums = [](bool quick) {
    std::vector<std::int64_t> out;
    for (const auto& workload : workloads(quick)) out.push_back(workload.minimum_output_tokens());
    return out;
  };
  EXPECT_EQ(minimums(false), (std::vector<std::int64_t>{48, 172, 67, 48, 172}));
  EXPECT_EQ(minimums(true), (std::vector<std::int64_t>{12, 43, 16, 12, 43}));
  const auto full = workloads(false);
  EXPECT_EQ(full[0].name, "prefill-heavy");
  EXPECT_EQ(full[4].name, "heterogeneous-decode");
  EXPECT_TRUE(full[0].prompt.ends_with("module_179.py: def transform_179(value): return value + 179"));
  EXPECT_NE(full[0].prompt.find("items.\nmodule_0.py: def transform_0(value): return value + 0\nmodule_1.py"),
            std::string::npos);
}

TEST(CalibrationPlan, CombinedRingAlternatesModels) {
  const auto targets = resolve_targets({model("A", {"A1", "A2"}, 2), model("B", {"B1"}, 2)}, config::Config{},
                                       [] { return 4; });
  std::vector<std::string> ring;
  for (const auto& destination : combined_ring(targets)) ring.push_back(destination.id + "@" + destination.owner);
  EXPECT_EQ(ring, (std::vector<std::string>{"A1@A", "B1@B", "A2@A"}));
  EXPECT_EQ(targets[0].capacity(), 4);
}

TEST(CalibrationPlan, Targets) {
  const std::vector<inference::Model> server = {model("m/one", {"one-1"}), model("m/two", {"two-1", "two-2"}, 2),
                                                 model("m/idle", {})};
  auto config_of = [](const char* toml) { return config::Config::from_json(config::parse_toml(toml, "test")); };

  // Nothing configured: every ready model; no reported parallel limit
  // takes the fallback.
  auto all = resolve_targets(server, config::Config{}, [] { return 4; });
  EXPECT_EQ(keys(all), (std::vector<std::string>{"m/one", "m/two"}));
  EXPECT_EQ(all[0].parallel_limit, 4);
  EXPECT_EQ(all[1].parallel_limit, 2);
  EXPECT_EQ(all[1].destinations, (std::vector<std::string>{"two-1", "two-2"}));
  EXPECT_EQ(all[1].describe()["load_config"], (Json{{"parallel", 2}}));

  // A configured model that is not loaded makes every ready model a target.
  EXPECT_EQ(keys(resolve_targets(server, config_of("[lmstudio]\nmodel = \"m/idle\"\n"), [] { return 4; })),
            (std::vector<std::string>{"m/one", "m/two"}));
  EXPECT_EQ(keys(resolve_targets(server, config_of("[lmstudio]\nmodel = \"two-2\"\n"), [] { return 4; })),
            (std::vector<std::string>{"m/two"}));

  // The fleet's models in fleet order.
  const char* fleet = R"([fleet]
enabled = true
[[fleet.models]]
name = "b"
model = "m/two"
tier = "fast"
[[fleet.models]]
name = "a"
model = "m/one"
tier = "strong"
)";
  EXPECT_EQ(keys(resolve_targets(server, config_of(fleet), [] { return 4; })),
            (std::vector<std::string>{"m/two", "m/one"}));

  const char* unloaded_fleet = R"([fleet]
enabled = true
[[fleet.models]]
name = "x"
model = "m/idle"
tier = "strong"
)";
  try {
    resolve_targets(server, config_of(unloaded_fleet), [] { return 4; });
    FAIL() << "no configured model is loaded";
  } catch (const CoreError& error) {
    EXPECT_STREQ(error.what(),
                 "None of the configured models (m/idle) is loaded in LM Studio (loaded: m/one, m/two). Load one in "
                 "Environment → Model combinations, or give a loaded model a job there, then measure again.");
  }
  EXPECT_THROW(resolve_targets({model("m/idle", {})}, config::Config{}, [] { return 4; }), CoreError);
}

}  // namespace
}  // namespace korvane::calibration
