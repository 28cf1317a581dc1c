// The doctor over the bridge: the interface shows its checks while they are
// gathered, so the start and the result also go out as events.
#include "core/bridge/commands.hpp"
#include "core/bridge/server.hpp"
#include "core/diagnostics/doctor.hpp"
#include "core/services/services.hpp"

namespace korvane::bridge {

Task<Json> doctor(CommandContext& context) {
  context.bridge.emit(Event::doctor_started, Json{{"root", context.root.string()}});
  const auto checks = co_await context.bridge.services().diagnose(context.root);
  Json rows = Json::array();
  for (const auto& check : checks) rows.push_back(check.to_json());
  context.bridge.emit(Event::doctor_updated, Json{{"checks", rows}});
  co_return rows;
}

}  // namespace korvane::bridge
