// The fleet editing commands ("fleet.combination.save", ".select",
// ".delete", "fleet.configure", "fleet.reset") answered by korvane-core as a
// whole program, against the fake LM Studio server and the fake `lms`: what
// they write into korvane.toml, the agent's file, the combination registry
// and capacity.json, which instances they unload on the server, their
// events and answers, and the refusals the window shows as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/config/config.hpp"
#include "tests/app/fleet_core.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;

// Small sizes and estimates, so the memory guard lets every load through on
// any test machine.
const Json kEditsScript = Json::parse(R"json({
  "models": [
    {"key": "pub/coder", "size_bytes": 100000000, "estimate_bytes": 100000000},
    {"key": "pub/planner", "size_bytes": 100000000, "estimate_bytes": 100000000},
    {"key": "pub/extra", "size_bytes": 100000000, "estimate_bytes": 100000000}
  ],
  "loaded": [
    {"model": "pub/coder", "identifier": "korvane-coder-1", "context_length": 8192},
    {"model": "pub/planner", "identifier": "planner-main", "context_length": 8192}
  ]
})json");

// The environment starts with a fleet of the planner and the coder; both
// are selected models, both loaded.
const char* const kToml = R"toml(# kept by hand
[lmstudio]
model = "pub/planner"

[fleet]
enabled = true

[[fleet.models]]
name = "p"
model = "pub/planner"
tier = "strong"
roles = ["planner"]

[[fleet.models]]
name = "c"
model = "pub/coder"
tier = "fast"
)toml";

// One measured combination of the planner alone, one unmeasured of the
// extra model alone; the first is active.
const Json kEditsRegistry = Json::parse(R"json({
  "version": 1,
  "active_id": "aaaaaaaaaaaa",
  "combinations": [
    {"id": "aaaaaaaaaaaa", "name": "planner only", "created_at": "2026-01-01T00:00:00+00:00",
     "updated_at": "2026-01-02T00:00:00+00:00",
     "fleet": {"enabled": true, "models": [
       {"name": "p", "model": "pub/planner", "tier": "strong", "roles": ["planner", "worker"], "instances": 1}]},
     "capacity_profile": {"safe_max_concurrency": 4, "recommended_starting_concurrency": 2,
                          "nested": {"z": 1, "a": 2}},
     "calibration_report": null, "measured_at": "2026-01-02T00:00:00+00:00"},
    {"id": "bbbbbbbbbbbb", "name": "extra", "updated_at": "2026-01-03T00:00:00+00:00",
     "fleet": {"enabled": true, "models": [{"name": "e", "model": "pub/extra", "tier": "fast"}]},
     "capacity_profile": null, "calibration_report": null, "measured_at": null}
  ]
})json");

// Neither model is in the fake server's script, so the commands that take this fleet cannot lean
// on its being downloaded or loaded. One key has an owner before the slash and the other has none,
// which the default name has to cope with.
const Json kTwoModels = Json::parse(R"json({"enabled": true, "models": [
  {"name": "a", "model": "org/Model-A", "tier": "strong", "roles": ["planner"]},
  {"name": "b", "model": "Model-B", "tier": "fast"}]})json");

