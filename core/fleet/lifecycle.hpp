#pragma once
// Loading and unloading LM Studio model instances under a memory guard.
//
// Before `lms` loads a model, the same tool estimates its memory; the load is
// refused unless that estimate, with the recorded sizes of every model
// already loaded, fits into physical memory less the configured headroom.
// A missing fact (no estimate, no physical-memory figure, a loaded model of
// unknown size) refuses rather than guesses. A cap on loaded instances bounds
// what the system loads on its own; a load the user asked for directly is
// exempt from the cap, never from the memory guard.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/fleet/demand.hpp"
#include "core/fleet/memory.hpp"  // IWYU pragma: export
#include "core/fleet/models.hpp"
#include "core/support/task.hpp"

namespace korvane::fleet {

struct ResourceEstimate {
  std::string model;
  std::optional<std::int64_t> estimated_total_bytes;
  std::optional<std::int64_t> estimated_gpu_bytes;  // reported, not used in decisions
  std::optional<std::int64_t> physical_memory_bytes;
  std::optional<bool> safely_fits;  // nullopt: cannot be decided, which refuses
  std::string detail;
};

// The figure after "<label>: " in the estimator's text ("9.5 GiB",
// "1,234.5 MB"), in whole bytes; the label is matched in any case.
std::optional<std::int64_t> read_memory_figure(std::string_view text, std::string_view label);

// The estimator's verdict for `model` alone, from its output text.
ResourceEstimate parse_resource_estimate(std::string model, std::string_view text,
                                         std::optional<std::int64_t> physical_memory_bytes, double headroom_fraction);

// The verdict with the instances already loaded counted in: the recorded
// size of each loaded instance's model is added to the estimate. A verdict
// that is already undecided, or an inventory without instances, is returned
// as it is.
ResourceEstimate account_loaded_instances(ResourceEstimate estimate, const FleetInventory& inventory,
                                          double headroom_fraction);

// The instance-name form of a model key: its last "/" part, each run of
// characters other than letters, digits, ".", "_" and "-" as "-", without
// leading or trailing "-"; "model" when nothing is left.
std::string safe_instance_name(std::string_view model_key);

// `prefix` followed by the smallest index from 1 that names no instance of
// the inventory and none of `also_taken`.
std::string first_free_identifier(const FleetInventory& inventory, const std::string& prefix,
                                  const std::vector<std::string>& also_taken = {});

// Seams of the manager: time limits of its outside calls (seconds) and the
// physical-memory probe.
struct LifecycleOptions {
  double estimate_seconds = 120.0;
  double load_seconds = 600.0;
  double unload_seconds = 120.0;
  std::function<std::optional<std::int64_t>()> physical_memory = physical_memory_bytes;
};

class InstanceLifecycleManager {
 public:
  // Changes `inventory` (which must outlive it) in place: a load appends the
  // new instance, an unload removes it.
  InstanceLifecycleManager(config::Config config, FleetInventory& inventory, LifecycleOptions options = {});

  // The verdict on loading one more instance of `model`. A failing
  // estimator gives an undecided verdict; an `lms` that cannot be started
  // fails with the command runner's error.
  Task<ResourceEstimate> estimate(std::string model, std::optional<std::int64_t> context_length = std::nullopt);

  // Loads `model` as `identifier` and returns the new instance, appended to
  // the inventory. A refusal or failure leaves the inventory (and, as far as
  // this call knows, the server) unchanged: InvalidArgument for an
  // identifier in use; CoreError for the instance cap (unless requested by
  // the user), an estimate that does not fit, or a failed load.
  Task<ModelInstance> load(std::string model, std::string identifier,
                           std::optional<std::int64_t> context_length = std::nullopt, bool explicit_override = false,
                           bool requested_by_user = false);

  // Unloads one instance through LM Studio's REST interface and removes it
  // from the inventory. Refused while a coding worker uses it; REST failures
  // pass unchanged.
  Task<void> unload(ModelInstance instance);

  const FleetInventory& inventory() const { return *inventory_; }

 private:
  config::Config config_;
  FleetInventory* inventory_;
  LifecycleOptions options_;
};

// Loads what `[[fleet.models]]` asks for and is missing, never unloading and
// never overriding the estimate: per entry up to its `instances` ("auto":
// what is loaded, at least 1), lowered to `demand` when that names the
// model. The first failing load ends the pass with its error; what loaded
// before it stays. True when anything was loaded. The arguments must
// outlive the task; `root` is not used.
Task<bool> ensure_configured_instances(const std::filesystem::path& root, const config::Config& config,
                                       FleetInventory& inventory, InstanceDemand demand = {},
                                       LifecycleOptions options = {});

// The one path that makes the configured models ready before work starts:
// with a configured fleet, `ensure_configured_instances`; else, when no
// instance of the selected backend section's model is loaded (by key or
// instance id), that model loaded once as "korvane-" + safe_instance_name +
// "-" + the first free index. True when anything was loaded. The arguments
// must outlive the task.
Task<bool> ensure_configured_models(const std::filesystem::path& root, const config::Config& config,
                                    FleetInventory& inventory);

}  // namespace korvane::fleet
