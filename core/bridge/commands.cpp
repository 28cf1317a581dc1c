#include "core/bridge/commands.hpp"

namespace korvane::bridge {
namespace {

using enum RootScope;

// The commands refused while a run is live change the environment or the
// models the run uses; "models.stop" and "run.abort" are not among them, so
// the user can always stop what a run holds. Shutting down is refused in
// other words: the core stays for the workers' sake and has nothing to ask.
constexpr std::string_view kShutdownRefusal =
    "A Korvane run is active. The core will remain alive so workers can finish.";
// Saving a fleet would unload the instances it drops, and selecting a
// combination saves its fleet.
constexpr std::string_view kFleetRefusal = "A run is active. Stop it before removing a loaded model from the fleet.";

// Only names a handler serves are listed: a row is what makes a command exist.
constexpr Command kCommands[] = {
    {"app.ping", app_ping, none},
    {"app.shutdown", app_shutdown, none, kShutdownRefusal},
    {"command.cancel", command_cancel, none},
    {"settings.get", settings_get, payload},
    {"projects.recent", projects_recent, none},
    {"project.forget", project_forget, none},
    {"project.create", project_create, none},
    {"environment.status", environment_status, payload_or_environment},
    {"environment.apply", environment_apply, payload_or_environment},
    {"project.inspect", project_inspect, payload},
    {"project.preferences.get", project_preferences_get, payload},
    {"project.combination.set", project_combination_set, payload},
    {"project.preferences.update", project_preferences_update, payload},
    {"project.initialize_git", project_initialize_git, payload},
    {"inference.health", inference_health, environment},
    {"lmstudio.health", inference_health, environment},
    {"inference.config", inference_config, environment},
    {"inference.configure", inference_configure, environment,
     "A run is active. Stop it before changing inference backend."},
    {"plan.generate", plan_generate, payload},
    {"plan.save", plan_save, payload},
    {"run.create", run_create, payload},
    {"run.start", run_start, payload},
    {"run.resume", run_resume, payload},
    {"run.status", run_status, payload},
    {"task.artifacts", task_artifacts, payload},
    {"run.pause_admissions", run_pause_admissions, payload},
    {"run.resume_admissions", run_resume_admissions, payload},
    {"command.approvals.list", command_approvals_list, payload_or_environment},
    {"command.approval.resolve", command_approval_resolve, payload_or_environment},
    {"models.stop", models_stop, payload},
    {"models.unload", models_stop, payload},
    {"run.abort", run_abort, payload},
    {"runs.list", runs_list, payload},
    {"run.delete_metadata", run_delete_metadata, payload},
    {"run.apply", run_apply, payload},
    {"fleet.status", fleet_status, environment},
    {"fleet.combination.unload", fleet_combination_unload, environment,
     "A run is active. Stop it before unloading models."},
    {"fleet.combination.save", fleet_combination_save, environment},
    {"fleet.combination.select", fleet_combination_select, environment, kFleetRefusal},
    {"fleet.combination.delete", fleet_combination_delete, environment},
    {"fleet.configure", fleet_configure, environment, kFleetRefusal},
    {"fleet.reset", fleet_reset, environment, "A run is active. Stop it before resetting the model fleet."},
    {"model.load", model_load, environment},
    {"model.unload", model_unload, environment, "A run is active. Stop it before unloading a model."},
    {"doctor", doctor, payload_or_environment},
    {"calibration.start", calibration_start, environment},
    {"fleet.calibration.start", fleet_calibration_start, payload},
    {"report.get", report_get, environment},
    {"model.download", model_download, environment, "A run is active. Stop it before downloading a model."},
    {"model.download.cancel", model_download_cancel, none},
    {"model.delete", model_delete, environment, "A run is active. Stop it before deleting a model."},
    {"inference.server.status", inference_server_status, payload},
    {"inference.server.start", inference_server_start, payload},
    {"inference.server.stop", inference_server_stop, payload},
    {"inference.server.restart", inference_server_restart, payload},
    {"setup.diagnose", setup_diagnose, payload_or_environment},
    {"setup.repair_safe", setup_repair_safe, payload_or_environment,
     "A run is active. Stop it before repairing the environment."},
    {"smoke.start", smoke_start, payload},
};

}  // namespace

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::span<const Command> command_table() { return kCommands; }

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

}  // namespace korvane::bridge
