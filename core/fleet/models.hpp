#pragma once
// The fleet's records: what is downloaded, which model instances are loaded
// with which tier and roles, the worker router's recorded choice, the fleet
// recommendation and the rows of a topology calibration.
//
// They leave the core as JSON (a run's `fleet_topology`, the fleet status,
// routing-decisions.jsonl, fleet.json), so field names and order are part of
// those formats. `to_json` writes every field in declared order with absent
// values as null. `from_json` checks types, choices and bounds and fails with
// a ValidationError naming the field; undeclared keys are ignored.
//
// A tier is "fast" or "strong"; a role is "planner", "worker" or "reviewer".
// Records are plain values: copy one and assign the fields to replace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace korvane::fleet {

enum class InstanceStatus { requested, loading, ready, busy, idle, unloading, failed };
std::string_view to_string(InstanceStatus status);
std::optional<InstanceStatus> instance_status_from(std::string_view value);

// One model present on disk.
struct DownloadedModel {
  std::string model_key{};  // for a Hugging Face cache entry, the repository id
  std::optional<std::string> display_name{};
  std::optional<std::string> architecture{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> max_context_length{};
  std::optional<std::string> format{};
  std::optional<Json> quantization{};       // an object or a text, as the server describes it
  std::optional<std::string> local_path{};  // a verified folder or file

  static DownloadedModel from_json(const Json& value, const std::string& path = "DownloadedModel");
  Json to_json() const;
  bool operator==(const DownloadedModel&) const = default;
};

// One loaded instance of a model.
struct ModelInstance {
  std::string instance_id{};  // requests are addressed to it
  std::string model_key{};
  std::string capability_tier{};  // "fast" or "strong"
  std::vector<std::string> roles{};
  std::optional<std::int64_t> context_length{};
  std::optional<int> parallel_limit{};
  InstanceStatus status = InstanceStatus::ready;
  std::optional<int> queued_requests{};     // live, from telemetry
  std::optional<bool> generation_status{};  // live, from telemetry
  Json measured_profile = Json::object();   // "median_ttft_seconds" feeds the router's pressure
  int running_workers = 0;
  std::optional<int> admission_target{};  // set by the per-instance controller

  // Tasks that may run on it at once: the admission target when set and not
  // zero, else the parallel limit when set and not zero, else 4; at least 1.
  int effective_limit() const;
  // Ready, idle or busy.
  bool available() const;
  bool has_role(std::string_view role) const;

  static ModelInstance from_json(const Json& value, const std::string& path = "ModelInstance");
  Json to_json() const;
  bool operator==(const ModelInstance&) const = default;
};

// One view of the fleet. Loading and unloading change the inventory they are
// given; the orchestrator's copy is changed in place by telemetry and
// admission control.
struct FleetInventory {
  std::vector<DownloadedModel> downloaded{};
  std::vector<ModelInstance> instances{};  // in discovery order
  std::string discovered_at = utc_now();
  std::vector<std::string> source_notes{};

  // The first instance with that id, or nullptr.
  ModelInstance* instance(std::string_view instance_id);
  const ModelInstance* instance(std::string_view instance_id) const;
  // The first downloaded model with that key, or nullptr.
  const DownloadedModel* downloaded_model(std::string_view model_key) const;

  static FleetInventory from_json(const Json& value, const std::string& path = "FleetInventory");
  Json to_json() const;
  bool operator==(const FleetInventory&) const = default;
};

// The worker router's recorded choice; a line of routing-decisions.jsonl.
struct RoutingDecision {
  std::string timestamp = utc_now();
  std::string task{};
  std::string tier{};
  std::string model{};
  std::string instance{};
  std::string reason{};
  bool fallback = false;  // the requested tier had no room and the other one was used
  double pressure_score = 0.0;
  Json signals = Json::object();  // "running", "parallel_limit", "queued_requests", "generation_status"

  static RoutingDecision from_json(const Json& value, const std::string& path = "RoutingDecision");
  Json to_json() const;
  bool operator==(const RoutingDecision&) const = default;
};

// The verdict on one downloaded model in a fleet recommendation.
struct ModelRecommendationAssessment {
  std::string model_key{};
  bool eligible = false;
  std::optional<std::string> selected_as{};  // a tier
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> max_context_length{};
  std::optional<std::int64_t> estimated_memory_bytes{};
  std::string reason{};

  static ModelRecommendationAssessment from_json(const Json& value,
                                                 const std::string& path = "ModelRecommendationAssessment");
  Json to_json() const;
  bool operator==(const ModelRecommendationAssessment&) const = default;
};

// One model of a recommended fleet.
struct RecommendedFleetModel {
  std::string name{};
  std::string model{};
  std::string tier{};
  std::vector<std::string> roles{};
  int instances = 1;
  std::int64_t context_length = 0;
  std::optional<int> parallel_limit{};
  std::string explanation{};

  static RecommendedFleetModel from_json(const Json& value, const std::string& path = "RecommendedFleetModel");
  Json to_json() const;
  bool operator==(const RecommendedFleetModel&) const = default;
};

struct FleetRecommendation {
  std::string status{};  // "recommended", "insufficient_data", "no_safe_fit"
  std::int64_t requested_context_length = 0;
  std::optional<std::int64_t> available_memory_bytes{};
  std::optional<std::int64_t> memory_budget_bytes{};
  int max_loaded_instances = 0;
  std::vector<RecommendedFleetModel> models{};
  std::vector<ModelRecommendationAssessment> assessments{};
  std::vector<std::string> explanation{};

  static FleetRecommendation from_json(const Json& value, const std::string& path = "FleetRecommendation");
  Json to_json() const;
  bool operator==(const FleetRecommendation&) const = default;
};

// One row of a topology: `count` instances of a model, each serving
// `workers_per_instance` coding workers.
struct TopologyInstance {
  std::string model{};
  std::string tier{};
  int count = 1;                 // at least 1
  int workers_per_instance = 1;  // at least 1

  static TopologyInstance from_json(const Json& value, const std::string& path = "TopologyInstance");
  Json to_json() const;
  bool operator==(const TopologyInstance&) const = default;
};

struct TopologyCandidate {
  std::string id{};  // such as "strong-1"
  std::vector<TopologyInstance> instances{};
  int total_instances = 1;  // at least 1
  int total_workers = 1;    // at least 1
  bool feasible = true;
  std::string feasibility_reason = "within configured bounds";

  static TopologyCandidate from_json(const Json& value, const std::string& path = "TopologyCandidate");
  Json to_json() const;
  bool operator==(const TopologyCandidate&) const = default;
};

struct TopologyResult {
  TopologyCandidate candidate{};
  std::optional<double> pass_rate{};
  std::optional<double> median_completion_seconds{};
  std::optional<double> direct_wall_seconds{};
  std::optional<double> median_ttft_seconds{};
  std::optional<double> generation_tokens_per_second{};
  std::optional<double> resource_pressure{};
  int repetitions = 0;
  int successful_repetitions = 0;
  std::optional<double> measurement_success_rate{};  // between 0 and 1

  static TopologyResult from_json(const Json& value, const std::string& path = "TopologyResult");
  Json to_json() const;
  bool operator==(const TopologyResult&) const = default;
};

}  // namespace korvane::fleet
