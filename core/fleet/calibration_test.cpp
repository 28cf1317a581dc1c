/*
 * Drives the calibration runner with scripted benchmarks in place of real measurements, then reads
 * back the profiles it stored. The first test records the order in which candidates are measured
 * over three runs on one root and compares the first run with a shuffle rebuilt from the same
 * seed. It also checks folder names, the merging of repetitions and the recommendation. The second
 * test makes every measurement infeasible and expects a profile without a recommendation. Runs
 * block until finished, so the files are complete when they are read.
 */
#include "core/fleet/calibration.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/fleet/topology.hpp"
#include "core/inference/backend.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/shuffle.hpp"
#include "core/support/time.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

// A backend the runner never has to call: the benchmark replaces it.
class UnusedBackend : public inference::InferenceBackend {
 public:
  Task<void> close() override { co_return; }
  // Throwing here turns an unexpected backend call into an error instead of a plausible empty
  // answer.
  Task<std::vector<inference::Model>> models() override { throw CoreError("not used"); }
  Task<Json> openai_models() override { throw CoreError("not used"); }

 protected:
  Task<inference::ChatResponse> send_chat(ChatRequest) override { throw CoreError("not used"); }
};

config::Config one_model() {
  config::Config config;
  config.fleet.enabled = true;
  config::FleetModelConfig entry;
  entry.name = "c";
  entry.model = "pub/coder";
  entry.tier = "strong";
  entry.parallel_limit = 4;
  config.fleet.models = {entry};
  return config;
}

TEST(FleetCalibration, MeasuresInTheSeededOrderAndNamesEachDaysFolders) {
  files::TemporaryDirectory dir;
  const config::Config config = one_model();
  UnusedBackend backend;
  std::vector<std::string> measured;
  // "same-2x-w1" fails its first measurement; the others report a speed
  // that grows with their workers.
  TopologyBenchmark benchmark = [&](const TopologyCandidate& candidate) -> Task<TopologyResult> {
    // Recorded before the outcome is decided, so a failed measurement still takes its place in the
    // order compared below.
    measured.push_back(candidate.id);
    TopologyResult result;
    result.candidate = candidate;
    // The entry was just pushed, so a count of 1 means the first measurement. The list is shared
    // by all three runs, so only the first run sees the failure.
    if (candidate.id == "same-2x-w1" && std::count(measured.begin(), measured.end(), candidate.id) == 1) {
      result.candidate.feasible = false;
      result.candidate.feasibility_reason = "LM Studio model load failed: no room";
      co_return result;
    }
    // Workers dominate and instances break ties: 4 workers on 2 instances give 42, and 4 workers
    // on 1 instance give 41.
    result.generation_tokens_per_second = 10.0 * candidate.total_workers + candidate.total_instances;
    result.repetitions = 1;
    result.successful_repetitions = 1;
    result.measurement_success_rate = 1.0;
    co_return result;
  };

  std::vector<fs::path> folders;
  // A new runner on the same root each time, so the later runs find the earlier folders and must
  // choose another name.
  for (int run = 0; run < 3; ++run) {
    FleetCalibrationRunner runner(dir.path(), config, FleetInventory{}, backend, benchmark);
    folders.push_back(async::run_blocking(runner.run(2)));
  }
  const std::string day = "fleet-" + utc_date();
  EXPECT_EQ(folders[0].filename(), day);
  EXPECT_EQ(folders[1].filename(), day + "-1");
  // The suffix is added to the name that was last taken, which gives "-1-2" and not "-2".
  EXPECT_EQ(folders[2].filename(), day + "-1-2");

  // Each repetition is a fresh shuffle of the feasible candidates in
  // generation order, from one generator seeded with the calibration seed.
  const auto candidates = generate_topology_candidates(config, FleetInventory{});
  std::vector<std::string> ids;
  for (const auto& candidate : candidates) ids.push_back(candidate.id);
  // Declared outside the loop on purpose: the second repetition continues the generator's
  // sequence, and reseeding would repeat the first order.
  std::mt19937_64 generator(2026);
  std::vector<std::string> expected;
  for (int repetition = 0; repetition < 2; ++repetition) {
    std::vector<std::string> copy = ids;
    seeded_shuffle(copy, generator);
    expected.insert(expected.end(), copy.begin(), copy.end());
  }
  // Three runs of two repetitions: one failure does not drop a candidate from the next repetition.
  ASSERT_EQ(measured.size(), 3 * expected.size());
  EXPECT_EQ(std::vector<std::string>(measured.begin(), measured.begin() + static_cast<long>(expected.size())),
            expected);

  const Json profile = json::parse(files::read_text(folders[0] / "profile.json"));
  // The root profile follows the latest run, here the third.
  EXPECT_EQ(files::read_text(dir.path() / ".korvane" / "fleet.json"), files::read_text(folders[2] / "profile.json"));
  ASSERT_EQ(profile["tested_topologies"].size(), ids.size());
  // Grouped in the order of first measurement.
  EXPECT_EQ(profile["tested_topologies"][0]["candidate"]["id"], expected[0]);
  // One failure and one success merge into a single entry: 1 of 2 gives a rate of 0.5, and one
  // success is enough to stay feasible.
  for (const Json& tested : profile["tested_topologies"]) {
    if (tested["candidate"]["id"] != "same-2x-w1") continue;
    EXPECT_EQ(tested["repetitions"], 2);
    EXPECT_EQ(tested["successful_repetitions"], 1);
    EXPECT_EQ(tested["measurement_success_rate"], 0.5);
    EXPECT_EQ(tested["candidate"]["feasible"], true);
  }
  // The most workers measure fastest; same-2x-w1 lost half its runs.
  EXPECT_EQ(profile["recommended_topology"]["id"], "same-2x-w2");
  EXPECT_EQ(profile["routing_profiles"], Json::object());
  EXPECT_EQ(profile["profile_version"], 2);
}

TEST(FleetCalibration, WithoutAFeasibleCandidateTheProfileSaysSo) {
  files::TemporaryDirectory dir;
  config::Config config = one_model();
  // With one instance and one worker allowed, a single candidate remains, which the size check
  // below relies on.
  config.fleet.max_loaded_instances = 1;
  config.worker.max_agents = 1;
  UnusedBackend backend;
  TopologyBenchmark failing = [](const TopologyCandidate& candidate) -> Task<TopologyResult> {
    TopologyResult result;
    result.candidate = candidate;
    result.candidate.feasible = false;
    result.candidate.feasibility_reason = "required instances are not currently loaded";
    co_return result;
  };
  FleetCalibrationRunner runner(dir.path(), config, FleetInventory{}, backend, failing);
  // Zero repetitions count as one, as the stored figure confirms at the end.
  const fs::path folder = async::run_blocking(runner.run(0));
  const Json profile = json::parse(files::read_text(folder / "profile.json"));
  EXPECT_EQ(profile["recommended_topology"], Json::object());
  EXPECT_EQ(profile["selection_reason"], "No feasible topology produced measurements.");
  ASSERT_EQ(profile["candidate_topologies"].size(), 1u);
  EXPECT_EQ(profile["tested_topologies"][0]["repetitions"], 1);
}

}  // namespace
}  // namespace korvane::fleet