// Google Test builds a new fixture object for each test, so each one starts from the same
// korvane.toml, registry and two loaded instances, and may change them freely.
class FleetEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    fleet_ = std::make_unique<FleetCore>(kEditsScript, kToml);
    // The path is derived from fleet_, so the registry can be written only after the FleetCore
    // exists. The fixture has sent no command by then, so the first one already finds it.
    write_file(registry_path(), kEditsRegistry.dump(2));
  }

  fs::path root() const { return fleet_->environment_root(); }
  fs::path registry_path() const { return root() / ".korvane" / "model-combinations.json"; }
  fs::path capacity_path() const { return root() / ".korvane" / "capacity.json"; }
  std::string read(const fs::path& path) const { return files::read_text(path); }
  // Parses the file again on each call, so a result kept from before a command does not follow
  // what that command writes.
  Json toml() const { return config::parse_toml(read(root() / "korvane.toml"), "korvane.toml"); }

  Json call(const std::string& command, const Json& payload = Json::object()) {
    return fleet_->call(command, payload);
  }
  // Returns the answer's data and reports a refusal with the command and the whole answer. It has
  // to use EXPECT, because the ASSERT macros cannot stand in a function that returns a value; the
  // test therefore goes on after a failure.
  Json ok(const std::string& command, const Json& payload = Json::object()) {
    const Json answer = call(command, payload);
    EXPECT_TRUE(answer.value("ok", false)) << command << " " << answer.dump();
    return answer["data"];
  }

  // The events of that name so far. Each is written before its command's
  // answer, so once the answer has arrived its event is here.
  std::vector<Json> events(const std::string& name) const {
    // Answers and events share one output, hence the test on the type. The defaults let lines
    // without these keys be passed over instead of throwing. The order of writing is kept, so
    // back() is the newest event.
    std::vector<Json> out;
    for (const auto& line : fleet_->core->lines()) {
      if (line.value("type", "") == "event" && line.value("event", "") == name) out.push_back(line["data"]);
    }
    return out;
  }

  // Asks the fake server itself, so the result does not rest on what the core claims to have
  // unloaded. The sorting makes it independent of the server's order; expected lists must be
  // written alphabetically.
  std::vector<std::string> server_instances() const {
    std::vector<std::string> ids;
    const Json state = fleet_->server->state();
    for (const auto& instance : state["instances"]) ids.push_back(instance.value("identifier", ""));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // A pointer, because the core is built in SetUp from the script and the configuration, not with
  // the fixture object.
  std::unique_ptr<FleetCore> fleet_;
};

// The model keys of the fleet rows in file order. Without any rows the "models" key may be absent,
// which counts as an empty list; the "fleet" table itself must exist.
std::vector<std::string> fleet_models(const Json& toml) {
  std::vector<std::string> out;
  for (const auto& row : toml["fleet"].value("models", Json::array())) out.push_back(row["model"]);
  return out;
}

// The registry starts with two combinations. The first save makes three, saving again under the
// same id leaves three, and the deletion brings it back to two.
TEST_F(FleetEdits, SavesListsAndDeletesCombinations) {
  // Kept as raw text rather than parsed values, so that a changed comment or a mere reformatting
  // would show as well.
  const std::string toml_before = read(root() / "korvane.toml");
  Json saved = ok("fleet.combination.save", {{"fleet", kTwoModels}});
  const Json combination = saved["combination"];
  const std::string id = combination["id"];
  EXPECT_EQ(id.size(), 12u);
  // No name was sent, so one is made from the model keys: "org/Model-A" loses its owner, "Model-B"
  // has none to lose, and the two are joined with " + ".
  EXPECT_EQ(combination["name"], "Model-A + Model-B");
  EXPECT_EQ(combination["active"], true);
  // The fleet was never measured, so there is no capacity profile to show.
  EXPECT_EQ(combination["capacity"], "missing");
  // Saving makes the new combination the active one in place of "aaaaaaaaaaaa", although
  // korvane.toml still holds the earlier fleet, as checked below.
  EXPECT_EQ(saved["status"]["active_combination_id"], id);
  EXPECT_EQ(saved["status"]["combinations"].size(), 3u);
  // Listed as stored (keys sorted); the same values.
  EXPECT_EQ(nlohmann::json::parse(saved["status"]["combinations"][2].dump()), nlohmann::json::parse(combination.dump()));
  // The event carries the same combination document as the answer, and exactly one has been sent
  // so far.
  EXPECT_EQ(events("fleet.combination.saved"), (std::vector<Json>{Json{{"combination", combination}}}));
  // Saving touches neither the configured fleet nor what is loaded.
  EXPECT_EQ(read(root() / "korvane.toml"), toml_before);
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"korvane-coder-1", "planner-main"}));

  // Saving the same id again keeps its place and its first save time; an
  // empty name keeps the stored one.
  saved = ok("fleet.combination.save", {{"fleet", kTwoModels}, {"combination_id", id}, {"name", ""}});
  EXPECT_EQ(saved["combination"]["id"], id);
  EXPECT_EQ(saved["combination"]["name"], "Model-A + Model-B");
  // Blanks around a name are trimmed. A name of blanks alone is refused, as the next test shows,
  // while the empty string above counts as no new name.
  saved = ok("fleet.combination.save", {{"fleet", kTwoModels}, {"combination_id", id}, {"name", "  mine  "}});
  EXPECT_EQ(saved["combination"]["name"], "mine");
  EXPECT_EQ(saved["status"]["combinations"].size(), 3u);

  // The registry is written with sorted keys and a final line feed.
  const std::string stored = read(registry_path());
  // nlohmann::json keeps object keys sorted, so parsing and dumping reproduces the text only if it
  // was already sorted at each level and indented by two.
  EXPECT_EQ(stored, nlohmann::json::parse(stored).dump(2) + "\n");
  EXPECT_FALSE(fs::exists(root() / ".korvane" / "model-combinations.tmp"));

  const Json deleted = ok("fleet.combination.delete", {{"combination_id", id}});
  EXPECT_EQ(deleted["deleted"], id);
  // Deleting the active combination leaves none active; the one that was active before the save
  // does not come back.
  EXPECT_EQ(deleted["status"]["active_combination_id"], nullptr);
  EXPECT_EQ(deleted["status"]["combinations"].size(), 2u);
  EXPECT_EQ(events("fleet.combination.deleted"), (std::vector<Json>{Json{{"combination_id", id}}}));
}

