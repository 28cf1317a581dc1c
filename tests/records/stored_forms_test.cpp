// Every record that is read and written keeps its stored and sent form to
// the byte: a fixture the core wrote reads back as its record and is written
// again as it stands, field names, order, nulls and numbers included.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"
#include "core/inference/models.hpp"
#include "core/records/records.hpp"
#include "core/runtime/state.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = KORVANE_RECORD_FIXTURES;

// A JSON value read as its record and written again.
using Again = std::function<Json(const Json&)>;

template <class Record>
Again again() {
  return [](const Json& value) { return Record::from_json(value).to_json(); };
}

Json fleet_records_again(const Json& value) {
  Json topology = Json::array();
  for (const Json& row : value.at("topology")) topology.push_back(fleet::TopologyResult::from_json(row).to_json());
  return Json{{"inventory", fleet::FleetInventory::from_json(value.at("inventory")).to_json()},
              {"recommendation", fleet::FleetRecommendation::from_json(value.at("recommendation")).to_json()},
              {"topology", std::move(topology)}};
}

TEST(StoredForms, FixturesReadBackAndAreWrittenAgainUnchanged) {
  enum class Form { document, journal };  // a two-space indented document; journal lines
  const struct {
    const char* file;
    Form form;
    Again again;
  } fixtures[] = {
      {"plan.json", Form::document, again<records::Plan>()},
      {"state.json", Form::document, again<records::RunState>()},
      {"telemetry.jsonl", Form::journal, again<records::TelemetrySample>()},
      {"controller-decisions.jsonl", Form::journal, again<records::ControllerDecision>()},
      {"routing-decisions.jsonl", Form::journal, again<fleet::RoutingDecision>()},
      {"review-response.json", Form::document, again<inference::ChatResponse>()},
      {"models.json", Form::document, again<inference::ModelsResponse>()},
      {"fleet-records.json", Form::document, fleet_records_again},
      {"config.json", Form::document, again<config::Config>()},
  };
  for (const auto& c : fixtures) {
    const std::string stored = files::read_text(kFixtures / c.file);
    if (c.form == Form::document) {
      EXPECT_EQ(json::document(c.again(json::parse(stored)), /*ascii=*/false), stored) << c.file;
      continue;
    }
    for (const std::string& line : text::split(stored, '\n')) {
      if (line.empty()) continue;
      EXPECT_EQ(json::journal_line(c.again(json::parse(line))), line) << c.file;
    }
  }
}

// The run folder's writer assembles state.json from the head and each
// task's own text: it must come to the same bytes.
TEST(StoredForms, TheStateStoreWritesALoadedStateAsItWasStored) {
  files::TemporaryDirectory folder;
  const std::string stored = files::read_text(kFixtures / "state.json");
  files::write_text(folder.path() / "state.json", stored);
  const runtime::StateStore store(folder.path());
  records::RunState state = store.load();
  const std::string before = "\"updated_at\": \"" + state.updated_at + "\"";
  store.save(state);
  std::string expected = stored;
  expected.replace(expected.find(before), before.size(), "\"updated_at\": \"" + state.updated_at + "\"");
  EXPECT_EQ(files::read_text(store.path()), expected);
}

}  // namespace
}  // namespace korvane
