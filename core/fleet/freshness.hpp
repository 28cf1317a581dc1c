#pragma once
// Whether the stored capacity profile (<root>/.korvane/capacity.json) still
// describes the models a run on this configuration would use, and loaded as
// they are now. The verdict travels in the fleet status to the window, which
// offers the calibration that would make it current.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::fleet {

// One measured or loaded model as the signature sees it.
struct SignatureRow {
  std::string key;
  int instances = 0;
  std::optional<std::int64_t> context_length;
  std::optional<std::int64_t> parallel_limit;
};

// "<key>:<instances>:<context>:<parallel>" per model ("-" for a missing or
// zero figure), rows sorted, joined by "|".
std::string configuration_signature(std::vector<SignatureRow> models);

// The model keys a run would use: the enabled fleet's models (sorted,
// distinct); else the backend's configured model (as the key of the loaded
// instance of that id, when there is one); else every loaded model.
std::vector<std::string> expected_models(const config::Config& config, const FleetInventory& inventory);

struct CalibrationState {
  std::string state;    // "current", "stale", "missing"
  std::string reason;   // one sentence for the user
  std::optional<std::string> suggested;  // "quick" when measuring now would help
  std::string capacity;  // "current", "stale", "missing"
  std::string topology;  // the same, or "not_required"
  std::optional<std::string> measured_model;
  std::vector<std::string> measured_models;  // sorted
  std::vector<std::string> expected_models;
  std::vector<std::string> loaded_models;  // sorted, distinct
  bool ready = false;                       // every expected model is loaded
  std::vector<std::string> pending_models;  // expected but not loaded
  std::string signature;                    // of the loaded expected models

  Json as_dict() const;
};

// Never fails on the profile's content (malformed reads as missing); only a
// file-system error while reading an existing profile reaches the caller.
CalibrationState calibration_state(const std::filesystem::path& root, const config::Config& config,
                                   const FleetInventory& inventory);

}  // namespace korvane::fleet
