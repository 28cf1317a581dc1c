// Both calibrations against the fake LM Studio server and the fake `lms`
// (real child processes, real HTTP on 127.0.0.1): the capacity calibration
// finds the knee the fake's capacity model sets, keeps exactly the level's
// requests in flight and leaves every document; the topology calibration
// measures the candidates of two models, survives a failed unload and a
// cancellation without leaving an instance loaded.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "core/calibration/runner.hpp"
#include "core/fleet/calibration.hpp"
#include "core/fleet/discovery.hpp"
#include "core/fleet/topology.hpp"
#include "core/inference/backend.hpp"
#include "core/lmstudio/client.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/calibration/calibration_fixture.hpp"

namespace korvane::calibration {
namespace {

namespace fs = std::filesystem;
using fakes::Json;

// The most requests the fake served at once, from its finished
// generations: [arrival, finish) intervals, a finish before an arrival at
// the same millisecond.
int most_at_once(const Json& state) {
  std::vector<std::pair<std::int64_t, int>> edges;
  for (const Json& generation : state["generations"]) {
    if (!generation.contains("started_ms")) continue;
    edges.emplace_back(generation["started_ms"].get<std::int64_t>(), 1);
    edges.emplace_back(generation["finished_ms"].get<std::int64_t>(), -1);
  }
  std::sort(edges.begin(), edges.end());
  int now = 0, most = 0;
  for (const auto& [at, step] : edges) most = std::max(most, now += step);
  return most;
}

int level_index(const std::vector<int>& levels, int level) {
  return static_cast<int>(std::find(levels.begin(), levels.end(), level) - levels.begin());
}

std::vector<Json> lines_of(const fs::path& path) {
  std::vector<Json> out;
  for (const auto& line : text::split(files::read_text(path), '\n')) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Task<fs::path> capacity_run(fs::path root, config::Config config, CalibrationOptions options,
                            CalibrationRunner::Progress progress = {}) {
  lmstudio::LMStudioClient client(config.lmstudio.base_url, config.lmstudio.api_token, 60.0);
  CalibrationRunner runner(root, config, client, std::move(progress));
  co_return co_await runner.run(std::move(options));
}

TEST(CapacityCalibration, FindsTheKneeAndWritesEveryDocument) {
  struct Case {
    const char* name;
    bool quick;
    int knee;
    int tokens;  // every answer's length: at least each workload's minimum
    // Each stream's speed. Slow enough that a request lasts several times
    // what the core itself takes per request on a busy machine: below the
    // knee that time leaves the server idle, above it the queue hides it,
    // so a short request makes the levels past the knee look faster.
    double stream_tokens_per_second;
  };
  const Case cases[] = {{"quick, knee at 4", true, 4, 48, 1000.0}, {"full, knee at 2", false, 2, 180, 400.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::CalibrationSite site(fixture::knee_script(c.knee, c.tokens, c.stream_tokens_per_second));
    CalibrationOptions options;
    options.quick = c.quick;
    const fs::path folder = async::run_blocking(capacity_run(site.root(), site.config(), options));

    for (const char* name : {"manifest.json", "samples.jsonl", "telemetry.jsonl", "aggregate.json", "report.csv",
                             "report.html"}) {
      EXPECT_GT(fs::file_size(folder / name), 0u) << name;
    }
    const Json aggregate = Json::parse(files::read_text(folder / "aggregate.json"));
    const Json capacity = Json::parse(files::read_text(site.root() / ".korvane" / "capacity.json"));
    EXPECT_EQ(capacity, aggregate["profile"]);
    EXPECT_EQ(aggregate["quick"], c.quick);
    const std::vector<int> levels = {1, 2, 4, 8};
    const int recommended = capacity["recommended_starting_concurrency"];
    EXPECT_LE(std::abs(level_index(levels, recommended) - level_index(levels, c.knee)), 1)
        << "recommended " << recommended << " for a knee at " << c.knee << ": " << aggregate["aggregate"].dump();
    // Every request valid, every sample of a level in one of its batches.
    for (const Json& row : lines_of(folder / "samples.jsonl")) {
      EXPECT_EQ(row["valid"], true) << row.dump();
      EXPECT_EQ(row["output_tokens"], c.tokens);
    }
    EXPECT_EQ(aggregate["aggregate"]["8"]["valid_requests"], 24);
    // The poller read `lms ps` beside the measurement.
    const auto telemetry = lines_of(folder / "telemetry.jsonl");
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.front()["source"], "lms_ps");
    EXPECT_EQ(files::read_text(folder / "report.csv").find("\r\n") != std::string::npos, true);
  }
}

TEST(CapacityCalibration, KeepsEveryRequestOfALevelInFlightAtOnce) {
  // Forty at once is more than the core's thread pool has threads. Each
  // answer waits a second before its first token, far longer than forty
  // requests take to leave, so the fake sees all of them at once exactly
  // when the core sends them together.
  Json script = fixture::knee_script(64, 48, 500.0);
  script["chats"][0]["replies"][0]["stall_seconds"] = 1.0;
  fixture::CalibrationSite site(script);
  CalibrationOptions options;
  options.quick = true;
  options.candidates = {40};
  // The fake accepts only a few new connections at a time (its listen
  // queue is short), so on a busy machine some of the first batch's forty
  // connections may be retried a second later; the second batch goes over
  // the connections the first one left open.
  options.repetitions = 2;
  options.max_agents = 40;
  async::run_blocking(capacity_run(site.root(), site.config(), options));
  EXPECT_EQ(most_at_once(site.server().state()), 40);
}

TEST(CapacityCalibration, CancelledMidwayLeavesNoPollerAndAnUnfinishedFolder) {
  fixture::CalibrationSite site(fixture::knee_script(4, 48));
  files::atomic_write(site.root() / ".korvane" / "capacity.json", "{\"previous\": true}\n");
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool ended = false;
  CalibrationOptions options;
  options.quick = true;
  // Cancelled as the second batch begins, as "command.cancel" would.
  auto progress = [&](const std::string& message) {
    if (message.find("(2/") != std::string::npos) {
      asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
  };
  asio::co_spawn(loop, capacity_run(site.root(), site.config(), options, progress),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, fs::path) {
                   outcome = error;
                   ended = true;
                 }));
  // The loop runs dry only when nothing of the calibration is left: no
  // poller, no request, no child process.
  loop.run();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(is_cancellation(outcome)) << error_text(outcome);

  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(site.root() / ".korvane" / "calibration")) {
    folders.push_back(entry.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(folders[0] / "manifest.json"));
  EXPECT_FALSE(fs::exists(folders[0] / "aggregate.json"));
  EXPECT_EQ(files::read_text(site.root() / ".korvane" / "capacity.json"), "{\"previous\": true}\n");
}

// ------------------------------------------------------------------ topology

Task<fs::path> topology_run(fixture::CalibrationSite& site, config::Config config, int repetitions,
                            fleet::AgentValidator validator = {}) {
  const fleet::FleetInventory inventory = co_await fleet::discover_fleet(site.root(), config);
  lmstudio::LMStudioClient client(config.lmstudio.base_url, config.lmstudio.api_token, 60.0);
  fleet::FleetCalibrationRunner runner(site.root(), config, inventory, client, {}, std::move(validator), {},
                                       site.lifecycle());
  co_return co_await runner.run(repetitions);
}

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.contains("candidate") ? item["candidate"]["id"] : item["id"]);
  return out;
}

