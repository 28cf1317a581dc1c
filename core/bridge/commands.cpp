#include "core/bridge/commands.hpp"

#include <utility>

namespace korvane::bridge {
namespace {

constexpr std::pair<std::string_view, CommandHandler> kCommands[] = {
    {"app.ping", app_ping},
    {"app.shutdown", app_shutdown},
    {"command.cancel", command_cancel},
    {"settings.get", settings_get},
    {"projects.recent", projects_recent},
    {"project.forget", project_forget},
    {"project.create", project_create},
    {"environment.status", environment_status},
    {"environment.apply", environment_apply},
    {"project.inspect", project_inspect},
    {"project.preferences.get", project_preferences_get},
    {"project.combination.set", project_combination_set},
    {"project.preferences.update", project_preferences_update},
    {"project.initialize_git", project_initialize_git},
    {"inference.health", inference_health},
    {"lmstudio.health", inference_health},
    {"inference.config", inference_config},
    {"inference.configure", inference_configure},
    {"plan.generate", plan_generate},
    {"plan.save", plan_save},
    {"run.create", run_create},
    {"run.start", run_start},
    {"run.resume", run_resume},
    {"run.status", run_status},
    {"task.artifacts", task_artifacts},
    {"run.pause_admissions", run_pause_admissions},
    {"run.resume_admissions", run_resume_admissions},
    {"command.approvals.list", command_approvals_list},
    {"command.approval.resolve", command_approval_resolve},
    {"models.stop", models_stop},
    {"models.unload", models_stop},
    {"run.abort", run_abort},
    {"runs.list", runs_list},
    {"run.delete_metadata", run_delete_metadata},
    {"run.apply", run_apply},
    {"fleet.status", fleet_status},
    {"fleet.combination.unload", fleet_combination_unload},
    {"fleet.combination.save", fleet_combination_save},
    {"fleet.combination.select", fleet_combination_select},
    {"fleet.combination.delete", fleet_combination_delete},
    {"fleet.configure", fleet_configure},
    {"fleet.reset", fleet_reset},
    {"model.load", model_load},
    {"model.unload", model_unload},
    {"doctor", doctor},
    {"calibration.start", calibration_start},
    {"fleet.calibration.start", fleet_calibration_start},
    {"report.get", report_get},
};

}  // namespace

CommandHandler find_command(std::string_view name) {
  for (const auto& [command, handler] : kCommands) {
    if (command == name) return handler;
  }
  return nullptr;
}

}  // namespace korvane::bridge
