// The capacity profile's freshness verdict for the models a run would use,
// and the signature and expected-model rules it rests on.
#include "core/fleet/freshness.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

// Signatures are compared as exact text because stored profiles hold them in this form.
TEST(CapacityFreshness, ConfigurationSignature) {
  // The rows go in as b, a and come out sorted by key; each missing figure leaves a "-" in its own
  // place, so the four fields keep their positions.
  EXPECT_EQ(configuration_signature({{"b", 1, 8192, std::nullopt}, {"a", 2, std::nullopt, 4}}), "a:2:-:4|b:1:8192:-");
  // A figure of zero must sign the same as a missing one.
  EXPECT_EQ(configuration_signature({{"a", 1, 0, 0}}), "a:1:-:-");
  EXPECT_EQ(configuration_signature({}), "");
}

// The defaults matter: one "m" built with them signs as "m:1:8192:4", the text that m_current
// stores. Changing a default turns the cases that expect a matching signature stale.
ModelInstance instance(std::string id, std::string key, std::optional<std::int64_t> context = 8192,
                       std::optional<int> parallel = 4) {
  return {.instance_id = std::move(id), .model_key = std::move(key), .context_length = context,
          .parallel_limit = parallel};
}

// The name is copied before the model string is moved from; the other order would leave it
// unspecified.
config::FleetModelConfig row(std::string model) {
  config::FleetModelConfig entry;
  entry.name = model;
  entry.model = std::move(model);
  entry.tier = "strong";
  return entry;
}

// One configuration is changed step by step, so each expectation depends on the assignments above
// it and the steps cannot be reordered freely.
TEST(CapacityFreshness, ExpectedModels) {
  FleetInventory inventory;
  inventory.instances = {instance("z-1", "z"), instance("coder-1", "pub/coder"), instance("z-2", "z")};
  config::Config config;
  // The two instances of "z" collapse into one key, and the result is sorted rather than in
  // inventory order.
  EXPECT_EQ(expected_models(config, inventory), (std::vector<std::string>{"pub/coder", "z"}));
  // `model = ""` names nothing: every loaded model, as without the key.
  const config::Config empty_model =
      config::Config::from_json(config::parse_toml("[lmstudio]\nmodel = \"\"\n", "korvane.toml"));
  EXPECT_EQ(expected_models(empty_model, inventory), (std::vector<std::string>{"pub/coder", "z"}));
  config.lmstudio.model = "coder-1";  // an instance id names its model
  EXPECT_EQ(expected_models(config, inventory), (std::vector<std::string>{"pub/coder"}));
  // Nothing loaded has this id, so the name comes back as written.
  config.lmstudio.model = "pub/absent";
  EXPECT_EQ(expected_models(config, inventory), (std::vector<std::string>{"pub/absent"}));
  // The repeated "b" and the unsorted order come into play only after the fleet is enabled below;
  // until then the single model still decides.
  config.fleet.models = {row("b"), row("a"), row("b")};
  EXPECT_EQ(expected_models(config, inventory), (std::vector<std::string>{"pub/absent"}));  // fleet disabled
  config.fleet.enabled = true;
  EXPECT_EQ(expected_models(config, inventory), (std::vector<std::string>{"a", "b"}));
}

// Begins after the verb, so that each case can put "m is" or "a, b are" in front. It must match
// the text in calibration_state word for word.
constexpr const char* kPending =
    " configured but not loaded in LM Studio. Save the model selection again; Korvane loads the complete set before it "
    "starts measurement.";

