#include "core/fleet/models.hpp"

#include <algorithm>
#include <array>

#include "core/records/fields.hpp"
#include "core/support/record.hpp"

namespace korvane::fleet {
namespace {

using record::Reader;
using record::UnknownKeys;
namespace fields = records::fields;

constexpr std::array<std::string_view, 7> kStatusNames = {"requested", "loading",   "ready", "busy",
                                                          "idle",      "unloading", "failed"};
const std::initializer_list<std::string_view> kTiers = {"fast", "strong"};
const std::initializer_list<std::string_view> kRoles = {"planner", "worker", "reviewer"};

std::string status_choices() {
  std::string list;
  for (auto name : kStatusNames) list += (list.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  return list;
}

std::string read_tier(Reader& r, std::string_view key) { return fields::choice(r, key, kTiers); }

std::optional<std::string> optional_tier(Reader& r, std::string_view key) {
  auto value = r.optional<std::optional<std::string>>(key, std::nullopt);
  if (value) record::check_choice(*value, kTiers, r.path_of(key));
  return value;
}

std::vector<std::string> read_roles(Reader& r, std::string_view key) {
  auto list = r.optional<std::vector<std::string>>(key, {});
  for (std::size_t i = 0; i < list.size(); ++i) {
    record::check_choice(list[i], kRoles, r.path_of(key) + "[" + std::to_string(i) + "]");
  }
  return list;
}

template <class N>
N at_least(Reader& r, std::string_view key, N fallback, N minimum, bool required = false) {
  const N value = required ? r.required<N>(key) : r.optional<N>(key, fallback);
  record::check_range<N>(value, minimum, std::nullopt, r.path_of(key));
  return value;
}

template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

std::string_view to_string(InstanceStatus status) { return kStatusNames.at(static_cast<std::size_t>(status)); }

std::optional<InstanceStatus> instance_status_from(std::string_view value) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == value) return static_cast<InstanceStatus>(i);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- DownloadedModel

DownloadedModel DownloadedModel::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  DownloadedModel m;
  m.model_key = r.required<std::string>("model_key");
  m.display_name = r.optional<std::optional<std::string>>("display_name", std::nullopt);
  m.architecture = r.optional<std::optional<std::string>>("architecture", std::nullopt);
  m.size_bytes = r.optional<std::optional<std::int64_t>>("size_bytes", std::nullopt);
  m.max_context_length = r.optional<std::optional<std::int64_t>>("max_context_length", std::nullopt);
  m.format = r.optional<std::optional<std::string>>("format", std::nullopt);
  if (const Json* q = r.raw("quantization"); q && !q->is_null()) {
    if (!q->is_object() && !q->is_string()) record::fail(r.path_of("quantization"), "must be an object or text");
    m.quantization = *q;
  }
  m.local_path = r.optional<std::optional<std::string>>("local_path", std::nullopt);
  r.finish();
  return m;
}

Json DownloadedModel::to_json() const {
  Json out = {{"model_key", model_key}};
  record::put(out, "display_name", display_name);
  record::put(out, "architecture", architecture);
  record::put(out, "size_bytes", size_bytes);
  record::put(out, "max_context_length", max_context_length);
  record::put(out, "format", format);
  record::put(out, "quantization", quantization);
  record::put(out, "local_path", local_path);
  return out;
}

// ---------------------------------------------------------------- ModelInstance

int ModelInstance::effective_limit() const {
  int limit = 4;
  if (admission_target && *admission_target != 0) {
    limit = *admission_target;
  } else if (parallel_limit && *parallel_limit != 0) {
    limit = *parallel_limit;
  }
  return std::max(1, limit);
}

bool ModelInstance::available() const {
  return status == InstanceStatus::ready || status == InstanceStatus::idle || status == InstanceStatus::busy;
}

bool ModelInstance::has_role(std::string_view role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

ModelInstance ModelInstance::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  ModelInstance m;
  m.instance_id = r.required<std::string>("instance_id");
  m.model_key = r.required<std::string>("model_key");
  m.capability_tier = read_tier(r, "capability_tier");
  m.roles = read_roles(r, "roles");
  m.context_length = r.optional<std::optional<std::int64_t>>("context_length", std::nullopt);
  m.parallel_limit = r.optional<std::optional<int>>("parallel_limit", std::nullopt);
  if (const Json* s = r.raw("status")) {
    const auto text = record::convert<std::string>(*s, r.path_of("status"));
    const auto parsed = instance_status_from(text);
    if (!parsed) record::fail(r.path_of("status"), "must be one of " + status_choices());
    m.status = *parsed;
  }
  m.queued_requests = r.optional<std::optional<int>>("queued_requests", std::nullopt);
  m.generation_status = r.optional<std::optional<bool>>("generation_status", std::nullopt);
  m.measured_profile = fields::object(r, "measured_profile", Json::object());
  m.running_workers = r.optional<int>("running_workers", 0);
  m.admission_target = r.optional<std::optional<int>>("admission_target", std::nullopt);
  r.finish();
  return m;
}

Json ModelInstance::to_json() const {
  Json out = {
      {"instance_id", instance_id}, {"model_key", model_key}, {"capability_tier", capability_tier}, {"roles", roles}};
  record::put(out, "context_length", context_length);
  record::put(out, "parallel_limit", parallel_limit);
  out["status"] = std::string(to_string(status));
  record::put(out, "queued_requests", queued_requests);
  record::put(out, "generation_status", generation_status);
  out["measured_profile"] = measured_profile;
  out["running_workers"] = running_workers;
  record::put(out, "admission_target", admission_target);
  return out;
}

// ---------------------------------------------------------------- FleetInventory

ModelInstance* FleetInventory::instance(std::string_view instance_id) {
  for (auto& item : instances) {
    if (item.instance_id == instance_id) return &item;
  }
  return nullptr;
}

const ModelInstance* FleetInventory::instance(std::string_view instance_id) const {
  return const_cast<FleetInventory*>(this)->instance(instance_id);
}

const DownloadedModel* FleetInventory::downloaded_model(std::string_view model_key) const {
  for (const auto& item : downloaded) {
    if (item.model_key == model_key) return &item;
  }
  return nullptr;
}

FleetInventory FleetInventory::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  FleetInventory inv;
  inv.downloaded = r.optional<std::vector<DownloadedModel>>("downloaded", {});
  inv.instances = r.optional<std::vector<ModelInstance>>("instances", {});
  inv.discovered_at = r.optional<std::string>("discovered_at", inv.discovered_at);
  inv.source_notes = r.optional<std::vector<std::string>>("source_notes", {});
  r.finish();
  return inv;
}