TEST(TopologyCalibration, MeasuresTwoModelsAndStoresTheBest) {
  fixture::CalibrationSite site(fixture::two_model_script());
  const config::Config config = site.fleet_config(/*max_agents=*/3);
  const fs::path folder = async::run_blocking(topology_run(site, config, 2));

  EXPECT_EQ(folder.parent_path(), site.root() / ".korvane" / "fleet-calibration");
  EXPECT_EQ(files::read_text(folder / "profile.json"), files::read_text(site.root() / ".korvane" / "fleet.json"));
  const Json profile = Json::parse(files::read_text(folder / "profile.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : profile.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile_version", "models", "loaded_instances", "tested_topologies",
                                            "candidate_topologies", "recommended_topology", "selection_reason",
                                            "routing_profiles", "machine_signature", "created_at"}));
  EXPECT_EQ(ids_of(profile["candidate_topologies"]),
            (std::vector<std::string>{"strong-1", "strong-1-w2", "strong-2x-w1", "strong-3x-w1", "fast-1",
                                      "fast-2x-w1", "fast-3x-w1", "strong-1-fast-1", "strong-1-fast-1-sw2-fw1",
                                      "strong-1-fast-2", "strong-1-fast-2-sw2-fw1", "strong-2-fast-1",
                                      "strong-2-fast-1-sw2-fw1"}));
  // Too many workers for max_agents 3: recorded, never measured.
  std::set<std::string> infeasible;
  for (const Json& candidate : profile["candidate_topologies"]) {
    if (!candidate["feasible"].get<bool>()) {
      infeasible.insert(candidate["id"].get<std::string>());
      EXPECT_EQ(candidate["feasibility_reason"], "exceeds worker.max_agents");
    }
  }
  EXPECT_EQ(infeasible, (std::set<std::string>{"strong-1-fast-2-sw2-fw1", "strong-2-fast-1-sw2-fw1"}));
  ASSERT_EQ(profile["tested_topologies"].size(), 11u);
  double best_speed = 0;
  std::string best;
  for (const Json& tested : profile["tested_topologies"]) {
    EXPECT_FALSE(infeasible.count(tested["candidate"]["id"].get<std::string>()));
    EXPECT_EQ(tested["repetitions"], 2);
    EXPECT_EQ(tested["successful_repetitions"], 2) << tested.dump();
    const double speed = tested["generation_tokens_per_second"];
    if (speed > best_speed) {
      best_speed = speed;
      best = tested["candidate"]["id"];
    }
  }
  EXPECT_EQ(profile["recommended_topology"]["id"], best);
  EXPECT_EQ(profile["selection_reason"],
            "No agent completion measurement was available; selected the best repeatable direct-inference candidate "
            "provisionally. Agent validation is still recommended.");
  // Every instance it loaded was released again.
  EXPECT_EQ(profile["loaded_instances"], Json::array());
  EXPECT_EQ(site.server().state()["instances"], Json::array());
  // The candidates' instances were named for their tier.
  bool named_for_tier = false;
  for (const Json& request : site.server().requests()) {
    const std::string path = request.value("path", "");
    if (path.find("--identifier korvane-cal-fast-2") != std::string::npos) named_for_tier = true;
  }
  EXPECT_TRUE(named_for_tier);
}

