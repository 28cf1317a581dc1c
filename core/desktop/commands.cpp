/*
 * Resolves a command name to its handler through one fixed table, so a command can be found here
 * only once it has a row.
 */
#include "core/desktop/commands.hpp"

#include <utility>

namespace korvane::desktop {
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
};

}  // namespace

// Names are compared whole and with case, row by row; should a name stand twice, the first row
// wins.
CommandHandler find_command(std::string_view name) {
  for (const auto& [command, handler] : kCommands) {
    if (command == name) return handler;
  }
  // An unknown name gives nullptr, so test the result before calling it.
  return nullptr;
}

}  // namespace korvane::desktop
