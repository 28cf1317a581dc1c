// "model.load", "model.unload" and "fleet.combination.unload" answered by
// korvane-core as a whole program, against the fake LM Studio server and the
// fake `lms`: the numbered instance names, what reaches LM Studio, the
// "fleet.changed" events, the status read after each change, and the
// refusals the window shows as they are.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/app/fleet_core.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;

// Small estimates and sizes, so the memory guard lets every load through on
// any test machine. Two instances of the coder are loaded under the names a
// fleet gives its own instances, which are not the names of user loads.
const Json kChangesScript = Json::parse(R"json({
  "models": [
    {"key": "pub/coder", "size_bytes": 100000000, "estimate_bytes": 100000000},
    {"key": "pub/planner", "size_bytes": 100000000, "estimate_bytes": 100000000}
  ],
  "loaded": [
    {"model": "pub/coder", "identifier": "korvane-coder-1", "context_length": 8192},
    {"model": "pub/coder", "identifier": "korvane-coder-2", "context_length": 8192},
    {"model": "pub/planner", "identifier": "planner-main", "context_length": 8192}
  ]
})json");

const Json kChangesRegistry = Json::parse(R"json({
  "version": 1,
  "active_id": null,
  "combinations": [
    {"id": "cccccccccccc", "name": "coders", "updated_at": "2026-01-02T00:00:00+00:00",
     "fleet": {"enabled": true, "models": [{"name": "c", "model": "pub/coder", "tier": "strong"}]},
     "capacity_profile": null, "calibration_report": null, "measured_at": null}
  ]
})json");

std::vector<std::string> loaded_ids(const Json& status) {
  std::vector<std::string> ids;
  for (const auto& instance : status["loaded_instances"]) ids.push_back(instance["instance_id"]);
  return ids;
}

class FleetChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    fleet_ = std::make_unique<FleetCore>(kChangesScript, "[lmstudio]\n");
    write_file(environment_root() / ".korvane" / "model-combinations.json", kChangesRegistry.dump(2));
  }

  fs::path environment_root() const { return fleet_->environment_root(); }
  Json call(const std::string& command, const Json& payload) { return fleet_->call(command, payload); }

  // The "fleet.changed" events so far. Each is written before its command's
  // answer, so once the answer has arrived its event is here.
  std::vector<Json> changes() const {
    std::vector<Json> out;
    for (const auto& line : fleet_->core->lines()) {
      if (line.value("type", "") == "event" && line.value("event", "") == "fleet.changed") out.push_back(line["data"]);
    }
    return out;
  }

  // The fake server's live instance of that identifier, or null.
  Json server_instance(const std::string& identifier) const {
    const Json state = fleet_->server->state();
    for (const auto& instance : state["instances"]) {
      if (instance.value("identifier", "") == identifier) return instance;
    }
    return nullptr;
  }

  std::unique_ptr<FleetCore> fleet_;
};

TEST_F(FleetChanges, LoadsNumberedInstancesAndUnloadsOne) {
  // The number is one more than the loaded instances of that key, whatever
  // their names: with two coders loaded the next is the third.
  struct Load {
    Json payload;
    std::string model_key;
    std::string instance_id;
    std::int64_t context_length;
  };
  const Load loads[] = {
      {{{"model", "pub/planner"}}, "pub/planner", "planner-2", 65536},
      {{{"model", " pub/planner "}, {"context_length", 8192.9}}, "pub/planner", "planner-3", 8192},
      {{{"model", "pub/coder"}, {"context_length", 0}}, "pub/coder", "coder-3", 65536},
  };
  for (const auto& load : loads) {
    SCOPED_TRACE(load.payload.dump());
    const std::size_t before = changes().size();
    const Json answer = call("model.load", load.payload);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer["data"]["instance_id"], load.instance_id);
    EXPECT_EQ(answer["data"]["model_key"], load.model_key);
    const std::vector<std::string> ids = loaded_ids(answer["data"]["status"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), load.instance_id), ids.end()) << answer.dump();

    const Json instance = server_instance(load.instance_id);
    ASSERT_FALSE(instance.is_null()) << fleet_->server->state().dump();
    EXPECT_EQ(instance["context_length"], load.context_length);
    EXPECT_EQ(instance["ttl_seconds"], 3600);

    const std::vector<Json> events = changes();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back(), (Json{{"reason", "model.load"}, {"model", load.model_key}}));
  }

  // A user load is not held to the instance ceiling (3 by default, reached
  // before the first load); only the memory guard can refuse it.
  EXPECT_EQ(loaded_ids(call("fleet.status", Json::object())["data"]).size(), 6u);

  Json answer = call("model.unload", {{"instance_id", "planner-2"}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["data"]["instance_id"], "planner-2");
  std::vector<std::string> ids = loaded_ids(answer["data"]["status"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"coder-3", "korvane-coder-1", "korvane-coder-2", "planner-3", "planner-main"}));
  EXPECT_TRUE(server_instance("planner-2").is_null());
  EXPECT_EQ(changes().back(), (Json{{"reason", "model.unload"}, {"instance_id", "planner-2"}}));

  // Two planners are still loaded (planner-main and planner-3), so the count
  // names "planner-3", which is taken: the load moves on to the next free
  // number instead of failing.
  answer = call("model.load", {{"model", "pub/planner"}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["data"]["instance_id"], "planner-4");
}

