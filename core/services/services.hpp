#pragma once
// The application layer between the bridge and the product modules. It owns
// the registry of live runs (one orchestrator per run id while it runs):
// everything the bridge's command table refuses "while a run is active" is
// refused because that registry is not empty (has_live_runs).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/activity.hpp"
#include "core/config/config.hpp"
#include "core/records/plan.hpp"
#include "core/records/run_state.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/security/approvals.hpp"
#include "core/services/emit.hpp"
#include "core/services/live_runs.hpp"
#include "core/services/run_events.hpp"
#include "core/support/json.hpp"
#include "core/support/task.hpp"

namespace korvane::diagnostics {
struct Check;
}

namespace korvane::fleet {
struct TopologyCandidate;
}

namespace korvane::services {

// An instance that a single-model load created.
struct LoadedInstance {
  std::string instance_id;
  std::string model_key;
};

// What loading the configured fleet did: whether anything changed, and the
// text of the error that stopped it, if any.
struct Activation {
  bool changed = false;
  std::optional<std::string> error;
};

// What saving, selecting or resetting the fleet changed. Paths are those of
// the environment's files; a backup is none when its write replaced nothing.
struct FleetChange {
  std::filesystem::path path;                   // korvane.toml
  std::optional<std::filesystem::path> backup;  // of the fleet sections' write
  config::FleetConfig fleet;                    // as saved
  std::vector<std::string> unloaded;            // instance ids, in inventory order
  // The agent's file, written when the fleet has rows.
  std::optional<std::filesystem::path> opencode_path;
  std::optional<std::filesystem::path> opencode_backup;
  Activation activation;
  // The selected combination's summary; null for other changes.
  Json combination = nullptr;
};

class ApplicationServices {
 public:
  // Project-scoped: every request reads exactly <root>/korvane.toml.
  explicit ApplicationServices(bool project_scoped_config = false);
  ~ApplicationServices();

  config::Config load_config(const std::filesystem::path& root) const;
  bool has_live_runs() const { return !live_.empty(); }
  bool is_live(const std::string& run_id) const { return live_.contains(run_id); }

  // {reachable, backend, error, configured_model, loaded_models, selected_model,
  // checks, replaces}: the last two the doctor's checks this answer speaks
  // for and the ids of those it replaces (diagnostics::live_checks).
  Task<Json> lmstudio_health(std::filesystem::path root);

  // Unloads the selected models' instances (LM Studio: every loaded one when
  // none of them is loaded; Ollama: the configured model or every ready one).
  // Never fails; the ids or keys it unloaded.
  Task<std::vector<std::string>> stop_models(std::filesystem::path root, bool force = false);

  // Loads one more instance of `model_key` for the user (LM Studio only;
  // allowed during runs): named after the key's last "/" part and the next
  // number, with `context_length` (the agents' 65536 when none or not
  // positive). The instance cap does not apply; the memory guard does.
  Task<LoadedInstance> load_model(std::filesystem::path root, std::string model_key,
                                  std::optional<std::int64_t> context_length);
  // Unloads one loaded LM Studio instance. Answers the id.
  Task<std::string> unload_model(std::filesystem::path root, std::string instance_id);
  // Unloads every loaded instance of a model of the saved combination, in
  // inventory order; refused at the first instance with a running worker
  // (those before it stay unloaded). Other backends and an unknown
  // combination unload nothing.
  Task<std::vector<std::string>> unload_combination_models(std::filesystem::path root, std::string combination_id);

  // The fleet edits' unloads: the ids they unloaded in inventory order,
  // stopped by the first instance with a running worker. Before `fleet`
  // replaces the configured one: the loaded instances of the selected models
  // that `fleet` no longer names (LM Studio only; other backends are
  // refused).
  Task<std::vector<std::string>> unload_unconfigured_fleet_models(std::filesystem::path root,
                                                                  config::FleetConfig fleet);
  // Every loaded instance of a selected model (nothing with other backends).
  Task<std::vector<std::string>> unload_selected_models(std::filesystem::path root);
  // Loads the configured fleet's instances (LM Studio only). Never fails for
  // the backend: a saved fleet stays saved, and the error is answered.
  Task<Activation> activate_configured_fleet(std::filesystem::path root);

  // Makes `fleet` the root's configured fleet: unloads what it drops (as
  // unload_unconfigured_fleet_models, so only a backend that holds a fleet
  // is served), writes the fleet sections into korvane.toml, the planner
  // row's model as the selected backend's model (cleared by a fleet without
  // rows), and the fleet's models into the agent's file with the backend's
  // address; then, with `activate`, loads it.
  Task<FleetChange> configure_fleet(std::filesystem::path root, config::FleetConfig fleet, bool activate);
  // Makes the saved combination active (its measured profile becomes
  // capacity.json) and configures its fleet without loading it. A backend
  // that holds no fleet is refused before the registry changes.
  Task<FleetChange> select_combination(std::filesystem::path root, std::string combination_id);
  // Unloads the selected models' instances, writes an empty, disabled fleet,
  // clears the selected backend's model and leaves no combination active.
  Task<FleetChange> reset_fleet(std::filesystem::path root);