Json FleetInventory::to_json() const {
  return Json{{"downloaded", list_json(downloaded)},
              {"instances", list_json(instances)},
              {"discovered_at", discovered_at},
              {"source_notes", source_notes}};
}

// ---------------------------------------------------------------- RoutingDecision

RoutingDecision RoutingDecision::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  RoutingDecision d;
  d.timestamp = r.optional<std::string>("timestamp", d.timestamp);
  d.task = r.required<std::string>("task");
  d.tier = read_tier(r, "tier");
  d.model = r.required<std::string>("model");
  d.instance = r.required<std::string>("instance");
  d.reason = r.required<std::string>("reason");
  d.fallback = r.optional<bool>("fallback", false);
  d.pressure_score = r.required<double>("pressure_score");
  d.signals = fields::object(r, "signals", Json::object());
  r.finish();
  return d;
}

Json RoutingDecision::to_json() const {
  return Json{{"timestamp", timestamp}, {"task", task},     {"tier", tier},         {"model", model},
              {"instance", instance},   {"reason", reason}, {"fallback", fallback}, {"pressure_score", pressure_score},
              {"signals", signals}};
}

// ---------------------------------------------------------------- recommendation records

ModelRecommendationAssessment ModelRecommendationAssessment::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  ModelRecommendationAssessment a;
  a.model_key = r.required<std::string>("model_key");
  a.eligible = r.optional<bool>("eligible", false);
  a.selected_as = optional_tier(r, "selected_as");
  a.size_bytes = r.optional<std::optional<std::int64_t>>("size_bytes", std::nullopt);
  a.max_context_length = r.optional<std::optional<std::int64_t>>("max_context_length", std::nullopt);
  a.estimated_memory_bytes = r.optional<std::optional<std::int64_t>>("estimated_memory_bytes", std::nullopt);
  a.reason = r.required<std::string>("reason");
  r.finish();
  return a;
}

Json ModelRecommendationAssessment::to_json() const {
  Json out = {{"model_key", model_key}, {"eligible", eligible}};
  record::put(out, "selected_as", selected_as);
  record::put(out, "size_bytes", size_bytes);
  record::put(out, "max_context_length", max_context_length);
  record::put(out, "estimated_memory_bytes", estimated_memory_bytes);
  out["reason"] = reason;
  return out;
}

RecommendedFleetModel RecommendedFleetModel::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  RecommendedFleetModel m;
  m.name = r.required<std::string>("name");
  m.model = r.required<std::string>("model");
  m.tier = read_tier(r, "tier");
  if (!r.has("roles")) record::fail(r.path_of("roles"), "is required");
  m.roles = read_roles(r, "roles");
  m.instances = r.optional<int>("instances", 1);
  m.context_length = r.required<std::int64_t>("context_length");
  m.parallel_limit = r.optional<std::optional<int>>("parallel_limit", std::nullopt);
  m.explanation = r.required<std::string>("explanation");
  r.finish();
  return m;
}