// All cases run against one core with no reset between them, so the files are compared after each
// refusal: a change is then blamed on the command that made it.
TEST_F(FleetEdits, RefusalsChangeNothing) {
  struct Case {
    std::string command;
    Json payload;
    std::string code;
    // Left empty where the wording is not pinned down; the loop then compares the code alone.
    std::string message;
  };
  // The long name has 81 characters, one over the limit. The two validation errors come from a
  // model row with a name but no model, and from a limit of zero loaded instances.
  const Case cases[] = {
      {"fleet.combination.save", {{"fleet", kTwoModels}, {"name", "   "}}, "invalid_argument",
       "Combination name cannot be empty."},
      {"fleet.combination.save", {{"fleet", kTwoModels}, {"name", std::string(81, 'x')}}, "invalid_argument",
       "Combination name must be 80 characters or fewer."},
      {"fleet.combination.save", {{"fleet", kTwoModels}, {"combination_id", "ffffffffffff"}}, "core_error",
       "Unknown model combination: ffffffffffff"},
      {"fleet.combination.save", {{"fleet", {{"models", {{{"name", "x"}}}}}}}, "validation_error", ""},
      {"fleet.configure", {{"fleet", {{"max_loaded_instances", 0}}}}, "validation_error", ""},
      {"fleet.configure", Json::object(), "invalid_argument", "fleet is required."},
      {"fleet.combination.delete", {{"combination_id", "ffffffffffff"}}, "core_error",
       "Unknown model combination: ffffffffffff"},
      {"fleet.combination.select", {{"combination_id", "ffffffffffff"}}, "core_error",
       "Unknown model combination: ffffffffffff"},
  };
  // A selection that went ahead would replace or remove this file, so its unchanged text shows
  // that the refusal came first.
  write_file(capacity_path(), "{\"stale\": true}\n");
  const std::string registry_before = read(registry_path());
  const std::string toml_before = read(root() / "korvane.toml");
  for (const auto& c : cases) {
    // The assertions below are shared by all cases; the trace names the command and payload that
    // failed.
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    const Json answer = call(c.command, c.payload);
    // Here the default is true, so an answer without "ok" counts as a failure too. ASSERT stops
    // the test because the next lines read "error", which a successful answer need not have.
    ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(answer["error"]["message"], c.message);
    }
    EXPECT_EQ(read(registry_path()), registry_before);
    EXPECT_EQ(read(root() / "korvane.toml"), toml_before);
    EXPECT_EQ(read(capacity_path()), "{\"stale\": true}\n");
  }
  // A profile that cannot be removed fails the selection of a combination
  // without one, before anything is selected, written or unloaded: the old
  // profile must not stand for the new fleet.
  fs::remove(capacity_path());
  // Puts a directory with a file in it where capacity.json belongs. Removing that path as a plain
  // file fails, since a directory must be empty to be removed.
  write_file(capacity_path() / "kept", "in the way\n");
  const Json blocked = call("fleet.combination.select", {{"combination_id", "bbbbbbbbbbbb"}});
  ASSERT_FALSE(blocked.value("ok", true)) << blocked.dump();
  EXPECT_EQ(blocked["error"]["code"], "core_error");
  // The reason is taken from strerror, so the expected text follows the system's own wording of
  // the error.
  EXPECT_EQ(blocked["error"]["message"],
            "Could not remove " + capacity_path().string() + ": " + std::strerror(ENOTEMPTY) + ".");
  EXPECT_EQ(read(registry_path()), registry_before);
  EXPECT_EQ(read(root() / "korvane.toml"), toml_before);
  EXPECT_TRUE(events("fleet.configured").empty());
  // The directory is not empty, so it takes remove_all to clear the path again.
  fs::remove_all(capacity_path());
  // A name of exactly 80 characters is allowed.
  EXPECT_EQ(ok("fleet.combination.save", {{"fleet", kTwoModels}, {"name", std::string(80, 'x')}})["combination"]["name"],
            std::string(80, 'x'));
  // Checked once at the end, which covers the refused commands, the blocked selection and the last
  // save together.
  EXPECT_EQ(server_instances(), (std::vector<std::string>{"korvane-coder-1", "planner-main"}));
}