// Runs calibration_state against real files, one fresh directory per case, so no profile carries
// over from one case to the next.
TEST(CapacityFreshness, Verdicts) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;  // capacity.json's text; none: no file
    std::vector<std::string> fleet;      // enabled fleet models; empty: the single model "m"
    std::vector<ModelInstance> loaded;
    std::string state, capacity, topology, reason;
    bool ready;
    // True stands for the suggestion "quick", false for none.
    bool suggested;
  };
  // Current only for exactly one instance of "m" with the default figures of the helper above.
  const std::string m_current = R"({"measured_models": ["m"], "configuration_signature": "m:1:8192:4"})";
  // The cases follow the order of the checks: unreadable profiles, then models and settings, then
  // the combined measurement. In "other runtime settings" the missing limit signs as "m:1:8192:-"
  // against the stored "m:1:8192:4", hence stale. In "both measured together" the two instances of
  // "a" give "a:2:8192:4", and the reversed list ["b", "a"] still matches because it is sorted
  // when read. In "two models pending" the state stays missing, but the reason is the pending
  // message and nothing is suggested.
  const std::vector<Case> cases = {
      {"no profile", std::nullopt, {}, {instance("m-1", "m")}, "missing", "missing", "not_required",
       "This machine has no measured concurrency profile yet.", true, true},
      {"not JSON", "{nope", {}, {instance("m-1", "m")}, "missing", "missing", "not_required",
       "This machine has no measured concurrency profile yet.", true, true},
      {"not an object", "[1]", {}, {instance("m-1", "m")}, "missing", "missing", "not_required",
       "This machine has no measured concurrency profile yet.", true, true},
      {"not UTF-8", "{\"measured_models\": [\"m\xff\"]}", {}, {instance("m-1", "m")}, "missing", "missing",
       "not_required", "This machine has no measured concurrency profile yet.", true, true},
      {"measured and loaded", m_current, {}, {instance("m-1", "m")}, "current", "current", "not_required",
       "Concurrency measured on m.", true, false},
      {"measured, not loaded", m_current, {}, {}, "stale", "stale", "not_required", "m is" + std::string(kPending),
       false, false},
      {"another model measured", R"({"model": {"key": "x"}})", {}, {instance("m-1", "m")}, "stale", "stale",
       "not_required", "The profile measured x, but this project uses m. Not yet measured: m.", true, true},
      {"nothing measured", R"({"measured_models": []})", {}, {instance("m-1", "m")}, "stale", "stale", "not_required",
       "The profile measured nothing, but this project uses m. Not yet measured: m.", true, true},
      {"other runtime settings", m_current, {}, {instance("m-1", "m", 8192, std::nullopt)}, "stale", "stale",
       "not_required", "The selected models were loaded with different runtime settings.", true, true},
      {"older profile without signature", R"({"measured_models": ["m"]})", {}, {instance("m-1", "m", 1, 1)},
       "current", "current", "not_required", "Concurrency measured on m.", true, false},
      {"two models never measured together",
       R"({"measured_models": ["b", "a"], "combined": {"measured": false, "models": ["a", "b"]}})",
       {"a", "b"},
       {instance("a-1", "a"), instance("b-1", "b")},
       "missing", "current", "missing",
       "More than one model is configured, but they were never measured generating at the same time.", true, true},
      {"combined covered one", R"({"measured_models": ["a", "b"], "combined": {"measured": true, "models": ["a"]}})",
       {"a", "b"},
       {instance("a-1", "a"), instance("b-1", "b")},
       "stale", "current", "stale", "The combined measurement covered a, not a, b.", true, true},
      {"combined without a list", R"({"measured_models": ["a", "b"], "combined": {"measured": true}})",
       {"a", "b"},
       {instance("a-1", "a"), instance("b-1", "b")},
       "stale", "current", "stale", "The combined measurement covered nothing, not a, b.", true, true},
      {"both measured together",
       R"({"measured_models": ["a", "b"], "combined": {"measured": true, "models": ["b", "a"]},
           "configuration_signature": "a:2:8192:4|b:1:8192:4"})",
       {"a", "b"},
       {instance("a-1", "a"), instance("b-1", "b"), instance("a-2", "a")},
       "current", "current", "current", "Concurrency measured on a, b.", true, false},
      {"two models pending", std::nullopt, {"a", "b"}, {instance("c-1", "c")}, "missing", "missing", "missing",
       "a, b are" + std::string(kPending), false, false},
  };
  for (const auto& c : cases) {
    files::TemporaryDirectory root;
    // Without a profile not even the directory is made, so the read meets a path that does not
    // exist.
    if (c.profile) {
      fs::create_directories(root.path() / ".korvane");
      // The stream is a temporary that closes at the end of the statement, so the text is on disk
      // before calibration_state reads it.
      std::ofstream(root.path() / ".korvane" / "capacity.json") << *c.profile;
    }
    config::Config config;
    // The fleet stays disabled here, which sends expected_models to the configured single model.
    if (c.fleet.empty()) {
      config.lmstudio.model = "m";
    } else {
      config.fleet.enabled = true;
      for (const auto& model : c.fleet) config.fleet.models.push_back(row(model));
    }
    FleetInventory inventory;
    inventory.instances = c.loaded;
    const CalibrationState state = calibration_state(root.path(), config, inventory);
    // EXPECT carries on after a mismatch, so one run reports all differing fields; the case name
    // tells which row they belong to.
    EXPECT_EQ(state.state, c.state) << c.name;
    EXPECT_EQ(state.capacity, c.capacity) << c.name;
    EXPECT_EQ(state.topology, c.topology) << c.name;
    EXPECT_EQ(state.reason, c.reason) << c.name;
    EXPECT_EQ(state.ready, c.ready) << c.name;
    EXPECT_EQ(state.suggested, c.suggested ? std::optional<std::string>("quick") : std::nullopt) << c.name;
  }
}

// Combines several rules in one result: both models were measured singly, so capacity is current;
// they were never measured together, so topology and state are missing; "a" is not loaded, so the
// reason is replaced and the suggestion is null.
TEST(CapacityFreshness, DictionaryForm) {
  files::TemporaryDirectory root;
  fs::create_directories(root.path() / ".korvane");
  std::ofstream(root.path() / ".korvane" / "capacity.json") << R"({"measured_models": ["b", "a"]})";
  config::Config config;
  config.fleet.enabled = true;
  config.fleet.models = {row("b"), row("a")};
  FleetInventory inventory;
  // The second "b" has the default figures, 8192 and 4, yet the signature below reads
  // "b:2:4096:-": the first instance sets the figures. "x" is listed as loaded but stays out of
  // the signature because it is not expected.
  inventory.instances = {instance("b-1", "b", 4096, std::nullopt), instance("x-1", "x"), instance("b-2", "b")};
  const Json dict = calibration_state(root.path(), config, inventory).as_dict();
  // The expected text is parsed and dumped again, so its line breaks and spacing do not affect the
  // comparison.
  EXPECT_EQ(dict.dump(), Json::parse(R"({"state": "missing", "reason": "a is)" + std::string(kPending) + R"(",
    "suggested": null, "capacity": "current", "topology": "missing", "measured_model": "a",
    "measured_models": ["a", "b"], "expected_models": ["a", "b"], "loaded_models": ["b", "x"], "ready": false,
    "pending_models": ["a"], "signature": "b:2:4096:-"})").dump());
}

}  // namespace
}  // namespace korvane::fleet
