/*
 * Checks how fleet topologies are generated, measured and chosen. The generation tests parse TOML
 * text into a config, pass it with an inventory to generate_topology_candidates, and compare ids
 * in order before looking single candidates up by id. The measurement tests fill in TopologyResult
 * values by hand and follow them through aggregation, reliability, ranking, selection and
 * shortlisting. Selection and ranking answer with indexes into the input vector, so the order in
 * which a test lists its results is part of what it expects.
 */
#include "core/fleet/topology.hpp"

#include <gtest/gtest.h>

namespace korvane::fleet {
namespace {

config::Config config_of(const std::string& toml) {
  return config::Config::from_json(config::parse_toml(toml, "korvane.toml"));
}

// Keeps the input order, so comparing the result also checks the order of generation.
std::vector<std::string> ids(const std::vector<TopologyCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& candidate : candidates) out.push_back(candidate.id);
  return out;
}

// The reference points into the caller's vector, which must outlive it. A missing id throws, so
// the test fails with that id in the message.
const TopologyCandidate& named(const std::vector<TopologyCandidate>& candidates, const std::string& id) {
  for (const auto& candidate : candidates) {
    if (candidate.id == id) return candidate;
  }
  throw std::runtime_error("no candidate " + id);
}

// The success rate is set apart from the repetition counts, which stay at 3 of 3, so a test that
// needs the two to agree must change the counts itself. Feasibility keeps its default.
TopologyResult measured(const std::string& id, std::optional<double> pass_rate, double success_rate,
                        std::optional<double> completion = std::nullopt, std::optional<double> speed = 10.0) {
  TopologyResult result;
  result.candidate.id = id;
  result.pass_rate = pass_rate;
  result.measurement_success_rate = success_rate;
  result.median_completion_seconds = completion;
  result.generation_tokens_per_second = speed;
  result.repetitions = 3;
  result.successful_repetitions = 3;
  return result;
}

TEST(TopologyCandidates, OneModelInGenerationOrder) {
  const auto config = config_of(R"([worker]
max_agents = 8
[fleet]
enabled = true
max_loaded_instances = 3
[[fleet.models]]
name = "c"
model = "pub/coder"
tier = "strong"
parallel_limit = 4
)");
  // Instance counts form the outer order and worker levels 1, 2, 4 the inner one. Two instances
  // with four workers each would make 8, still within max_agents, yet the list stops at w2 for two
  // instances and at w1 for three.
  const auto candidates = generate_topology_candidates(config, FleetInventory{});
  EXPECT_EQ(ids(candidates), (std::vector<std::string>{"single-1x-w1", "single-1x-w2", "single-1x-w4", "same-2x-w1",
                                                       "same-2x-w2", "same-3x-w1"}));
  const auto& pair = named(candidates, "same-2x-w2");
  // Two instances with two workers each give the total of 4, below the limit of 8.
  EXPECT_EQ(pair.total_instances, 2);
  EXPECT_EQ(pair.total_workers, 4);
  EXPECT_TRUE(pair.feasible);
  EXPECT_EQ(pair.feasibility_reason, "within configured bounds");
}

TEST(TopologyCandidates, StrongAndFastInGenerationOrder) {
  // The fast model's parallel limit comes from its loaded instance.
  FleetInventory inventory;
  // The last value, 1, overrides the configured parallel_limit of 4 for pub/fast. That is why no
  // fast candidate below has more than one worker per instance.
  inventory.instances.push_back(ModelInstance{"f-1", "pub/fast", "fast", {"worker"}, 8192, 1});
  const auto config = config_of(R"([fleet]
enabled = true
[[fleet.models]]
name = "s"
model = "pub/strong"
tier = "strong"
parallel_limit = 2
[[fleet.models]]
name = "f"
model = "pub/fast"
tier = "fast"
parallel_limit = 4
)");
  // The third argument caps instances per model, here one of pub/fast. It doesn't shorten the
  // list: fast-2x-w1 and fast-3x-w1 are still generated and only marked infeasible.
  const auto candidates = generate_topology_candidates(config, inventory, {{"pub/fast", 1}});
  // Strong alone comes first, then fast alone, then the mixes. Each mix appears with one worker
  // everywhere and then with two on the strong side, and none has more than three instances in
  // total, so strong-2-fast-2 is absent.
  EXPECT_EQ(ids(candidates),
            (std::vector<std::string>{"strong-1", "strong-1-w2", "strong-2x-w1", "strong-3x-w1", "fast-1",
                                      "fast-2x-w1", "fast-3x-w1", "strong-1-fast-1", "strong-1-fast-1-sw2-fw1",
                                      "strong-1-fast-2", "strong-1-fast-2-sw2-fw1", "strong-2-fast-1",
                                      "strong-2-fast-1-sw2-fw1"}));
  const auto& mixed = named(candidates, "strong-1-fast-1-sw2-fw1");
  // An assertion rather than an expectation, because the next lines index into the vector.
  ASSERT_EQ(mixed.instances.size(), 2u);
  EXPECT_EQ(mixed.instances[0].workers_per_instance, 2);
  EXPECT_EQ(mixed.instances[1].model, "pub/fast");
  // More than one worker on an instance decides the family before the mix of models does: the same
  // pair of models with single workers is heterogeneous.
  EXPECT_EQ(topology_family(mixed), "continuous_batching");
  EXPECT_EQ(topology_family(named(candidates, "strong-1-fast-1")), "heterogeneous");
  EXPECT_EQ(topology_family(named(candidates, "strong-2x-w1")), "replicated");
  EXPECT_FALSE(named(candidates, "fast-2x-w1").feasible);
  EXPECT_EQ(named(candidates, "fast-2x-w1").feasibility_reason, "resource estimate permits at most 1 instance(s) of pub/fast");
}

TEST(TopologyCandidates, BoundsMakeCandidatesInfeasible) {
  const auto config = config_of(R"([worker]
max_agents = 2
[fleet]
enabled = true
max_loaded_instances = 2
[[fleet.models]]
name = "c"
model = "pub/coder"
tier = "strong"
parallel_limit = 4
)");
  // The maximum is the smaller of max_loaded_instances and 3, and the
  // worker levels stop at max_agents.
  const auto candidates = generate_topology_candidates(config, FleetInventory{});
  // Although parallel_limit is 4, the levels end at 2 because of max_agents. That cap applies to a
  // single instance, so same-2x-w2 is still listed with 2 x 2 = 4 workers and is then marked
  // infeasible.
  EXPECT_EQ(ids(candidates), (std::vector<std::string>{"single-1x-w1", "single-1x-w2", "same-2x-w1", "same-2x-w2"}));
  EXPECT_FALSE(named(candidates, "same-2x-w2").feasible);
  EXPECT_EQ(named(candidates, "same-2x-w2").feasibility_reason, "exceeds worker.max_agents");

  // With three loaded instances allowed, one worker on each already makes 3, above max_agents = 2.
  const auto three = generate_topology_candidates(config_of(R"([worker]
max_agents = 2
[fleet]
enabled = true
max_loaded_instances = 3
[[fleet.models]]
name = "c"
model = "pub/coder"
tier = "strong"
)"),
                                                  FleetInventory{});
  EXPECT_EQ(named(three, "same-3x-w1").feasibility_reason, "exceeds worker.max_agents");
  EXPECT_TRUE(generate_topology_candidates(config::Config{}, FleetInventory{}).empty());
}

TEST(TopologyMeasurements, AggregationAndReliability) {
  // Stands for a repetition that produced no measurement and was marked infeasible.
  TopologyResult failed;
  failed.candidate.id = "x";
  failed.candidate.feasible = false;
  TopologyResult good = measured("x", std::nullopt, 1.0, std::nullopt, 30.0);
  // The helper sets three repetitions; this result must count as a single one for the sums below.
  good.repetitions = 1;
  good.successful_repetitions = 1;
  good.direct_wall_seconds = 2.0;
  TopologyResult better = good;
  better.generation_tokens_per_second = 50.0;
  better.direct_wall_seconds = 4.0;

  // Three inputs with one success give 1/3, although the good result carries a rate of 1.0 itself,
  // so the rate is worked out anew from the counts. One feasible input is enough to make the
  // aggregate feasible.
  const TopologyResult one_third = aggregate_measurements({failed, good, failed});
  EXPECT_EQ(one_third.repetitions, 3);
  EXPECT_EQ(one_third.successful_repetitions, 1);
  EXPECT_DOUBLE_EQ(*one_third.measurement_success_rate, 1.0 / 3.0);
  EXPECT_TRUE(one_third.candidate.feasible);
  // Speeds 30 and 50 give 40, and wall times 2 and 4 give 3. With two values the mean and the
  // median are equal, so this doesn't tell which is used. A pass rate that no input has stays
  // empty.
  const TopologyResult two = aggregate_measurements({good, better});
  EXPECT_DOUBLE_EQ(*two.generation_tokens_per_second, 40.0);
  EXPECT_DOUBLE_EQ(*two.direct_wall_seconds, 3.0);
  EXPECT_FALSE(two.pass_rate);
  EXPECT_FALSE(aggregate_measurements({failed}).candidate.feasible);

  // Without a measured success rate, reliability falls back on the counts: 1 of 2 gives 0.5. Zero
  // repetitions give 0.0 rather than a division by zero.
  TopologyResult unrated;
  unrated.repetitions = 2;
  unrated.successful_repetitions = 1;
  EXPECT_DOUBLE_EQ(reliability(unrated), 0.5);
  unrated.successful_repetitions = 0;
  EXPECT_DOUBLE_EQ(reliability(unrated), 1.0);
  unrated.repetitions = 0;
  EXPECT_DOUBLE_EQ(reliability(unrated), 0.0);

  // One third reliable falls out beside a fully reliable candidate.
  TopologyResult steady = measured("y", std::nullopt, 1.0, std::nullopt, 5.0);
  // Far faster at 99 against 5 tokens per second, so only its reliability of 1/3 can make it lose.
  TopologyResult shaky = one_third;
  shaky.generation_tokens_per_second = 99.0;
  const auto selection = select_topology({shaky, steady});
  EXPECT_EQ(selection.selected, 1u);
  EXPECT_EQ(selection.reason,
            "No agent completion measurement was available; selected the best repeatable direct-inference candidate "
            "provisionally. Agent validation is still recommended.");
}

TEST(TopologyMeasurements, Selection) {
  // The expected selection is an index into results, or empty when nothing may be chosen.
  struct Case {
    const char* name;
    std::vector<TopologyResult> results;
    std::optional<std::size_t> selected;
  };
  // Perfect in everything else and done in one second, so only the feasibility flag can keep it
  // out.
  TopologyResult infeasible = measured("bad", 1.0, 1.0, 1.0);
  infeasible.candidate.feasible = false;
  // With a best pass rate of 1.0, these cases place the floor above 0.98 and no higher than 0.995.
  // In the case where every check failed, completion times of 5 and 50 seconds are ignored and the
  // speeds of 10 and 20 decide.
  const Case cases[] = {
      {"pass rates 1.0 and 0.995 both survive; the faster completion wins",
       {measured("a", 1.0, 1.0, 50.0), measured("b", 0.995, 1.0, 40.0)}, 1},
      {"0.98 falls below the floor", {measured("a", 1.0, 1.0, 50.0), measured("b", 0.98, 1.0, 40.0)}, 0},
      {"a result without a pass rate drops out once any has one",
       {measured("a", std::nullopt, 1.0, 1.0), measured("b", 0.5, 1.0, 90.0)}, 1},
      {"without completion times the fastest", {measured("a", std::nullopt, 1.0), measured("b", std::nullopt, 1.0,
                                                 std::nullopt, 20.0)}, 1},
      {"when every agent check failed, the fastest direct measurement, not the quickest failure",
       {measured("a", 0.0, 1.0, 5.0, 10.0), measured("b", 0.0, 1.0, 50.0, 20.0)}, 1},
      {"infeasible results are never selected", {infeasible}, std::nullopt},
      {"nothing measured", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_topology(c.results).selected, c.selected);
  }
  EXPECT_EQ(select_topology({}).reason, "No feasible topology produced measurements.");
  // This and the next check differ only in the pass rate. At 1.0 the completion time counts; at
  // 0.0 it is treated as missing and the provisional reason is given.
  EXPECT_EQ(select_topology({measured("a", 1.0, 1.0, 5.0)}).reason,
            "Validation and measurement repeatability remained acceptable; selected the lowest measured end-to-end "
            "completion time, using resource pressure only as a tie breaker.");
  EXPECT_EQ(select_topology({measured("a", 0.0, 1.0, 5.0)}).reason,
            "No agent completion measurement was available; selected the best repeatable direct-inference candidate "
            "provisionally. Agent validation is still recommended.");
}

TEST(TopologyMeasurements, ShortlistTakesOneOfEachFamilyFirst) {
  // Count and workers determine the family, so the rep rows, with several instances of one worker,
  // share one, while batch has four workers on one instance.
  auto with_rows = [](const std::string& id, int count, int workers, double speed) {
    TopologyResult result = measured(id, std::nullopt, 1.0, std::nullopt, speed);
    result.candidate.instances = {TopologyInstance{"m", "strong", count, workers}};
    return result;
  };
  const std::vector<TopologyResult> results = {
      with_rows("rep-a", 2, 1, 90), with_rows("rep-b", 3, 1, 80), with_rows("batch", 1, 4, 70),
      with_rows("rep-c", 2, 1, 60), with_rows("unmeasured", 1, 1, 0)};
  std::vector<TopologyResult> ranked_input = results;
  // Clears the value, since a speed of 0 would still count as present. The ranking then leaves
  // index 4 out altogether.
  ranked_input[4].generation_tokens_per_second.reset();
  const auto ranking = rank_results(ranked_input);
  EXPECT_EQ(ranking, (std::vector<std::size_t>{0, 1, 2, 3}));
  // The ranking by speed is 0, 1, 2, 3. The shortlist takes rep-a, passes over rep-b to reach
  // batch as the best of another family, then returns to rep-b for the last place; rep-c is left
  // out.
  EXPECT_EQ(agent_shortlist(ranked_input, ranking), (std::vector<std::size_t>{0, 2, 1}));
}

}  // namespace
}  // namespace korvane::fleet
