#pragma once
// The doctor: one diagnostic snapshot and the fleet's state turned into an
// ordered list of findings, each with what was found and, when something is
// wrong, what the user can do about it. The setup screen groups the list by
// stage and keys its next action on the check ids (check_ids.hpp); the names
// are what it shows.

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/backend.hpp"
#include "core/diagnostics/check_ids.hpp"
#include "core/fleet/models.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::inference {
struct Model;
}

namespace korvane::diagnostics {

struct DiagnosticSnapshot;

inline constexpr std::array<std::string_view, 5> SETUP_STAGES = {"System", "Runtime", "Model", "Project", "Optional"};

struct Check {
  CheckId id;
  std::string level;  // "PASS", "WARN" or "FAIL"
  std::string name;   // the text shown ("Ollama server")
  std::string detail;
  std::string stage = "System";
  std::optional<std::string> remedy;  // none when it passes and for informational checks
  // The backend a check is about, for the checks whose name depends on it
  // ("lms CLI", "Loaded models", "<B> server", ...); none for the others.
  std::optional<config::Backend> backend = std::nullopt;

  Json to_json() const;
  bool operator==(const Check&) const = default;
};

// A stable sort by the stage's place in SETUP_STAGES; unknown stages last.
std::vector<Check> sort_by_stage(std::vector<Check> checks);

// The snapshot's checks, sorted by stage. `model_named`: whether the
// configuration names a model (named_model); without one, a safe repair
// cannot connect the agent, and the agent check says what does.
std::vector<Check> checks_from_snapshot(const DiagnosticSnapshot& snapshot, const std::filesystem::path& root,
                                        bool model_named = true);

// What still keeps a run from starting, as the checks that say so: the
// failing checks, and LM Studio's CLI, which a run needs although the
// doctor only warns about it. With `project_files` false (the root stands
// for the machine, not a project) the project's own files are left out.
std::vector<Check> unmet_requirements(const DiagnosticSnapshot& snapshot, const std::filesystem::path& root,
                                      bool model_named, bool project_files);

// What fleet discovery gave: the inventory, or the failure's text.
using FleetDiscovery = std::variant<fleet::FleetInventory, std::string>;

// The fleet's checks, unsorted. `discovery` is nullopt when the server was
// not reachable (and discovery was not tried).
std::vector<Check> fleet_checks(const std::filesystem::path& root, const config::Config& config,
                                const std::optional<FleetDiscovery>& discovery);

// How a failed discovery is reported: the first line of the error's text,
// or the error's type name when the text is empty.
std::string discovery_failure_text(const std::exception& error);

// What a live look at the inference server says of the doctor's checks: the
// checks it speaks for, in the doctor's own words, and the ids of the
// doctor's checks they replace (live_replaced_checks).
struct LiveChecks {
  std::vector<Check> checks;
  std::vector<CheckId> replaces;

  Json checks_json() const;
  Json replaces_json() const;
};

// The live checks of the configured server: `error` is why its model list
// did not come, or nullopt when it came as `models`. A doctor run against
// the same server gives the same checks, but that the native API's detail
// says it was a live look.
LiveChecks live_checks(const config::Config& config, const std::vector<inference::Model>& models,
                       const std::optional<std::string>& error);

// A snapshot for the root and configuration, its checks and the fleet's,
// sorted by stage. Problems become checks; only a failing snapshot raises.
Task<std::vector<Check>> run_doctor(std::filesystem::path root, config::Config config);

}  // namespace korvane::diagnostics
