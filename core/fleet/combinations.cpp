#include "core/fleet/combinations.hpp"

#include "core/support/files.hpp"

namespace korvane::fleet {

std::filesystem::path combinations_path(const std::filesystem::path& root) {
  return root / ".korvane" / "model-combinations.json";
}

Json load_registry(const std::filesystem::path& root) {
  Json empty{{"version", REGISTRY_VERSION}, {"active_id", nullptr}, {"combinations", Json::array()}};
  const auto content = files::read_text_if_exists(combinations_path(root));
  if (!content) return empty;
  auto value = json::try_parse(*content);
  if (!value || !value->is_object() || !json::get_array(*value, "combinations")) return empty;
  return *value;
}

CombinationInputs combination_inputs(const std::filesystem::path& root, const std::string& combination_id) {
  const Json registry = load_registry(root);
  for (const Json& row : registry["combinations"]) {
    if (!row.is_object() || json::get_string(row, "id") != combination_id) continue;
    CombinationInputs inputs;
    const Json* fleet = json::get_object(row, "fleet");
    inputs.fleet = config::FleetConfig::from_json(fleet ? *fleet : Json::object());
    if (const Json* profile = json::get_object(row, "capacity_profile")) inputs.capacity_profile = *profile;
    return inputs;
  }
  throw UnknownCombination(combination_id);
}

Json summary(const Json& row, bool active) {
  auto copied = [&](const char* key) {
    const Json* value = json::member(row, key);
    return value ? *value : Json(nullptr);
  };
  Json models = Json::array();
  if (const Json* fleet = json::get_object(row, "fleet")) {
    if (const Json* entries = json::get_array(*fleet, "models")) models = *entries;
  }
  const Json* profile = json::get_object(row, "capacity_profile");
  const Json* report = json::get_object(row, "calibration_report");
  const Json* figures = report ? json::get_object(*report, "profile") : nullptr;
  if (!figures) figures = profile;
  auto figure = [&](const char* key) {
    const Json* value = figures ? json::member(*figures, key) : nullptr;
    return value ? *value : Json(nullptr);
  };
  return Json{{"id", copied("id")},
              {"name", copied("name")},
              {"updated_at", copied("updated_at")},
              {"active", active},
              {"models", models},
              {"capacity", profile ? "current" : "missing"},
              {"measured_at", copied("measured_at")},
              {"recommended_starting_concurrency", figure("recommended_starting_concurrency")},
              {"safe_max_concurrency", figure("safe_max_concurrency")}};
}

Json list_combinations(const std::filesystem::path& root) {
  const Json registry = load_registry(root);
  const auto active_id = json::get_string(registry, "active_id");
  Json rows = Json::array();
  for (const Json& row : registry["combinations"]) {
    if (!row.is_object()) continue;
    const auto id = json::get_string(row, "id");
    rows.push_back(summary(row, active_id && id == active_id));
  }
  return Json{{"active_id", active_id ? Json(*active_id) : Json(nullptr)}, {"combinations", rows}};
}

}  // namespace korvane::fleet
