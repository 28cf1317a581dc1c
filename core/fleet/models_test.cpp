// Fleet records: derived values, JSON shape and read-back validation.
#include "core/fleet/models.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace korvane::fleet {
namespace {

using ::testing::HasSubstr;

// Keeps the order in which the JSON iterates, so comparing the result with a vector checks the
// field order as well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// `base` with one member replaced.
Json with(Json base, const char* key, Json value) {
  // The base is taken by value, so the caller's document stays as it was. A key that is not there
  // yet is added, which the tests use to set fields the base row leaves out.
  base[key] = std::move(value);
  return base;
}

// Returns the message of a ValidationError, or an empty text when nothing was thrown. The empty
// text contains no field name, so a missing error fails the HasSubstr check. Any other exception
// type passes through and fails the test.
std::string validation_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValidationError& error) {
    return error.what();
  }
  return "";
}

TEST(FleetRecords, EffectiveLimitPrefersTargetThenParallelThenFour) {
  struct Case {
    std::optional<int> target, parallel;
    int expected;
  };
  // The order is target, parallel, expected. {0, 8, 8} shows a zero target giving way to the
  // parallel limit, and {-3, nullopt, 1} shows a negative target being used and then raised to 1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4}, {0, std::nullopt, 4},  {2, 8, 2}, {0, 8, 8}, {std::nullopt, 0, 4},
      {-3, std::nullopt, 1},           {std::nullopt, -1, 1},
  };
  for (const auto& c : cases) {
    ModelInstance instance{.instance_id = "a", .model_key = "m", .capability_tier = "fast"};
    instance.admission_target = c.target;
    instance.parallel_limit = c.parallel;
    // The -99 only marks an absent value in the failure text; no case uses it as a real limit.
    EXPECT_EQ(instance.effective_limit(), c.expected)
        << "target " << c.target.value_or(-99) << " parallel " << c.parallel.value_or(-99);
  }
}

TEST(FleetRecords, OnlyReadyIdleAndBusyInstancesAreAvailable) {
  // Walks the enum by number up to failed, so failed must stay the last status or the ones after
  // it go untested.
  for (int i = 0; i <= static_cast<int>(InstanceStatus::failed); ++i) {
    const auto status = static_cast<InstanceStatus>(i);
    ModelInstance instance{.instance_id = "a", .model_key = "m", .capability_tier = "fast", .status = status};
    const bool expected =
        status == InstanceStatus::ready || status == InstanceStatus::idle || status == InstanceStatus::busy;
    EXPECT_EQ(instance.available(), expected) << to_string(status);
    // Both directions share one name table, so this catches a status without a name or two
    // statuses with the same one.
    EXPECT_EQ(instance_status_from(to_string(status)), status);
  }
}

TEST(FleetRecords, InventoryJsonKeepsFieldOrderAndNulls) {
  FleetInventory inventory;
  // Only a few fields are set, so the output has to show the unset ones as keys with null.
  inventory.downloaded.push_back(DownloadedModel{.model_key = "org/model", .quantization = Json("Q4_K_M")});
  ModelInstance instance{
      .instance_id = "i-1", .model_key = "org/model", .capability_tier = "strong", .roles = {"planner", "worker"}};
  instance.measured_profile = Json{{"median_ttft_seconds", 0.5}};
  inventory.instances.push_back(instance);
  inventory.source_notes = {"native REST"};

  const Json out = inventory.to_json();
  // The order is part of the stored format, so moving a line in a field lambda fails here even
  // when the values still round-trip.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"downloaded", "instances", "discovered_at", "source_notes"}));
  EXPECT_EQ(keys_of(out["instances"][0]),
            (std::vector<std::string>{"instance_id", "model_key", "capability_tier", "roles", "context_length",
                                      "parallel_limit", "status", "queued_requests", "generation_status",
                                      "measured_profile", "running_workers", "admission_target"}));
  EXPECT_EQ(keys_of(out["downloaded"][0]),
            (std::vector<std::string>{"model_key", "display_name", "architecture", "size_bytes", "max_context_length",
                                      "format", "quantization", "local_path"}));
  EXPECT_TRUE(out["instances"][0]["admission_target"].is_null());
  EXPECT_EQ(out["instances"][0]["status"], "ready");
  EXPECT_EQ(out["downloaded"][0]["quantization"], "Q4_K_M");
  // Compares every field, including discovered_at. If that one were lost, the read-back would take
  // the current time instead of the original.
  EXPECT_EQ(FleetInventory::from_json(out), inventory);
}

