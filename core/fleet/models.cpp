/*
 * Converts the fleet's records to and from JSON and answers small questions about an instance or
 * an inventory. Each record has one generic lambda that names its fields, and the record's
 * from_json and to_json both hand that lambda to the record layer, so reading and writing cannot
 * drift apart in names or order. Field rules such as one_of or at_least sit in the same lambda,
 * beside the field they guard. A status travels as its name through a single table indexed by the
 * enum. The lookups return pointers into the inventory's own vectors.
 */
#include "core/fleet/models.hpp"

#include <algorithm>
#include <array>

#include "core/records/terms.hpp"
#include "core/support/record.hpp"

namespace korvane::fleet {
namespace {

using record::UnknownKeys;

// Indexed by the numeric value of InstanceStatus, so the order must match the enum: "ready" is at
// index 2 because InstanceStatus::ready is 2. A new status needs its name at the same position
// here and the array size raised.
constexpr std::array<std::string_view, 7> kStatusNames = {"requested", "loading",   "ready", "busy",
                                                          "idle",      "unloading", "failed"};
constexpr auto& kTiers = records::kTierNames;
constexpr auto& kRoles = records::kRoleNames;
// The list's backing array lives as long as this namespace-scope variable, so the names stay valid
// for the whole run.
const std::initializer_list<std::string_view> kRecommendationStatus = {"recommended", "insufficient_data",
                                                                       "no_safe_fit"};

// Builds the list for the error text from the same table the parser searches, so a new name shows
// up in the message by itself. The first name gets no comma because the list is still empty:
// "requested", "loading" and so on.
std::string status_choices() {
  std::string list;
  for (auto name : kStatusNames) list += (list.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  return list;
}

// An instance's status, read and written as its name.
struct InstanceStatusField {
  InstanceStatus read(const Json& value, const std::string& path) const {
    // The conversion to text comes first and carries the path, so a value of the wrong type is
    // reported against the field and never reaches the name lookup.
    const auto parsed = instance_status_from(record::convert<std::string>(value, path));
    if (!parsed) record::fail(path, "must be one of " + status_choices());
    return *parsed;
  }
  Json write(InstanceStatus status) const { return std::string(to_string(status)); }
};

// A model's quantization as the server describes it: an object or a text.
struct QuantizationField {
  void check(const Json& value, const std::string& path) const {
    // Only the outer kind is checked; what an object holds is left to the server. A number such as
    // 4 is refused.
    if (!value.is_object() && !value.is_string()) record::fail(path, "must be an object or text");
  }
};

// The fields of each record in their written order.
const auto downloaded_model_fields = [](auto& io, auto& m) {
  // A required key must be present when read. A field passed to io directly may be left out and
  // then keeps the default from the struct. The record parameter is auto& because the same lambda
  // fills a mutable record on reading and visits a const one on writing.
  io.required("model_key", m.model_key);
  io("display_name", m.display_name);
  io("architecture", m.architecture);
  io("size_bytes", m.size_bytes);
  io("max_context_length", m.max_context_length);
  io("format", m.format);
  io("quantization", m.quantization, QuantizationField{});
  io("local_path", m.local_path);
};

const auto model_instance_fields = [](auto& io, auto& m) {
  io.required("instance_id", m.instance_id);
  io.required("model_key", m.model_key);
  io.required("capability_tier", m.capability_tier, record::one_of(kTiers));
  // On a list, one_of tests each element and the error names the position: ["worker", "judge"]
  // fails at roles[1].
  io("roles", m.roles, record::one_of(kRoles));
  io("context_length", m.context_length);
  io("parallel_limit", m.parallel_limit);
  // The enum has no JSON form of its own, so this field goes through InstanceStatusField. A
  // missing status reads as ready, the struct's default.
  io("status", m.status, InstanceStatusField{});
  io("queued_requests", m.queued_requests);
  io("generation_status", m.generation_status);
  // Must be an object; an empty array is refused even though it holds nothing.
  io("measured_profile", m.measured_profile, record::json_object);
  io("running_workers", m.running_workers);
  io("admission_target", m.admission_target);
};

const auto fleet_inventory_fields = [](auto& io, auto& inv) {
  io("downloaded", inv.downloaded);
  io("instances", inv.instances);
  // Left out of a stored inventory, this takes the struct's default, which is the current time and
  // not the time of the original discovery.
  io("discovered_at", inv.discovered_at);
  io("source_notes", inv.source_notes);
};

const auto routing_decision_fields = [](auto& io, auto& d) {
  io("timestamp", d.timestamp);
  io.required("task", d.task);
  io.required("tier", d.tier, record::one_of(kTiers));
  io.required("model", d.model);
  io.required("instance", d.instance);
  io.required("reason", d.reason);
  io("fallback", d.fallback);
  // Required although the struct has a default of 0.0, so a stored line without a score is an
  // error and is not read as zero pressure.
  io.required("pressure_score", d.pressure_score);
  io("signals", d.signals, record::json_object);
};

const auto assessment_fields = [](auto& io, auto& a) {
  io.required("model_key", a.model_key);
  io("eligible", a.eligible);
  // Empty for a model that was not picked. It is then written as null, and null has to pass the
  // tier check when read back.
  io("selected_as", a.selected_as, record::one_of(kTiers));
  io("size_bytes", a.size_bytes);
  io("max_context_length", a.max_context_length);
  io("estimated_memory_bytes", a.estimated_memory_bytes);
  io.required("reason", a.reason);
};

const auto recommended_model_fields = [](auto& io, auto& m) {
  io.required("name", m.name);
  io.required("model", m.model);
  io.required("tier", m.tier, record::one_of(kTiers));
  // Required here, while a ModelInstance may leave its roles out.
  io.required("roles", m.roles, record::one_of(kRoles));
  io("instances", m.instances);
  io.required("context_length", m.context_length);
  io("parallel_limit", m.parallel_limit);
  io.required("explanation", m.explanation);
};

const auto recommendation_fields = [](auto& io, auto& f) {
  io.required("status", f.status, record::one_of(kRecommendationStatus));
  io.required("requested_context_length", f.requested_context_length);
  // Required and optional at once: the key must be there, but its value may be null, which says
  // the amount was unknown. This tells an unknown figure from a truncated record.
  io.required("available_memory_bytes", f.available_memory_bytes);
  io.required("memory_budget_bytes", f.memory_budget_bytes);
  io.required("max_loaded_instances", f.max_loaded_instances);
  io("models", f.models);
  io("assessments", f.assessments);
  io("explanation", f.explanation);
};

const auto topology_instance_fields = [](auto& io, auto& t) {
  io.required("model", t.model);
  io.required("tier", t.tier, record::one_of(kTiers));
  // A count of 0 is refused; a topology expresses an unused model by having no row for it.
  io.required("count", t.count, record::at_least(1));
  io("workers_per_instance", t.workers_per_instance, record::at_least(1));
};

const auto topology_candidate_fields = [](auto& io, auto& c) {
  io.required("id", c.id);
  io.required("instances", c.instances);
  // Each total is tested by itself for being at least 1. Whoever builds the candidate keeps it in
  // step with the rows.
  io.required("total_instances", c.total_instances, record::at_least(1));
  io.required("total_workers", c.total_workers, record::at_least(1));
  io("feasible", c.feasible);
  io("feasibility_reason", c.feasibility_reason);
};

const auto topology_result_fields = [](auto& io, auto& t) {
  io.required("candidate", t.candidate);
  io("pass_rate", t.pass_rate);
  io("median_completion_seconds", t.median_completion_seconds);
  io("direct_wall_seconds", t.direct_wall_seconds);
  io("median_ttft_seconds", t.median_ttft_seconds);
  io("generation_tokens_per_second", t.generation_tokens_per_second);
  io("resource_pressure", t.resource_pressure);
  io("repetitions", t.repetitions);
  io("successful_repetitions", t.successful_repetitions);
  // Both ends are allowed: 1.0 passes and 1.5 fails. When the value is absent, the rate was not
  // measured, which differs from 0.
  io("measurement_success_rate", t.measurement_success_rate, record::between(0.0, 1.0));
};

}  // namespace

// The view points at a string literal, so it may outlive the status it came from. A number outside
// the enum makes at() throw std::out_of_range instead of reading past the table.
std::string_view to_string(InstanceStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

// The inverse of to_string. The match is exact, including case, and the index becomes the enum
// value, which works because the enum starts at 0 and has no gaps.
std::optional<InstanceStatus> instance_status_from(std::string_view value) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == value) return static_cast<InstanceStatus>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- DownloadedModel

DownloadedModel DownloadedModel::from_json(const Json& value, const std::string& path) {
  return record::read<DownloadedModel>(value, path, UnknownKeys::ignore, downloaded_model_fields);
}

Json DownloadedModel::to_json() const { return record::write(*this, downloaded_model_fields); }

// ---------------------------------------------------------------- ModelInstance

int ModelInstance::effective_limit() const {
  int limit = 4;
  // Zero means "not set" at both steps, so a target of 0 with a parallel limit of 8 gives 8. A
  // negative value does count as set and wins: a target of -3 with a parallel limit of 8 is raised
  // to 1 by the max below.
  if (admission_target && *admission_target != 0) {
    limit = *admission_target;
  } else if (parallel_limit && *parallel_limit != 0) {
    limit = *parallel_limit;
  }
  return std::max(1, limit);
}

bool ModelInstance::available() const {
  // Looks at the status alone. A busy instance counts, so true does not promise a free slot; that
  // takes comparing the load with effective_limit().
  return status == InstanceStatus::ready || status == InstanceStatus::idle || status == InstanceStatus::busy;
}

bool ModelInstance::has_role(std::string_view role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

ModelInstance ModelInstance::from_json(const Json& value, const std::string& path) {
  return record::read<ModelInstance>(value, path, UnknownKeys::ignore, model_instance_fields);
}

Json ModelInstance::to_json() const { return record::write(*this, model_instance_fields); }

// ---------------------------------------------------------------- FleetInventory

ModelInstance* FleetInventory::instance(std::string_view instance_id) {
  for (auto& item : instances) {
    // The pointer leads into the vector, so adding or removing instances may leave it dangling.
    // With duplicate ids the earliest one wins.
    if (item.instance_id == instance_id) return &item;
  }
  return nullptr;
}

const ModelInstance* FleetInventory::instance(std::string_view instance_id) const {
  // The cast is legal because the non-const overload only searches; it must stay free of writes,
  // or a const inventory could be changed through here. The result becomes a pointer to const
  // again on return.
  return const_cast<FleetInventory*>(this)->instance(instance_id);
}

const DownloadedModel* FleetInventory::downloaded_model(std::string_view model_key) const {
  for (const auto& item : downloaded) {
    // Exact key match; the pointer is valid only while the downloaded list is left unchanged.
    if (item.model_key == model_key) return &item;
  }
  return nullptr;
}

FleetInventory FleetInventory::from_json(const Json& value, const std::string& path) {
  return record::read<FleetInventory>(value, path, UnknownKeys::ignore, fleet_inventory_fields);
}

Json FleetInventory::to_json() const { return record::write(*this, fleet_inventory_fields); }

// ---------------------------------------------------------------- RoutingDecision

RoutingDecision RoutingDecision::from_json(const Json& value, const std::string& path) {
  return record::read<RoutingDecision>(value, path, UnknownKeys::ignore, routing_decision_fields);
}

Json RoutingDecision::to_json() const { return record::write(*this, routing_decision_fields); }

// ---------------------------------------------------------------- recommendation records

ModelRecommendationAssessment ModelRecommendationAssessment::from_json(const Json& value, const std::string& path) {
  return record::read<ModelRecommendationAssessment>(value, path, UnknownKeys::ignore, assessment_fields);
}

Json ModelRecommendationAssessment::to_json() const { return record::write(*this, assessment_fields); }

RecommendedFleetModel RecommendedFleetModel::from_json(const Json& value, const std::string& path) {
  return record::read<RecommendedFleetModel>(value, path, UnknownKeys::ignore, recommended_model_fields);
}

Json RecommendedFleetModel::to_json() const { return record::write(*this, recommended_model_fields); }

FleetRecommendation FleetRecommendation::from_json(const Json& value, const std::string& path) {
  return record::read<FleetRecommendation>(value, path, UnknownKeys::ignore, recommendation_fields);
}

Json FleetRecommendation::to_json() const { return record::write(*this, recommendation_fields); }

// ---------------------------------------------------------------- topology records

TopologyInstance TopologyInstance::from_json(const Json& value, const std::string& path) {
  return record::read<TopologyInstance>(value, path, UnknownKeys::ignore, topology_instance_fields);
}

Json TopologyInstance::to_json() const { return record::write(*this, topology_instance_fields); }

TopologyCandidate TopologyCandidate::from_json(const Json& value, const std::string& path) {
  return record::read<TopologyCandidate>(value, path, UnknownKeys::ignore, topology_candidate_fields);
}

Json TopologyCandidate::to_json() const { return record::write(*this, topology_candidate_fields); }

TopologyResult TopologyResult::from_json(const Json& value, const std::string& path) {
  return record::read<TopologyResult>(value, path, UnknownKeys::ignore, topology_result_fields);
}

Json TopologyResult::to_json() const { return record::write(*this, topology_result_fields); }

}  // namespace korvane::fleet
