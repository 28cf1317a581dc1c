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
// A file that does not read as a registry is never written over: the next
// write first moves it aside, beside it, as
// "model-combinations.unreadable-<YYYYMMDD-HHMMSS>.json", and logs both
// names, so saved combinations a hand edit broke can still be recovered.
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

// Every writer below reads, changes and writes the registry without waiting
// in between, so commands running side by side on the loop never interleave
// their changes. Nothing is written when one fails.

// Saves `fleet` as a new combination, or over the one with `combination_id`
// (UnknownCombination when there is none), makes it active and returns its
// summary. The name is `name` when not empty, else the existing name, else
// the fleet's model names joined by " + "; trimmed, it must be 1 to 80
// characters (InvalidArgument). The measured capacity stays with a fleet:
// it is carried over from the existing combination (or, for a new one, from
// the active combination) only when the fleet is the same, else taken from
// the root's capacity.json when that measured exactly this fleet.
Json save_combination(const std::filesystem::path& root, const config::FleetConfig& fleet,
                      const std::optional<std::string>& name, const std::optional<std::string>& combination_id);

struct SelectedCombination {
  config::FleetConfig fleet;
  Json summary;
};

// Makes the combination active and puts its measured profile into
// <root>/.korvane/capacity.json, or removes that file when it has none, so a
// profile is never shown beside a fleet it did not measure. A stored fleet
// that is not valid fails (ValidationError) before anything is written.
SelectedCombination select_combination(const std::filesystem::path& root, const std::string& combination_id);

// Removes the combination; deleting the active one leaves none active.
void delete_combination(const std::filesystem::path& root, const std::string& combination_id);

// Leaves no combination active (writes nothing when none is).
void clear_active_combination(const std::filesystem::path& root);

// Stores the root's current capacity.json (when it reads as an object) and
// `report` (the calibration's aggregate.json) in the active combination, as
// measured now. Nothing happens without an active combination or without a
// profile; UnknownCombination when the active id names none.
void capture_active_capacity(const std::filesystem::path& root, const Json& report);

struct ActiveReport {
  std::string combination_id;
  Json report;  // its calibration report, or null when it has none
};
// The active combination and its report; nullopt when none is active (an
// active id that names no combination counts as none).
std::optional<ActiveReport> active_report(const std::filesystem::path& root);

}  // namespace korvane::fleet
