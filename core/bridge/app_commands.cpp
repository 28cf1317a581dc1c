// Commands that keep the application going: liveness, shutdown, cancelling a
// request, and the configuration read-out.
#include <unistd.h>

#include "core/downloads/registry.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/protocol.hpp"
#include "core/bridge/server.hpp"
#include "core/config/config.hpp"
#include "core/inference/backend.hpp"
#include "core/services/services.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"

namespace korvane::bridge {

namespace {

Json ping_answer(bool demo) {
  return Json{{"protocol", PROTOCOL_VERSION},
              {"version", VERSION},
              {"pid", static_cast<std::int64_t>(::getpid())},
              {"demo", demo}};
}

}  // namespace

Task<Json> app_ping(CommandContext& context) {
  // The answer never changes while the process lives, and the page pings
  // often: built once, where getpid() alone is a system call per ping.
  static const Json plain = ping_answer(false), demo = ping_answer(true);
  co_return context.bridge.demo() ? demo : plain;
}

Task<Json> app_shutdown(CommandContext& context) {
  context.bridge.request_close();
  co_return Json{{"closing", true}};
}

Task<Json> command_cancel(CommandContext& context) {
  const std::string request_id = payload_string(context.payload, "request_id");
  if (!context.bridge.has_request(request_id)) co_return Json{{"cancelled", false}};
  // A download's command-line tool is stopped before its request is, so
  // nothing it started outlives the cancel.
  co_await context.bridge.downloads().stop_for_request(request_id);
  // A download whose tool was stopped may have unwound already; the request
  // was open when the cancel came, so it is this cancel that ended it.
  context.bridge.cancel_request(request_id);
  co_return Json{{"cancelled", true}};
}

// The root's own korvane.toml (no search in parent folders), without any
// backend's token.
Task<Json> settings_get(CommandContext& context) {
  Json settings = config::load_config(context.root, context.root / "korvane.toml").to_json();
  // Every backend's section is named by its word.
  for (const config::BackendTraits& backend : config::BACKENDS) settings[std::string(backend.word)].erase("api_token");
  co_return settings;
}

Task<Json> inference_health(CommandContext& context) {
  co_return co_await context.bridge.services().lmstudio_health(context.root);
}

Task<Json> inference_config(CommandContext& context) {
  const config::Config config = context.bridge.services().load_config(context.root);
  const auto model = inference::configured_model(config);
  co_return Json{{"backend", std::string(config::to_string(config.inference.backend))},
                 {"base_url", inference::configured_base_url(config)},
                 {"model", model ? Json(*model) : Json(nullptr)}};
}

Task<Json> inference_configure(CommandContext& context) {
  const auto backend = json::get_string(context.payload, "backend");
  if (!backend || !config::parse_backend(*backend)) {
    // "backend must be 'lmstudio', 'ollama', 'llamacpp', or 'vllm'", from the table.
    std::string words;
    for (std::size_t i = 0; i < config::BACKENDS.size(); ++i) {
      if (i) words += i + 1 == config::BACKENDS.size() ? ", or " : ", ";
      // Appended piece by piece: g++ 12 at -O3 falsely reports -Wrestrict
      // for a literal added to a temporary string.
      words += '\'';
      words += config::BACKENDS[i].word;
      words += '\'';
    }
    throw InvalidArgument("backend must be " + words);
  }
  const auto path = context.root / "korvane.toml";
  const auto backup = config_files::merge_inference_selection(path, *backend);
  if (auto project = json::get_string(context.payload, "root"); project && !project->empty()) {
    const auto mirrored = std::filesystem::path(*project) / "korvane.toml";
    std::error_code error;
    if (std::filesystem::is_regular_file(mirrored, error)) config_files::merge_inference_selection(mirrored, *backend);
  }
  context.bridge.emit(Event::inference_configured, Json{{"backend", *backend}, {"path", path.string()}});
  co_return Json{{"backend", *backend}, {"path", path.string()}, {"backup", backup ? Json(backup->string()) : Json(nullptr)}};
}

}  // namespace korvane::bridge