// Two selections in a row, where the second starts from the fleet, the instances and the profile
// the first one left behind.
TEST_F(FleetEdits, SelectWritesTheFleetAndRestoresItsProfile) {
  write_file(capacity_path(), "{\"stale\": true}\n");
  Json answer = ok("fleet.combination.select", {{"combination_id", "aaaaaaaaaaaa"}});
  const fs::path toml_path = root() / "korvane.toml";
  EXPECT_EQ(answer["path"], toml_path.string());
  // The configured fleet shrinks from two rows to one, so the fleet sections are really rewritten
  // and a backup is made.
  EXPECT_TRUE(answer["backup"].is_string()) << answer.dump();
  // A selection sent with the id alone loads nothing, unlike "fleet.configure" in the next test,
  // which loads when "activate" is not given.
  EXPECT_EQ(answer["loaded"], false);
  EXPECT_EQ(answer["load_error"], nullptr);
  EXPECT_EQ(answer["combination"]["id"], "aaaaaaaaaaaa");
  EXPECT_EQ(answer["combination"]["active"], true);
  EXPECT_EQ(answer["fleet"]["models"][0]["model"], "pub/planner");
  // The coder left the fleet, so its instance went; nothing was loaded.
  EXPECT_EQ(answer["unloaded"], Json::array({"korvane-coder-1"}));
  EXPECT_EQ(server_instances(), std::vector<std::string>{"planner-main"});
  EXPECT_EQ(answer["status"]["active_combination_id"], "aaaaaaaaaaaa");

  const Json written = toml();
  EXPECT_EQ(fleet_models(written), std::vector<std::string>{"pub/planner"});
  EXPECT_EQ(written["fleet"]["enabled"], true);
  EXPECT_EQ(written["lmstudio"]["model"], "pub/planner");
  // The hand-written comment survives, so the file must be edited and not rebuilt from its parsed
  // values, which hold no comments.
  EXPECT_NE(read(toml_path).find("# kept by hand"), std::string::npos);
  // The next line reads this value as a string and would throw on null.
  ASSERT_TRUE(answer["opencode_path"].is_string()) << answer.dump();
  const Json agent = Json::parse(read(answer["opencode_path"].get<std::string>()));
  EXPECT_TRUE(agent["provider"]["lmstudio"]["models"].contains("pub/planner")) << agent.dump();

  // Its measured profile replaces the stale one, keys sorted.
  const std::string capacity = read(capacity_path());
  // In kEditsRegistry "z" stands before "a" and the safe limit before the recommended one. Passing
  // the profile through nlohmann::json sorts both levels, which gives the text expected on disk.
  EXPECT_EQ(capacity, nlohmann::json::parse(kEditsRegistry["combinations"][0]["capacity_profile"].dump()).dump(2) + "\n");

  // Compared whole, so the event may hold no further keys. The backup is taken from the answer,
  // which makes event and answer agree on it.
  const Json configured{
      {"path", toml_path.string()}, {"backup", answer["backup"]}, {"loaded", false}, {"load_error", nullptr}};
  EXPECT_EQ(events("fleet.configured"), std::vector<Json>{configured});
  const Json selected{{"combination", answer["combination"]}};
  EXPECT_EQ(events("fleet.combination.selected"), std::vector<Json>{selected});

  // A combination without a profile removes capacity.json; with no planner
  // row the configured model stays.
  answer = ok("fleet.combination.select", {{"combination_id", "bbbbbbbbbbbb"}});
  // Only planner-main was still loaded after the first selection, and the new fleet holds just
  // pub/extra, so it is the one to go.
  EXPECT_EQ(answer["unloaded"], Json::array({"planner-main"}));
  EXPECT_FALSE(fs::exists(capacity_path()));
  EXPECT_EQ(fleet_models(toml()), std::vector<std::string>{"pub/extra"});
  EXPECT_EQ(toml()["lmstudio"]["model"], "pub/planner");
  EXPECT_EQ(answer["status"]["active_combination_id"], "bbbbbbbbbbbb");
}