TEST(FleetRecords, StoredInventoryDropsUndeclaredKeysAndRefusesBadValues) {
  // Leaves out source_notes and most instance fields to show that they are optional, and adds
  // "colour" as an undeclared key.
  const Json stored = {
      {"downloaded", Json::array()},
      {"instances", {{{"instance_id", "i-1"}, {"model_key", "m"}, {"capability_tier", "fast"}, {"colour", "blue"}}}},
      {"discovered_at", "2026-03-01T08:00:00+00:00"},
  };
  const auto inventory = FleetInventory::from_json(stored);
  // An ASSERT, because the lines below index the first instance.
  ASSERT_EQ(inventory.instances.size(), 1u);
  EXPECT_FALSE(inventory.instances[0].to_json().contains("colour"));
  EXPECT_EQ(inventory.instances[0].status, InstanceStatus::ready);
  // Compares addresses: the lookup must return the element itself and not a copy, since callers
  // change instances through it.
  EXPECT_EQ(inventory.instance("i-1"), &inventory.instances[0]);
  EXPECT_EQ(inventory.instance("i-2"), nullptr);

  struct Bad {
    Json instance;
    const char* problem;
  };
  const Json base = stored["instances"][0];
  // Each case breaks one rule in an otherwise valid instance: an unknown tier, a bad second role,
  // an unknown status, a fraction for a whole number, and an array where an object is needed. The
  // expected text is the full path, down to the index of the bad role.
  const Bad bad[] = {
      {with(base, "capability_tier", "medium"), "instances[0].capability_tier"},
      {with(base, "roles", Json::array({"worker", "judge"})), "instances[0].roles[1]"},
      {with(base, "status", "sleeping"), "instances[0].status"},
      {with(base, "parallel_limit", 2.5), "instances[0].parallel_limit"},
      {with(base, "measured_profile", Json::array()), "instances[0].measured_profile"},
  };
  for (const auto& b : bad) {
    // A fresh copy for each case, so one bad value cannot hide the next.
    Json document = stored;
    document["instances"][0] = b.instance;
    EXPECT_THAT(validation_error([&] { FleetInventory::from_json(document); }), HasSubstr(b.problem))
        << b.instance.dump();
  }
  // 4 is neither an object nor a text.
  EXPECT_THAT(validation_error([] {
                DownloadedModel::from_json(Json{{"model_key", "m"}, {"quantization", 4}});
              }),
              HasSubstr("quantization"));
}

TEST(FleetRecords, TopologyBoundsAreChecked) {
  // Has no workers_per_instance, so the next line sees the default of 1.
  const Json row = {{"model", "m"}, {"tier", "strong"}, {"count", 1}};
  EXPECT_EQ(TopologyInstance::from_json(row).workers_per_instance, 1);
  EXPECT_THAT(validation_error([&] { TopologyInstance::from_json(with(row, "count", 0)); }), HasSubstr("count"));
  EXPECT_THAT(validation_error([&] { TopologyInstance::from_json(with(row, "workers_per_instance", 0)); }),
              HasSubstr("workers_per_instance"));

  TopologyCandidate candidate{.id = "strong-1", .instances = {TopologyInstance::from_json(row)}};
  // 1.5 lies above the upper bound of 1, while the nested candidate is valid, so the error can
  // only come from the rate.
  const Json result = {{"candidate", candidate.to_json()}, {"measurement_success_rate", 1.5}};
  EXPECT_THAT(validation_error([&] { TopologyResult::from_json(result); }), HasSubstr("measurement_success_rate"));
  // 1.0 is the upper bound itself and must be accepted.
  const auto read = TopologyResult::from_json(with(result, "measurement_success_rate", 1.0));
  EXPECT_EQ(read.candidate, candidate);
  EXPECT_EQ(read.candidate.feasibility_reason, "within configured bounds");

  // A copy with some fields replaced, as the calibration marks a candidate.
  TopologyCandidate infeasible = candidate;
  infeasible.feasible = false;
  infeasible.feasibility_reason = "exceeds max_loaded_instances";
  // The changed fields must survive the trip, and the original must be untouched by the edit to
  // its copy.
  EXPECT_EQ(TopologyCandidate::from_json(infeasible.to_json()), infeasible);
  EXPECT_NE(infeasible, candidate);
}

TEST(FleetRecords, RoutingDecisionAndRecommendationRoundTrip) {
  RoutingDecision decision{
      .task = "t1", .tier = "fast", .model = "m", .instance = "i", .reason = "r", .pressure_score = 0.25};
  decision.signals = Json{{"running", 1}};
  EXPECT_EQ(RoutingDecision::from_json(decision.to_json()), decision);
  // Starts from the valid written form, so the tier is the only thing wrong.
  EXPECT_THAT(validation_error([&] { RoutingDecision::from_json(with(decision.to_json(), "tier", "x")); }),
              HasSubstr("tier"));

  FleetRecommendation recommendation{
      .status = "insufficient_data", .requested_context_length = 65536, .max_loaded_instances = 3};
  // The assessment has no selected_as, so the round trip below also covers a null tier.
  recommendation.assessments.push_back({.model_key = "m", .reason = "Not auto-selected: model size."});
  const Json out = recommendation.to_json();
  // Asking contains first tells a key written as null from a key that was never written.
  EXPECT_TRUE(out.contains("available_memory_bytes") && out["available_memory_bytes"].is_null());
  EXPECT_EQ(FleetRecommendation::from_json(out), recommendation);
  // The two memory figures are required even though they may be null.
  Json missing = out;
  missing.erase("memory_budget_bytes");
  // Erasing the key must fail although the same key holding null was accepted just above.
  EXPECT_THAT(validation_error([&] { FleetRecommendation::from_json(missing); }), HasSubstr("memory_budget_bytes"));
}

}  // namespace
}  // namespace korvane::fleet
