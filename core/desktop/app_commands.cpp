// Commands that keep the application going: liveness, shutdown, cancelling a
// request, and the configuration read-out.
#include <unistd.h>

#include "core/config/config.hpp"
#include "core/desktop/commands.hpp"
#include "core/desktop/payload.hpp"
#include "core/desktop/protocol.hpp"
#include "core/desktop/server.hpp"

namespace korvane::desktop {

Task<Json> app_ping(CommandContext& context) {
  co_return Json{{"protocol", PROTOCOL_VERSION},
                 {"version", VERSION},
                 {"pid", static_cast<std::int64_t>(::getpid())},
                 {"demo", context.bridge.demo()}};
}

Task<Json> app_shutdown(CommandContext& context) {
  context.bridge.request_close();
  co_return Json{{"closing", true}};
}

Task<Json> command_cancel(CommandContext& context) {
  const std::string request_id = payload_string(context.payload, "request_id");
  co_return Json{{"cancelled", context.bridge.cancel_request(request_id)}};
}

// The root's own korvane.toml (no search in parent folders), without any
// backend's token.
Task<Json> settings_get(CommandContext& context) {
  Json settings = config::load_config(context.root, context.root / "korvane.toml").to_json();
  for (const char* section : {"lmstudio", "ollama", "llamacpp", "vllm"}) settings[section].erase("api_token");
  co_return settings;
}

}  // namespace korvane::desktop
