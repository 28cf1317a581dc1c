#include "core/fleet/combinations.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"

namespace korvane::fleet {
namespace {

namespace fs = std::filesystem;

config::FleetConfig fleet_of(const char* text) { return config::FleetConfig::from_json(json::parse(text)); }

const char* const kCoder = R"({"enabled": true, "models": [{"name": "c", "model": "pub/coder", "tier": "strong",
                               "instances": 2, "context_length": 8192}]})";

void write_capacity(const fs::path& root, const Json& profile) {
  files::atomic_write(root / ".korvane" / "capacity.json", profile.dump());
}

TEST(Combinations, AdoptsTheRootProfileOnlyForTheFleetItMeasured) {
  struct Case {
    const char* name;
    Json profile;
    bool adopted;
  };
  const Case cases[] = {
      {"same models, no signature", {{"measured_models", {"pub/coder"}}, {"created_at", "2026-01-01"}}, true},
      {"model object", {{"model", {{"key", "pub/coder"}}}}, true},
      {"other models", {{"measured_models", {"pub/coder", "pub/other"}}}, false},
      {"same signature", {{"measured_models", {"pub/coder"}}, {"configuration_signature", "pub/coder:2:8192:-"}}, true},
      {"other signature", {{"measured_models", {"pub/coder"}}, {"configuration_signature", "pub/coder:1:8192:-"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TemporaryDirectory dir;
    write_capacity(dir.path(), c.profile);
    const Json saved = save_combination(dir.path(), fleet_of(kCoder), std::nullopt, std::nullopt);
    EXPECT_EQ(saved["name"], "coder");
    EXPECT_EQ(saved["capacity"], c.adopted ? "current" : "missing");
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
  fs::remove(dir.path() / ".korvane" / "capacity.json");

  // A new combination of the active one's fleet takes its measurement over.
  const Json second = save_combination(dir.path(), fleet_of(kCoder), std::string("second"), std::nullopt);
  EXPECT_EQ(second["capacity"], "current");
  EXPECT_EQ(second["safe_max_concurrency"], 3);
  EXPECT_EQ(second["measured_at"], first["measured_at"]);

  // Changing its fleet drops it.
  const char* const other = R"({"enabled": true, "models": [{"name": "o", "model": "pub/other", "tier": "fast"}]})";
  const Json changed = save_combination(dir.path(), fleet_of(other), std::nullopt, second["id"].get<std::string>());
  EXPECT_EQ(changed["name"], "second");
  EXPECT_EQ(changed["capacity"], "missing");
  EXPECT_EQ(changed["measured_at"], nullptr);

  const Json listed = list_combinations(dir.path());
  EXPECT_EQ(listed["active_id"], second["id"]);
  ASSERT_EQ(listed["combinations"].size(), 2u);
  delete_combination(dir.path(), second["id"].get<std::string>());
  EXPECT_EQ(list_combinations(dir.path())["active_id"], nullptr);
  EXPECT_THROW(delete_combination(dir.path(), second["id"].get<std::string>()), UnknownCombination);
}

}  // namespace
}  // namespace korvane::fleet