Json RecommendedFleetModel::to_json() const {
  Json out = {{"name", name},   {"model", model},         {"tier", tier},
              {"roles", roles}, {"instances", instances}, {"context_length", context_length}};
  record::put(out, "parallel_limit", parallel_limit);
  out["explanation"] = explanation;
  return out;
}

FleetRecommendation FleetRecommendation::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  FleetRecommendation f;
  f.status = fields::choice(r, "status", {"recommended", "insufficient_data", "no_safe_fit"});
  f.requested_context_length = r.required<std::int64_t>("requested_context_length");
  f.available_memory_bytes = r.required<std::optional<std::int64_t>>("available_memory_bytes");
  f.memory_budget_bytes = r.required<std::optional<std::int64_t>>("memory_budget_bytes");
  f.max_loaded_instances = r.required<int>("max_loaded_instances");
  f.models = r.optional<std::vector<RecommendedFleetModel>>("models", {});
  f.assessments = r.optional<std::vector<ModelRecommendationAssessment>>("assessments", {});
  f.explanation = r.optional<std::vector<std::string>>("explanation", {});
  r.finish();
  return f;
}

Json FleetRecommendation::to_json() const {
  Json out = {{"status", status}, {"requested_context_length", requested_context_length}};
  record::put(out, "available_memory_bytes", available_memory_bytes);
  record::put(out, "memory_budget_bytes", memory_budget_bytes);
  out["max_loaded_instances"] = max_loaded_instances;
  out["models"] = list_json(models);
  out["assessments"] = list_json(assessments);
  out["explanation"] = explanation;
  return out;
}

// ---------------------------------------------------------------- topology records

TopologyInstance TopologyInstance::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  TopologyInstance t;
  t.model = r.required<std::string>("model");
  t.tier = read_tier(r, "tier");
  t.count = at_least<int>(r, "count", 1, 1, true);
  t.workers_per_instance = at_least<int>(r, "workers_per_instance", 1, 1);
  r.finish();
  return t;
}

Json TopologyInstance::to_json() const {
  return Json{{"model", model}, {"tier", tier}, {"count", count}, {"workers_per_instance", workers_per_instance}};
}

TopologyCandidate TopologyCandidate::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  TopologyCandidate c;
  c.id = r.required<std::string>("id");
  c.instances = r.required<std::vector<TopologyInstance>>("instances");
  c.total_instances = at_least<int>(r, "total_instances", 1, 1, true);
  c.total_workers = at_least<int>(r, "total_workers", 1, 1, true);
  c.feasible = r.optional<bool>("feasible", true);
  c.feasibility_reason = r.optional<std::string>("feasibility_reason", c.feasibility_reason);
  r.finish();
  return c;
}

Json TopologyCandidate::to_json() const {
  return Json{{"id", id},
              {"instances", list_json(instances)},
              {"total_instances", total_instances},
              {"total_workers", total_workers},
              {"feasible", feasible},
              {"feasibility_reason", feasibility_reason}};
}

TopologyResult TopologyResult::from_json(const Json& value, const std::string& path) {
  Reader r(value, path, UnknownKeys::ignore);
  TopologyResult t;
  t.candidate = r.required<TopologyCandidate>("candidate");
  t.pass_rate = r.optional<std::optional<double>>("pass_rate", std::nullopt);
  t.median_completion_seconds = r.optional<std::optional<double>>("median_completion_seconds", std::nullopt);
  t.direct_wall_seconds = r.optional<std::optional<double>>("direct_wall_seconds", std::nullopt);
  t.median_ttft_seconds = r.optional<std::optional<double>>("median_ttft_seconds", std::nullopt);
  t.generation_tokens_per_second = r.optional<std::optional<double>>("generation_tokens_per_second", std::nullopt);
  t.resource_pressure = r.optional<std::optional<double>>("resource_pressure", std::nullopt);
  t.repetitions = r.optional<int>("repetitions", 0);
  t.successful_repetitions = r.optional<int>("successful_repetitions", 0);
  t.measurement_success_rate = r.optional<std::optional<double>>("measurement_success_rate", std::nullopt);
  if (t.measurement_success_rate) {
    record::check_range<double>(*t.measurement_success_rate, 0.0, 1.0, r.path_of("measurement_success_rate"));
  }
  r.finish();
  return t;
}

Json TopologyResult::to_json() const {
  Json out = {{"candidate", candidate.to_json()}};
  record::put(out, "pass_rate", pass_rate);
  record::put(out, "median_completion_seconds", median_completion_seconds);
  record::put(out, "direct_wall_seconds", direct_wall_seconds);
  record::put(out, "median_ttft_seconds", median_ttft_seconds);
  record::put(out, "generation_tokens_per_second", generation_tokens_per_second);
  record::put(out, "resource_pressure", resource_pressure);
  out["repetitions"] = repetitions;
  out["successful_repetitions"] = successful_repetitions;
  record::put(out, "measurement_success_rate", measurement_success_rate);
  return out;
}

}  // namespace korvane::fleet
