#include "core/desktop/commands.hpp"

#include <array>
#include <utility>

namespace korvane::desktop {
namespace {

constexpr std::array<std::pair<std::string_view, CommandHandler>, 4> kCommands{{
    {"app.ping", app_ping},
    {"app.shutdown", app_shutdown},
    {"command.cancel", command_cancel},
    {"settings.get", settings_get},
}};

}  // namespace

CommandHandler find_command(std::string_view name) {
  for (const auto& [command, handler] : kCommands) {
    if (command == name) return handler;
  }
  return nullptr;
}

}  // namespace korvane::desktop