TEST_F(FleetEdits, ConfigureUnloadsWhatTheFleetDropsAndLoadsTheRest) {
  // Against the starting fleet the coder is dropped, the planner stays with its running instance,
  // and the extra model is new and not loaded yet.
  const Json fleet = Json::parse(R"json({"enabled": true, "models": [
    {"name": "p", "model": "pub/planner", "tier": "strong", "roles": ["planner"], "instances": 1},
    {"name": "e", "model": "pub/extra", "tier": "fast", "instances": 1}]})json");
  Json answer = ok("fleet.configure", {{"fleet", fleet}});
  EXPECT_EQ(answer["unloaded"], Json::array({"korvane-coder-1"}));
  EXPECT_EQ(answer["loaded"], true) << answer.dump();
  EXPECT_EQ(answer["load_error"], nullptr);
  bool extra_loaded = false;
  const Json state = fleet_->server->state();
  // The new instance is looked for by its model key, since its identifier is the core's choice and
  // not fixed here.
  for (const auto& instance : state["instances"]) {
    EXPECT_NE(instance.value("model", ""), "pub/coder");
    if (instance.value("model", "") == "pub/extra") extra_loaded = true;
  }
  EXPECT_TRUE(extra_loaded) << state.dump();
  EXPECT_EQ(fleet_models(toml()), (std::vector<std::string>{"pub/planner", "pub/extra"}));
  EXPECT_EQ(events("fleet.configured").back()["loaded"], true);

  // An empty fleet clears the configured model and leaves the agent's file
  // alone.
  const std::string agent_before = read(answer["opencode_path"].get<std::string>());
  // This fleet has no "models" key at all, and "activate" false asks for the configuration to be
  // written without loading.
  answer = ok("fleet.configure", {{"fleet", {{"enabled", true}}}, {"activate", false}});
  EXPECT_EQ(answer["opencode_path"], nullptr);
  EXPECT_EQ(answer["opencode_backup"], nullptr);
  EXPECT_EQ(answer["loaded"], false);
  // Tests for the key itself: the line must be gone, not left with an empty value.
  EXPECT_FALSE(toml()["lmstudio"].contains("model"));
  EXPECT_TRUE(fleet_models(toml()).empty());
  EXPECT_EQ(read(root() / "opencode.json"), agent_before);
}

TEST_F(FleetEdits, ResetUnloadsTheSelectedModelsAndDisablesTheFleet) {
  const Json answer = ok("fleet.reset");
  // Unloading goes by the selected models and not by the identifier: planner-main goes as well,
  // though it lacks the "korvane-" prefix. The answer's list is not sorted here, so its order
  // counts.
  EXPECT_EQ(answer["unloaded"], Json::array({"korvane-coder-1", "planner-main"}));
  EXPECT_TRUE(server_instances().empty());
  EXPECT_EQ(answer["path"], (root() / "korvane.toml").string());
  EXPECT_TRUE(answer["backup"].is_string());
  const Json written = toml();
  EXPECT_EQ(written["fleet"]["enabled"], false);
  EXPECT_TRUE(fleet_models(written).empty());
  EXPECT_FALSE(written["lmstudio"].contains("model"));
  // Reset leaves no combination active but deletes none: both stored ones are still listed.
  EXPECT_EQ(answer["status"]["active_combination_id"], nullptr);
  EXPECT_EQ(answer["status"]["combinations"].size(), 2u);
  // A reset sends the same event name as a configuration but another shape: a reason and the
  // unloaded instances, with no path or backup.
  const Json reset{{"reason", "reset"}, {"unloaded", {"korvane-coder-1", "planner-main"}}};
  EXPECT_EQ(events("fleet.configured"), std::vector<Json>{reset});
}