  // Loads what the configuration needs before planning or a run (LM Studio
  // only); never fails. True when it loaded something. `config` is the
  // root's configuration, read once by the command; it must outlive the task.
  Task<bool> ensure_ready_models(std::filesystem::path root, const config::Config& config);
  Task<bool> ensure_ready_models(std::filesystem::path root);

  Task<records::Plan> plan(std::filesystem::path root, std::string goal,
                          std::function<void(const agent::Activity&)> on_activity = {},
                          std::optional<records::Plan> previous = std::nullopt);
  std::filesystem::path save_plan(const std::filesystem::path& root, const records::Plan& plan) const;
  Task<records::RunState> create_run(std::filesystem::path root, records::Plan plan, std::string mode,
                                    std::optional<int> max_agents, std::optional<int> concurrency);
  // Runs a created run to its end, reporting it as run_events.hpp says, then
  // its epilogue (run_epilogue.hpp). The run is live (registered) only while
  // its orchestrator runs; a run id already live is refused before anything
  // else. A cancelled run reaches no epilogue.
  Task<records::RunState> start_run(std::filesystem::path root, records::RunState state, Emit emit);
  // The same for a stored run, prepared to go on first ("Run not found").
  Task<records::RunState> resume_run(std::filesystem::path root, std::string run_id, Emit emit,
                                    bool retry_failed = false);

  bool set_admission(const std::string& run_id, bool enabled);
  bool abort_run(const std::string& run_id);
  int abort_all();
  Json pending_command_approvals(const std::optional<std::string>& run_id) const;
  Json resolve_command_approval(const std::string& request_id, security::ApprovalDecision decision,
                                const std::optional<std::string>& run_id);

  // The fleet status document: configured and loaded models, memory, the
  // recommendation, the topology and capacity profiles' verdicts and the
  // saved combinations. Fails when the server cannot be asked (LM Studio,
  // Ollama) or when .korvane/fleet.json is not valid JSON.
  Task<Json> fleet_status(std::filesystem::path root);
  // The doctor's checks for the root with its configuration.
  Task<std::vector<diagnostics::Check>> diagnose(std::filesystem::path root);

  // Each line a calibration reports while it runs.
  using CalibrationProgress = std::function<void(const std::string& message)>;
  // The capacity calibration of the root's loaded LM Studio models (LM
  // Studio only): its folder, after capacity.json was replaced.
  Task<std::filesystem::path> calibrate(std::filesystem::path root, bool quick, std::optional<int> max_agents,
                                        CalibrationProgress progress = {});
  // The topology calibration of the root's enabled fleet (LM Studio only),
  // with the agent check of each shortlisted layout when
  // `agent_validation` is on: its folder, after fleet.json was written.
  Task<std::filesystem::path> calibrate_fleet(std::filesystem::path root, int repetitions = 3,
                                              bool agent_validation = true, CalibrationProgress progress = {});

  // The safe repair pass ("setup.repair_safe"): installs only the components
  // `approved` names (setup::approved_install_components), answers yes to the
  // pass's questions exactly when LM Studio was approved, reports its
  // progress card as "setup.progress" and its end as "setup.completed".
  // Answers the SetupOutcome.
  Task<Json> repair_environment(std::filesystem::path root, std::vector<std::string> approved, Emit emit);

 private:
  // Registers the run while its orchestrator runs.
  Task<records::RunState> execute_run(std::filesystem::path root, records::RunState state, RunCallbacks callbacks);
  // The epilogue after execute_run.
  Task<records::RunState> finish(std::filesystem::path root, records::RunState state, Emit emit);

  bool project_scoped_;
  LiveRuns live_;
  RunReports reports_;
};

// The configuration a topology candidate's agent check verifies the chain
// with: a copy of `config` whose LM Studio model is the candidate's planner
// (its first strong row, else its first row), whose fleet is explicit, holds
// at least the candidate's instances and has one row "cal-<tier>-<n>" per
// row of the candidate (its model, tier, count and workers per instance;
// every role for the planner's model, coding alone for the others).
config::Config agent_check_configuration(const config::Config& config, const fleet::TopologyCandidate& candidate);

// How to add a model with the selected backend: {backend, executable,
// browse_command, download_command, examples, list_command, minimum_context}.
Json model_download_guidance(const config::Config& config);

}  // namespace korvane::services