TEST_F(FleetChanges, UnloadsTheInstancesOfASavedCombination) {
  const Json answer = call("fleet.combination.unload", {{"combination_id", "cccccccccccc"}});
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["data"]["unloaded"], Json::array({"korvane-coder-1", "korvane-coder-2"}));
  EXPECT_EQ(loaded_ids(answer["data"]["status"]), std::vector<std::string>{"planner-main"});
  EXPECT_TRUE(server_instance("korvane-coder-1").is_null());
  EXPECT_FALSE(server_instance("planner-main").is_null());
  EXPECT_EQ(changes().back(),
            (Json{{"reason", "combination.unload"}, {"unloaded", {"korvane-coder-1", "korvane-coder-2"}}}));

  // An unknown combination unloads nothing and still answers the status.
  const Json unknown = call("fleet.combination.unload", {{"combination_id", "nope"}});
  ASSERT_TRUE(unknown.value("ok", false)) << unknown.dump();
  EXPECT_EQ(unknown["data"]["unloaded"], Json::array());
  EXPECT_EQ(loaded_ids(unknown["data"]["status"]), std::vector<std::string>{"planner-main"});
  EXPECT_EQ(changes().back(), (Json{{"reason", "combination.unload"}, {"unloaded", Json::array()}}));
}

TEST_F(FleetChanges, Refusals) {
  struct Case {
    std::string backend;
    std::string command;
    Json payload;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"lmstudio", "model.load", Json::object(), "invalid_argument", "model is required."},
      {"lmstudio", "model.load", {{"model", "--help"}}, "invalid_argument",
       "The LM Studio model key \"--help\" is not valid."},
      {"lmstudio", "model.unload", {{"instance_id", " "}}, "invalid_argument", "instance_id is required."},
      {"lmstudio", "model.unload", {{"instance_id", "ghost"}}, "core_error", "No loaded LM Studio instance named ghost."},
      {"lmstudio", "fleet.combination.unload", {{"combination_id", 7}}, "invalid_argument",
       "combination_id is required."},
      {"ollama", "model.load", {{"model", "pub/coder"}}, "core_error",
       "Loading a single model is currently supported only by LM Studio."},
      {"ollama", "model.unload", {{"instance_id", "korvane-coder-1"}}, "core_error",
       "Unloading a single model is currently supported only by LM Studio."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.command + " " + c.payload.dump());
    write_file(environment_root() / "korvane.toml", "[inference]\nbackend = \"" + c.backend + "\"\n");
    const Json answer = call(c.command, c.payload);
    ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code);
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
  EXPECT_TRUE(changes().empty());

  // Nothing reached `lms` but its own listings: no key became an option.
  for (const auto& request : fleet_->server->requests()) {
    if (request.value("method", "") != "LMS") continue;
    const std::string command_line = request.value("path", "");
    EXPECT_EQ(command_line.find("load"), std::string::npos) << command_line;
    EXPECT_EQ(command_line.find("--help"), std::string::npos) << command_line;
  }
  EXPECT_EQ(fleet_->server->state()["instances"].size(), 3u);
}

}  // namespace
}  // namespace korvane::app
