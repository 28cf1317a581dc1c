// Setup over the bridge: the server of the root's own backend, a fresh
// diagnosis, and the safe repair pass with its progress card. Each command
// builds its own setup manager on a freshly loaded configuration.
#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/services/services.hpp"
#include "core/setup/manager.hpp"

namespace korvane::bridge {
namespace {

setup::SetupManager manager_for(CommandContext& context) {
  return setup::SetupManager(context.root, context.bridge.services().load_config(context.root));
}

enum class ServerAction { start, stop, restart };

// Runs one action and reports the state it leaves. The event and the reply carry the same status,
// and a result of false still emits the event, so listeners see the state after an unsuccessful
// attempt too. The coroutine keeps `context` by reference across its suspensions, so the context
// must outlive the task.
Task<Json> control_server(CommandContext& context, ServerAction action) {
  setup::SetupManager manager = manager_for(context);
  bool ok = false;
  switch (action) {
    case ServerAction::start:
      ok = co_await manager.start_backend_server();
      break;
    case ServerAction::stop:
      ok = co_await manager.stop_server();
      break;
    case ServerAction::restart:
      ok = co_await manager.restart_server();
      break;
  }
  // Read after the switch and through the same manager, so the status shows the effect of the
  // action and not the state before it.
  const Json status = (co_await manager.server_status()).to_json();
  context.bridge.emit(Event::inference_server_changed, Json{{"status", status}});
  co_return Json{{"ok", ok}, {"status", status}};
}

}  // namespace

Task<Json> inference_server_status(CommandContext& context) {
  setup::SetupManager manager = manager_for(context);
  co_return (co_await manager.server_status()).to_json();
}

// The three wrappers are not coroutines themselves; they hand on the task of `control_server`,
// which differs between them only by the action.
Task<Json> inference_server_start(CommandContext& context) { return control_server(context, ServerAction::start); }
Task<Json> inference_server_stop(CommandContext& context) { return control_server(context, ServerAction::stop); }
Task<Json> inference_server_restart(CommandContext& context) { return control_server(context, ServerAction::restart); }

Task<Json> setup_diagnose(CommandContext& context) {
  setup::SetupManager manager = manager_for(context);
  co_return (co_await manager.diagnose()).to_json();
}

// Takes the approved components from the payload and passes the bridge's emitter along, so the
// repair can send events while it is still running.
Task<Json> setup_repair_safe(CommandContext& context) {
  co_return co_await context.bridge.services().repair_environment(
      context.root, payload_texts(context.payload, "approved_components"), context.bridge.emitter());
}

}  // namespace korvane::bridge