// The answers' backup is the fleet write's: null when the fleet sections
// stood as given, even when the model's line changed.
TEST_F(FleetEdits, TheBackupAnsweredIsTheFleetWrites) {
  const fs::path toml_path = root() / "korvane.toml";
  // Changes the file behind the core's back by replacing the first match only. A failed ASSERT in
  // here leaves the lambda, not the test.
  const auto hand_edit = [&](const std::string& from, const std::string& to) {
    std::string text = read(toml_path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    write_file(toml_path, text.replace(at, from.size(), to));
  };
  const Json fleet = Json::parse(R"json({"enabled": true, "models": [
    {"name": "p", "model": "pub/planner", "tier": "strong", "roles": ["planner"], "instances": 1}]})json");
  // The first write turns the two starting rows into one, so it makes a backup. From here on the
  // fleet sections already stand as this payload asks.
  EXPECT_TRUE(ok("fleet.configure", {{"fleet", fleet}, {"activate", false}})["backup"].is_string());
  hand_edit("model = \"pub/planner\"\n", "model = \"pub/coder\"\n");  // [lmstudio] comes first
  // The same fleet again: its sections need no change, so the backup is null, while the model's
  // line is still put back to the planner.
  Json answer = ok("fleet.configure", {{"fleet", fleet}, {"activate", false}});
  EXPECT_EQ(answer["backup"], nullptr) << answer.dump();
  EXPECT_EQ(events("fleet.configured").back()["backup"], nullptr);
  EXPECT_EQ(toml()["lmstudio"]["model"], "pub/planner");

  EXPECT_TRUE(ok("fleet.reset")["backup"].is_string());
  // The reset before took the model's line away, so the edit adds one under the header instead of
  // replacing it. The second reset finds the fleet already empty and has only this line to remove.
  hand_edit("[lmstudio]\n", "[lmstudio]\nmodel = \"pub/coder\"\n");
  answer = ok("fleet.reset");
  EXPECT_EQ(answer["backup"], nullptr) << answer.dump();
  EXPECT_FALSE(toml()["lmstudio"].contains("model"));
}

TEST_F(FleetEdits, OtherBackendsAreRefusedBeforeAnythingChanges) {
  // Replaces the whole configuration, so both commands have to judge by the backend the file names
  // now, not by the one the fixture began with.
  write_file(root() / "korvane.toml", "[inference]\nbackend = \"ollama\"\n");
  write_file(capacity_path(), "{\"stale\": true}\n");
  const std::string registry_before = read(registry_path());
  // The second combination has no profile, so selecting it would remove capacity.json if the
  // backend were checked too late.
  const std::pair<std::string, Json> cases[] = {
      {"fleet.configure", {{"fleet", kTwoModels}}},
      {"fleet.combination.select", {{"combination_id", "bbbbbbbbbbbb"}}},
  };
  for (const auto& [command, payload] : cases) {
    SCOPED_TRACE(command);
    const Json answer = call(command, payload);
    ASSERT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "core_error");
    EXPECT_EQ(answer["error"]["message"], "Fleet lifecycle is currently supported only by LM Studio.");
  }
  EXPECT_EQ(read(root() / "korvane.toml"), "[inference]\nbackend = \"ollama\"\n");
  EXPECT_EQ(read(registry_path()), registry_before);
  EXPECT_EQ(read(capacity_path()), "{\"stale\": true}\n");
  EXPECT_TRUE(events("fleet.configured").empty());
}

}  // namespace
}  // namespace korvane::app
