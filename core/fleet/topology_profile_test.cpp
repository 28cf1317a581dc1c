// Whether a stored topology profile still describes the machine: what is
// compared, what is ignored (release, instance ids), and the instance rules.
#include "core/fleet/topology_profile.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::fleet {
namespace {

// The planner model leaves out format and quantization and its instance has no parallel limit, so
// the signature test also covers unset fields.
FleetInventory base_inventory() {
  FleetInventory inventory;
  inventory.downloaded = {
      {.model_key = "pub/coder", .size_bytes = 4000, .format = "gguf", .quantization = Json{{"name", "Q4"}, {"bits", 4}}},
      {.model_key = "pub/planner", .size_bytes = 9000}};
  inventory.instances = {{.instance_id = "coder-1", .model_key = "pub/coder", .context_length = 8192, .parallel_limit = 4},
                         {.instance_id = "planner-1", .model_key = "pub/planner", .context_length = 32768}};
  inventory.source_notes = {"native REST", "lms ls --json", "lms runtime: 0.4.1"};
  return inventory;
}

TEST(TopologyProfile, SignatureRowsAreSortedAndQuantizationIsSortedJsonText) {
  FleetInventory inventory = base_inventory();
  // Puts the planner first, so the expected order below can only come from sorting.
  std::swap(inventory.downloaded[0], inventory.downloaded[1]);
  const Json signature = machine_signature(inventory);
  EXPECT_EQ(signature["lmstudio_runtime"], Json::array({"lms runtime: 0.4.1"}));
  // The quantization was given as name then bits; the expected text has bits first. An unset one
  // is the text "null", whereas an unset format is a JSON null.
  EXPECT_EQ(signature["models"],
            Json::parse(R"([["pub/coder", "gguf", 4000, "{\"bits\": 4, \"name\": \"Q4\"}"],
                            ["pub/planner", null, 9000, "null"]])"));
  EXPECT_EQ(signature["instances"],
            Json::parse(R"([["coder-1", "pub/coder", 8192, 4], ["planner-1", "pub/planner", 32768, null]])"));
  // The name depends on the host running the test, so only its presence is checked.
  EXPECT_FALSE(signature["system"].get<std::string>().empty());
}

TEST(TopologyProfile, Staleness) {
  struct Case {
    const char* name;
    // A case may edit the stored profile, the current inventory or both; the two start out
    // matching.
    std::function<void(Json& stored, FleetInventory& now)> change;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Json&, FleetInventory&) {}, false},
      {"no signature", [](Json& stored, FleetInventory&) { stored.erase("machine_signature"); }, true},
      {"signature not an object", [](Json& stored, FleetInventory&) { stored["machine_signature"] = "x"; }, true},
      {"another release", [](Json& stored, FleetInventory&) { stored["machine_signature"]["release"] = "0.0"; },
       false},
      {"another system", [](Json& stored, FleetInventory&) { stored["machine_signature"]["system"] = "Plan9"; },
       true},
      {"architecture missing", [](Json& stored, FleetInventory&) { stored["machine_signature"].erase("architecture"); },
       true},
      {"runtime note gone now", [](Json&, FleetInventory& now) { now.source_notes = {"native REST"}; }, true},
      {"model size changed", [](Json&, FleetInventory& now) { now.downloaded[1].size_bytes = 9001; }, true},
      {"model added", [](Json&, FleetInventory& now) { now.downloaded.push_back({.model_key = "pub/new"}); }, true},
      {"instance ids differ only",
       [](Json&, FleetInventory& now) {
         // Both ids change while model, context length and parallel limit stay, so the shape sets
         // remain equal.
         now.instances[0].instance_id = "korvane-coder-1";
         now.instances[1].instance_id = "other";
       },
       false},
      {"context length changed", [](Json&, FleetInventory& now) { now.instances[0].context_length = 16384; }, true},
      {"nothing loaded now", [](Json&, FleetInventory& now) { now.instances.clear(); }, false},
      {"stored instances empty",
       [](Json& stored, FleetInventory&) { stored["machine_signature"]["instances"] = Json::array(); }, false},
      {"stored instances missing",
       [](Json& stored, FleetInventory&) { stored["machine_signature"].erase("instances"); }, false},
      {"stored instance rows too short",
       [](Json& stored, FleetInventory& now) {
         // A row of two fields yields no shape, which leaves the stored set empty. The changed
         // parallel limit below would make the profile stale if shapes were still compared.
         stored["machine_signature"]["instances"] = Json::parse(R"([["coder-1", "pub/coder"]])");
         now.instances[0].parallel_limit = 1;
       },
       false},
      {"an instance more of a loaded shape",
       [](Json&, FleetInventory& now) {
         // The new instance has the shape of coder-1, so the current set still holds two shapes,
         // the same as the stored one.
         now.instances.push_back({.instance_id = "coder-2", .model_key = "pub/coder", .context_length = 8192,
                                  .parallel_limit = 4});
       },
       false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's edits don't reach the next.
    FleetInventory now = base_inventory();
    // The signature is taken before the change is applied, so edits to the inventory show up as
    // differences from the stored state. Both signatures come from the same host, so its names
    // match unless a case overwrites them.
    Json stored{{"profile_version", 2}, {"machine_signature", machine_signature(now)}};
    // The stored form is read back from disk.
    stored = Json::parse(stored.dump());
    c.change(stored, now);
    // The case name is printed on failure, since all cases share this one assertion.
    EXPECT_EQ(profile_is_stale(stored, now), c.stale) << c.name;
  }
}

}  // namespace
}  // namespace korvane::fleet
