/*
 * Runs the combination registry against real files, with a temporary directory as root for each
 * scenario. The tests put a capacity.json, a calibration report or a broken registry straight on
 * disk, call the save, capture and delete functions, and read the result back through the returned
 * summary, list_combinations or active_report. Saving makes a combination active, so the order of
 * the saves decides which one the later calls work on.
 */
#include "core/fleet/combinations.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

config::FleetConfig fleet_of(const char* text) { return config::FleetConfig::from_json(json::parse(text)); }

// The entry is named "c", yet the default combination name expected below is "coder", the last
// part of the model key. The two instances and the context length of 8192 are the figures that the
// configuration signatures in the first test must match.
const char* const kCoder = R"({"enabled": true, "models": [{"name": "c", "model": "pub/coder", "tier": "strong",
                               "instances": 2, "context_length": 8192}]})";

// Writes the root's own profile, which save_combination may adopt and capture_active_capacity
// stores. The .korvane directory is not made here, so a fresh root relies on atomic_write to
// create it.
void write_capacity(const fs::path& root, const Json& profile) {
  files::atomic_write(root / ".korvane" / "capacity.json", profile.dump());
}

TEST(Combinations, AdoptsTheRootProfileOnlyForTheFleetItMeasured) {
  struct Case {
    const char* name;
    Json profile;
    bool adopted;
  };
  // A profile without a signature is matched by its models alone, given either as a list or as one
  // model object. With a signature the configuration counts too: "pub/coder:2:8192:-" fits the two
  // instances of kCoder, while "pub/coder:1:8192:-" is refused although the model is the same.
  const Case cases[] = {
      {"same models, no signature", {{"measured_models", {"pub/coder"}}, {"created_at", "2026-01-01"}}, true},
      {"model object", {{"model", {{"key", "pub/coder"}}}}, true},
      {"other models", {{"measured_models", {"pub/coder", "pub/other"}}}, false},
      {"same signature", {{"measured_models", {"pub/coder"}}, {"configuration_signature", "pub/coder:2:8192:-"}}, true},
      {"other signature", {{"measured_models", {"pub/coder"}}, {"configuration_signature", "pub/coder:1:8192:-"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps the combination saved by the case before from being active
    // and handing its measurement on.
    files::TemporaryDirectory dir;
    write_capacity(dir.path(), c.profile);
    const Json saved = save_combination(dir.path(), fleet_of(kCoder), std::nullopt, std::nullopt);
    EXPECT_EQ(saved["name"], "coder");
    EXPECT_EQ(saved["capacity"], c.adopted ? "current" : "missing");
    // An adopted measurement keeps the profile's own date instead of the time of the save.
    if (c.adopted && c.profile.contains("created_at")) {
      EXPECT_EQ(saved["measured_at"], "2026-01-01");
    }
  }
}

TEST(Combinations, CarriesTheMeasurementOnlyWithTheSameFleet) {
  files::TemporaryDirectory dir;
  write_capacity(dir.path(), Json{{"measured_models", {"pub/coder"}}, {"safe_max_concurrency", 3}});
  const Json first = save_combination(dir.path(), fleet_of(kCoder), std::string("first"), std::nullopt);
  ASSERT_EQ(first["capacity"], "current");
  // With the file gone, the active combination is the only place the next save can take a
  // measurement from.
  fs::remove(dir.path() / ".korvane" / "capacity.json");

  // A new combination of the active one's fleet takes its measurement over.
  const Json second = save_combination(dir.path(), fleet_of(kCoder), std::string("second"), std::nullopt);
  EXPECT_EQ(second["capacity"], "current");
  EXPECT_EQ(second["safe_max_concurrency"], 3);
  EXPECT_EQ(second["measured_at"], first["measured_at"]);

  // Changing its fleet drops it.
  const char* const other = R"({"enabled": true, "models": [{"name": "o", "model": "pub/other", "tier": "fast"}]})";
  // Passing the id without a name replaces the fleet and keeps the name "second". There is no
  // capacity.json left to adopt either, so the measurement ends up missing.
  const Json changed = save_combination(dir.path(), fleet_of(other), std::nullopt, second["id"].get<std::string>());
  EXPECT_EQ(changed["name"], "second");
  EXPECT_EQ(changed["capacity"], "missing");
  EXPECT_EQ(changed["measured_at"], nullptr);

  const Json listed = list_combinations(dir.path());
  EXPECT_EQ(listed["active_id"], second["id"]);
  ASSERT_EQ(listed["combinations"].size(), 2u);
  delete_combination(dir.path(), second["id"].get<std::string>());
  // The first combination is still stored, but it does not become active in place of the deleted
  // one.
  EXPECT_EQ(list_combinations(dir.path())["active_id"], nullptr);
  EXPECT_THROW(delete_combination(dir.path(), second["id"].get<std::string>()), UnknownCombination);
}

TEST(Combinations, AnUnreadableRegistryIsMovedAsideNotLost) {
  // Three ways to fail as a registry: an object whose combinations are not an array, text that is
  // not JSON, and JSON whose top level is an array.
  const char* const broken[] = {"{\"combinations\": {\"id\": \"kept\"}}", "not json", "[]"};
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    files::TemporaryDirectory dir;
    files::atomic_write(combinations_path(dir.path()), text);
    // Reading gives an empty list and leaves the broken file where it is; the save below is what
    // moves it.
    EXPECT_EQ(list_combinations(dir.path())["combinations"], Json::array());

    save_combination(dir.path(), fleet_of(kCoder), std::string("fresh"), std::nullopt);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".korvane")) {
      if (entry.path().filename().string().starts_with("model-combinations.unreadable-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(files::read_text(aside.front()), text);
    EXPECT_EQ(list_combinations(dir.path())["combinations"].size(), 1u);

    // A registry that reads is written over in place, with nothing set aside.
    save_combination(dir.path(), fleet_of(kCoder), std::string("second"), std::nullopt);
    std::size_t files_now = 0;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".korvane")) {
      (void)entry;
      ++files_now;
    }
    // The two files are the registry and the one set aside by the first save. A second move would
    // make three.
    EXPECT_EQ(files_now, 2u);
  }
}

TEST(Combinations, CapturesTheMeasurementOfTheActiveCombination) {
  files::TemporaryDirectory dir;
  const Json report{{"profile", {{"recommended_starting_concurrency", 4}}}};
  // Nothing active: nothing changes, and no registry is made.
  capture_active_capacity(dir.path(), report);
  EXPECT_FALSE(fs::exists(combinations_path(dir.path())));
  EXPECT_FALSE(active_report(dir.path()));

  const Json saved = save_combination(dir.path(), fleet_of(kCoder), std::string("c"), std::nullopt);
  const std::string id = saved["id"];
  ASSERT_TRUE(active_report(dir.path()));
  // An active combination without a report gives a value holding a null report, unlike the nullopt
  // returned when nothing is active.
  EXPECT_EQ(active_report(dir.path())->report, nullptr);
  // Without a capacity.json there is nothing to capture.
  capture_active_capacity(dir.path(), report);
  EXPECT_EQ(list_combinations(dir.path())["combinations"][0]["capacity"], "missing");

  // The profile is written after the save, so it can reach the combination only through the
  // capture.
  write_capacity(dir.path(), Json{{"measured_models", {"pub/coder"}}, {"safe_max_concurrency", 6}});
  capture_active_capacity(dir.path(), report);
  const auto active = active_report(dir.path());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->combination_id, id);
  EXPECT_EQ(active->report, report);
  const Json summary_row = list_combinations(dir.path())["combinations"][0];
  EXPECT_EQ(summary_row["capacity"], "current");
  // The 4 comes from the report's profile, as the captured capacity.json has no such figure.
  EXPECT_EQ(summary_row["recommended_starting_concurrency"], 4);
  EXPECT_NE(summary_row["measured_at"], nullptr);

  delete_combination(dir.path(), id);
  EXPECT_FALSE(active_report(dir.path()));
}

