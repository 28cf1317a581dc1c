// Commands on the machine-wide model fleet.
#include "core/desktop/commands.hpp"
#include "core/desktop/server.hpp"
#include "core/services/services.hpp"

namespace korvane::desktop {

Task<Json> fleet_status(CommandContext& context) {
  co_return co_await context.bridge.services().fleet_status(context.root);
}

}  // namespace korvane::desktop
