#pragma once
// The command table of the bridge: the one place where commands are added.
// Each command is one row: its name, its handler, the root it works in and,
// for a command that would change what a live run uses, the sentence it is
// refused with while any run is live.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::bridge {

class DesktopBridge;

struct CommandContext {
  DesktopBridge& bridge;
  const std::string& command;
  const Json& payload;
  // The resolved root; empty for the commands that answer before any root
  // is resolved.
  std::filesystem::path root;
  // The id of the request running the command; empty for nested commands.
  std::string request_id = {};
};

using CommandHandler = Task<Json> (*)(CommandContext&);

// The root a command works in, resolved before its handler runs.
enum class RootScope {
  none,                    // answers before any root is resolved (the context's root stays empty)
  environment,             // always the environment root
  payload_or_environment,  // the payload's `root` when it is given, else the environment root
  payload,                 // the payload's `root`, which must name an existing folder
};

struct Command {
  std::string_view name;
  CommandHandler handler;
  RootScope scope;
  // Empty for a command served during runs. Otherwise the command is refused
  // with this sentence (a CoreError) while any run is live, once its root is
  // resolved and before its handler reads anything else.
  std::string_view refused_while_live = {};
};

// The row of a command, or nullptr for a name the table does not hold.
const Command* find_command(std::string_view name);
// Every row, in table order.
std::span<const Command> command_table();
// Every name the table holds, in its order (the page's contract test reads them).
std::vector<std::string_view> command_names();

// Handlers, by group.
Task<Json> app_ping(CommandContext&);
Task<Json> app_shutdown(CommandContext&);
Task<Json> command_cancel(CommandContext&);
Task<Json> settings_get(CommandContext&);
// Projects, the environment and preferences.
Task<Json> projects_recent(CommandContext&);
Task<Json> project_forget(CommandContext&);
Task<Json> project_create(CommandContext&);
Task<Json> environment_status(CommandContext&);
Task<Json> environment_apply(CommandContext&);
Task<Json> project_inspect(CommandContext&);
Task<Json> project_preferences_get(CommandContext&);
Task<Json> project_combination_set(CommandContext&);
Task<Json> project_preferences_update(CommandContext&);
Task<Json> project_initialize_git(CommandContext&);
// Inference.
Task<Json> inference_health(CommandContext&);
Task<Json> inference_config(CommandContext&);
Task<Json> inference_configure(CommandContext&);
// Plans, runs, approvals and models.
Task<Json> plan_generate(CommandContext&);
Task<Json> plan_save(CommandContext&);
Task<Json> run_create(CommandContext&);
Task<Json> run_start(CommandContext&);
Task<Json> run_resume(CommandContext&);
Task<Json> run_status(CommandContext&);
Task<Json> task_artifacts(CommandContext&);
Task<Json> run_pause_admissions(CommandContext&);
Task<Json> smoke_start(CommandContext&);
Task<Json> run_resume_admissions(CommandContext&);
Task<Json> command_approvals_list(CommandContext&);
Task<Json> command_approval_resolve(CommandContext&);
Task<Json> models_stop(CommandContext&);
Task<Json> run_abort(CommandContext&);
Task<Json> runs_list(CommandContext&);
Task<Json> run_delete_metadata(CommandContext&);
Task<Json> run_apply(CommandContext&);
// The fleet.
Task<Json> fleet_status(CommandContext&);
Task<Json> fleet_combination_unload(CommandContext&);
Task<Json> fleet_combination_save(CommandContext&);
Task<Json> fleet_combination_select(CommandContext&);
Task<Json> fleet_combination_delete(CommandContext&);
Task<Json> fleet_configure(CommandContext&);
Task<Json> fleet_reset(CommandContext&);
Task<Json> model_load(CommandContext&);
Task<Json> model_unload(CommandContext&);
// Diagnostics.
Task<Json> doctor(CommandContext&);
// Calibrations and their report.
Task<Json> calibration_start(CommandContext&);
Task<Json> fleet_calibration_start(CommandContext&);
Task<Json> report_get(CommandContext&);
// Model downloads and deletion.
Task<Json> model_download(CommandContext&);
Task<Json> model_download_cancel(CommandContext&);
Task<Json> model_delete(CommandContext&);
// Setup: the root's inference server, diagnosis and the safe repair pass.
Task<Json> inference_server_status(CommandContext&);
Task<Json> inference_server_start(CommandContext&);
Task<Json> inference_server_stop(CommandContext&);
Task<Json> inference_server_restart(CommandContext&);
Task<Json> setup_diagnose(CommandContext&);
Task<Json> setup_repair_safe(CommandContext&);

}  // namespace korvane::bridge
