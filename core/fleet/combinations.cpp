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

}  // namespace korvane::fleet
