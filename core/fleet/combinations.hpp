#pragma once
// The registry of saved model combinations: named fleets with the capacity
// measured for them, in <root>/.korvane/model-combinations.json.

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace korvane::fleet {

inline constexpr int REGISTRY_VERSION = 1;

// "Unknown model combination: <id>"; a lookup error callers can tell apart.
class UnknownCombination : public CoreError {
 public:
  explicit UnknownCombination(const std::string& id) : CoreError("Unknown model combination: " + id) {}
  const char* kind_name() const noexcept override { return "UnknownCombination"; }
};

std::filesystem::path combinations_path(const std::filesystem::path& root);

// The registry as stored, read leniently: anything unusable reads as the
// empty registry {"version": 1, "active_id": null, "combinations": []}.
Json load_registry(const std::filesystem::path& root);

struct CombinationInputs {
  config::FleetConfig fleet;
  std::optional<Json> capacity_profile;  // only when it is an object
};

// The combination's fleet and measured profile, changing nothing;
// UnknownCombination when no combination has that id.
CombinationInputs combination_inputs(const std::filesystem::path& root, const std::string& combination_id);

// How a combination leaves the module: id, name, updated_at, active, models,
// capacity ("current" or "missing"), measured_at and the two concurrency
// figures of its report's profile, else of its measured profile.
Json summary(const Json& row, bool active);

// {"active_id", "combinations": the summary of each stored combination}.
Json list_combinations(const std::filesystem::path& root);

}  // namespace korvane::fleet