TEST(Combinations, AdoptionTakesTheReportThatProducedTheProfile) {
  files::TemporaryDirectory dir;
  const Json profile{{"measured_models", {"pub/coder"}}, {"recommended_starting_concurrency", 2}};
  write_capacity(dir.path(), profile);
  files::atomic_write(dir.path() / ".korvane" / "calibration" / "cal-a" / "aggregate.json",
                      Json{{"profile", profile}, {"calibration_id", "cal-a"}}.dump());
  // The report is adopted along with the capacity because its profile equals the one in
  // capacity.json.
  save_combination(dir.path(), fleet_of(kCoder), std::string("same"), std::nullopt);
  EXPECT_EQ(active_report(dir.path())->report["calibration_id"], "cal-a");

  // A newest report of another profile is not taken.
  files::TemporaryDirectory other;
  write_capacity(other.path(), profile);
  files::atomic_write(other.path() / ".korvane" / "calibration" / "cal-b" / "aggregate.json",
                      Json{{"profile", {{"recommended_starting_concurrency", 3}}}}.dump());
  // Here the report's profile says 3 and capacity.json says 2, so the report is left out while the
  // capacity is still adopted.
  save_combination(other.path(), fleet_of(kCoder), std::string("other"), std::nullopt);
  EXPECT_EQ(active_report(other.path())->report, nullptr);
  EXPECT_EQ(list_combinations(other.path())["combinations"][0]["capacity"], "current");
}

}  // namespace
}  // namespace korvane::fleet