TEST(TopologyCalibration, AgentChecksTheShortlistWithItsInstancesLoaded) {
  fixture::CalibrationSite site(fixture::two_model_script());
  const config::Config config = site.fleet_config(3);
  std::vector<std::pair<std::string, std::size_t>> checked;
  fleet::AgentValidator validator = [&](const fleet::TopologyCandidate& candidate) -> Task<fleet::AgentCheck> {
    checked.emplace_back(candidate.id, site.server().state()["instances"].size());
    co_return fleet::AgentCheck{1.0, candidate.id == "fast-1" ? 5.0 : 50.0, 1};
  };
  const fs::path folder = async::run_blocking(topology_run(site, config, 1, validator));
  const Json profile = Json::parse(files::read_text(folder / "profile.json"));

  ASSERT_EQ(checked.size(), 3u);
  std::set<std::string> families;
  for (const auto& [id, loaded] : checked) {
    for (const Json& candidate : profile["candidate_topologies"]) {
      if (candidate["id"] != id) continue;
      EXPECT_EQ(loaded, static_cast<std::size_t>(candidate["total_instances"].get<int>())) << id;
      EXPECT_TRUE(candidate["feasibility_reason"].get<std::string>().ends_with("; agent retries=1"));
      families.insert(fleet::topology_family(fleet::TopologyCandidate::from_json(candidate)));
    }
  }
  EXPECT_EQ(families.size(), 3u);
  EXPECT_EQ(profile["selection_reason"],
            "Validation and measurement repeatability remained acceptable; selected the lowest measured end-to-end "
            "completion time, using resource pressure only as a tie breaker.");
  EXPECT_EQ(site.server().state()["instances"], Json::array());
}

TEST(TopologyCalibration, AFailedUnloadEndsItWithEveryInstanceReleased) {
  Json script = fixture::two_model_script();
  script["models"][1]["unload_failures"] = 1;  // pub/fast
  fixture::CalibrationSite site(script);
  const config::Config config = site.fleet_config(3);
  try {
    async::run_blocking(topology_run(site, config, 1));
    FAIL() << "the failed unload must end the calibration";
  } catch (const lmstudio::LMStudioError& error) {
    EXPECT_NE(std::string(error.what()).find("/api/v1/models/unload"), std::string::npos) << error.what();
  }
  EXPECT_EQ(site.server().state()["instances"], Json::array());
  EXPECT_FALSE(fs::exists(site.root() / ".korvane" / "fleet.json"));
  EXPECT_FALSE(fs::exists(site.root() / ".korvane" / "fleet-calibration"));
}

