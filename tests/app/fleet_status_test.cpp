// "fleet.status" answered by korvane-core as a whole program, against the
// fake LM Studio server and the fake `lms`: the document's keys and main
// values, the saved combinations, and the failures that must reach the
// window (a broken topology profile, a server that is down).
#include <gtest/gtest.h>

#include "tests/app/fleet_core.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;

const Json kScript = Json::parse(R"json({
  "models": [
    {"key": "pub/coder", "size_bytes": 4000000000, "max_context_length": 65536},
    {"key": "pub/planner", "size_bytes": 9000000000}
  ],
  "loaded": [
    {"model": "pub/coder", "identifier": "coder-1", "context_length": 8192, "parallel": 4}
  ],
  "lms_version": "0.4.1 (build 7)"
})json");

// Two saved combinations, the first active: one measured (its report's
// figures win over the profile's), one not.
const Json kRegistry = Json::parse(R"json({
  "version": 1,
  "active_id": "aaaaaaaaaaaa",
  "combinations": [
    {"id": "aaaaaaaaaaaa", "name": "coder", "created_at": "2026-01-01T00:00:00+00:00",
     "updated_at": "2026-01-02T00:00:00+00:00",
     "fleet": {"enabled": true, "models": [{"name": "c", "model": "pub/coder", "tier": "strong"}]},
     "capacity_profile": {"recommended_starting_concurrency": 2, "safe_max_concurrency": 4},
     "calibration_report": {"profile": {"recommended_starting_concurrency": 3, "safe_max_concurrency": 5}},
     "measured_at": "2026-01-02T00:00:00+00:00"},
    "not a combination",
    {"id": "bbbbbbbbbbbb", "name": "planner", "updated_at": "2026-01-03T00:00:00+00:00",
     "fleet": {"enabled": true, "models": []}, "capacity_profile": null, "calibration_report": null,
     "measured_at": null}
  ]
})json");

class FleetStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configured model names the loaded instance, not its model key.
    fleet_ = std::make_unique<FleetCore>(kScript, "[lmstudio]\nmodel = \"coder-1\"\n");
    write_file(environment_root() / ".korvane" / "model-combinations.json", kRegistry.dump(2));
  }

  fs::path environment_root() const { return fleet_->environment_root(); }
  Json status() { return fleet_->call("fleet.status"); }

  std::unique_ptr<FleetCore> fleet_;
};

TEST_F(FleetStatus, DocumentOfASingleConfiguredModel) {
  const Json answer = status();
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const Json& data = answer["data"];

  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "enabled", "model_download", "configured_models", "available_memory_bytes",
                      "memory_budget_bytes", "recommendation", "planner_model", "reviewer_model", "downloaded_models",
                      "loaded_instances", "fast_pool", "strong_pool", "topology", "fleet_profile", "calibration_stale",
                      "calibration", "combinations", "active_combination_id"}));

  EXPECT_EQ(data["enabled"], false);
  EXPECT_EQ(data["model_download"]["backend"], "lmstudio");
  EXPECT_EQ(data["model_download"]["list_command"], "lms ls");
  EXPECT_EQ(data["model_download"]["minimum_context"], 65536);
  EXPECT_EQ(data["configured_models"], Json::parse(R"([{"name": "primary", "model": "pub/coder", "tier": "strong",
      "roles": ["planner", "worker", "reviewer"], "instances": 1, "context_length": 8192, "parallel_limit": null}])"));
  EXPECT_TRUE(data["available_memory_bytes"].is_number_integer());
  EXPECT_EQ(data["recommendation"]["max_loaded_instances"], 3);

  EXPECT_EQ(data["planner_model"], "coder-1");
  EXPECT_EQ(data["reviewer_model"], "coder-1");
  ASSERT_EQ(data["downloaded_models"].size(), 2u);
  EXPECT_EQ(data["downloaded_models"][1]["model_key"], "pub/planner");
  ASSERT_EQ(data["loaded_instances"].size(), 1u);
  EXPECT_EQ(data["loaded_instances"][0]["instance_id"], "coder-1");
  EXPECT_EQ(data["loaded_instances"][0]["model_key"], "pub/coder");
  EXPECT_EQ(data["loaded_instances"][0]["parallel_limit"], 4);
  EXPECT_EQ(data["strong_pool"], data["loaded_instances"]);
  EXPECT_EQ(data["fast_pool"], Json::array());

  EXPECT_EQ(data["topology"], Json::object());
  EXPECT_EQ(data["fleet_profile"], Json::object());
  EXPECT_EQ(data["calibration_stale"], false);
  EXPECT_EQ(data["calibration"]["state"], "missing");
  EXPECT_EQ(data["calibration"]["expected_models"], Json::array({"pub/coder"}));
  EXPECT_EQ(data["calibration"]["ready"], true);
  EXPECT_EQ(data["calibration"]["suggested"], "quick");
  EXPECT_EQ(data["calibration"]["signature"], "pub/coder:1:8192:4");
  // What the window tells the user the measurement sends: one instance
  // serving 4 at once, at the default levels up to 8, three times, and a warm-up.
  EXPECT_EQ(data["calibration"]["requests"], 46);

  EXPECT_EQ(data["active_combination_id"], "aaaaaaaaaaaa");
  EXPECT_EQ(data["combinations"], Json::parse(R"([
    {"id": "aaaaaaaaaaaa", "name": "coder", "updated_at": "2026-01-02T00:00:00+00:00", "active": true,
     "models": [{"name": "c", "model": "pub/coder", "tier": "strong"}], "capacity": "current",
     "measured_at": "2026-01-02T00:00:00+00:00", "recommended_starting_concurrency": 3, "safe_max_concurrency": 5},
    {"id": "bbbbbbbbbbbb", "name": "planner", "updated_at": "2026-01-03T00:00:00+00:00", "active": false,
     "models": [], "capacity": "missing", "measured_at": null, "recommended_starting_concurrency": null,
     "safe_max_concurrency": null}])"));

  // Every request reads the configuration anew: without fleet rows and
  // without a configured model there is no synthetic row.
  write_file(environment_root() / "korvane.toml", "[lmstudio]\n");
  const Json bare = status();
  ASSERT_TRUE(bare.value("ok", false)) << bare.dump();
  EXPECT_EQ(bare["data"]["configured_models"], Json::array());
  EXPECT_EQ(bare["data"]["calibration"]["expected_models"], Json::array({"pub/coder"}));
}

TEST_F(FleetStatus, TopologyProfileAndItsFailures) {
  // A profile without a machine signature no longer describes this machine.
  const Json profile{{"profile_version", 2},
                     {"recommended_topology", {{"id", "single-1x-w2"}, {"instances", Json::array()}}}};
  write_file(environment_root() / ".korvane" / "fleet.json", profile.dump());
  Json answer = status();
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["data"]["topology"]["id"], "single-1x-w2");
  EXPECT_EQ(answer["data"]["fleet_profile"], profile);
  EXPECT_EQ(answer["data"]["calibration_stale"], true);

  write_file(environment_root() / ".korvane" / "fleet.json", "{\"profile_version\": 2,");
  answer = status();
  EXPECT_FALSE(answer.value("ok", true));
  EXPECT_EQ(answer["error"]["code"], "core_error");
  EXPECT_NE(answer["error"]["message"].get<std::string>().find("fleet.json is not valid JSON"), std::string::npos)
      << answer.dump();

  // Without the server the loaded instances are unknown: the request fails.
  fs::remove(environment_root() / ".korvane" / "fleet.json");
  fleet_->server.reset();
  answer = status();
  EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
}

}  // namespace
}  // namespace korvane::app