// A candidate whose second model fails to load has its first model's
// instance released again; when that release fails too, the calibration
// ends there rather than measure the next candidates beside the instance.
TEST(TopologyCalibration, AFailedReleaseOfAPartlyLoadedCandidateEndsIt) {
  Json script = fixture::two_model_script();
  script["models"][0]["unload_failures"] = 1;  // pub/strong, once
  script["models"][1]["load_error"] = "The model does not fit.";  // pub/fast
  fixture::CalibrationSite site(script);
  try {
    async::run_blocking(topology_run(site, site.fleet_config(3), 1));
    FAIL() << "the failed release must end the calibration";
  } catch (const lmstudio::LMStudioError& error) {
    EXPECT_NE(std::string(error.what()).find("/api/v1/models/unload"), std::string::npos) << error.what();
  }
  // Nothing was measured: the release that failed was the partly loaded
  // candidate's, not one after a measurement.
  for (const Json& request : site.server().requests()) EXPECT_NE(request.value("path", ""), "/api/v1/chat");
  EXPECT_EQ(site.server().state()["instances"], Json::array());
  EXPECT_FALSE(fs::exists(site.root() / ".korvane" / "fleet.json"));
  EXPECT_FALSE(fs::exists(site.root() / ".korvane" / "fleet-calibration"));
}

TEST(TopologyCalibration, InstancesLoadedBeforeStayAndLimitTheCandidates) {
  Json script = fixture::two_model_script();
  script["loaded"] = Json::array({Json{{"model", "pub/strong"}, {"identifier", "user-strong"}},
                                  Json{{"model", "pub/fast"}, {"identifier", "user-fast"}},
                                  // Left by a calibration whose core was killed.
                                  Json{{"model", "pub/fast"}, {"identifier", "korvane-cal-fast-1"}}});
  fixture::CalibrationSite site(script);
  const fs::path folder = async::run_blocking(topology_run(site, site.fleet_config(8), 1));
  const Json profile = Json::parse(files::read_text(folder / "profile.json"));
  for (const Json& tested : profile["tested_topologies"]) {
    const std::string id = tested["candidate"]["id"];
    // Either model alone cannot be measured beside the other's instance.
    if (id.find("strong") == std::string::npos || id.find("fast") == std::string::npos) {
      EXPECT_EQ(tested["candidate"]["feasible"], false) << id;
      EXPECT_EQ(tested["candidate"]["feasibility_reason"],
                "candidate cannot be isolated without unloading pre-existing non-candidate instances");
      EXPECT_EQ(tested["repetitions"], 1);
      EXPECT_EQ(tested["successful_repetitions"], 0);
    }
  }
  std::vector<std::string> left;
  const Json after = site.server().state();
  for (const Json& instance : after["instances"]) left.push_back(instance["identifier"]);
  EXPECT_EQ(left, (std::vector<std::string>{"user-strong", "user-fast"}));
  EXPECT_EQ(profile["loaded_instances"].size(), 2u);
  EXPECT_TRUE(profile["recommended_topology"].contains("id"));
}

TEST(TopologyCalibration, CancelledMidwayLeavesNoInstanceLoaded) {
  fixture::CalibrationSite site(fixture::two_model_script(/*load_seconds=*/0.2));
  const config::Config config = site.fleet_config(3);
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool ended = false;
  asio::co_spawn(loop, topology_run(site, config, 3),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, fs::path) {
                   outcome = error;
                   ended = true;
                 }));
  // Cancelled once the calibration holds two instances of its own.
  std::thread watcher([&] {
    fixture::eventually([&] {
      int ours = 0;
      const Json state = site.server().state();
      for (const Json& instance : state["instances"]) {
        if (instance["identifier"].get<std::string>().starts_with("korvane-cal-")) ++ours;
      }
      return ours >= 2;
    });
    asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  loop.run();
  watcher.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(outcome && is_cancellation(outcome)) << error_text(outcome);
  EXPECT_EQ(site.server().state()["instances"], Json::array());
  EXPECT_FALSE(fs::exists(site.root() / ".korvane" / "fleet.json"));
}

}  // namespace
}  // namespace korvane::calibration
