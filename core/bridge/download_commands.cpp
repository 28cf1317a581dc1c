// Commands on the models on disk: downloading one for the selected backend,
// cancelling downloads, and deleting a model (into the environment's trash).
#include <functional>

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/config/config.hpp"
#include "core/downloads/registry.hpp"
#include "core/services/model_files.hpp"
#include "core/services/services.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {

namespace {

constexpr std::size_t kMaxModelKey = 300;

// The trimmed key; refused when it could read as an option of a tool.
std::string download_key(const Json& payload) {
  std::string key = text::trim(json::get_string(payload, "model").value_or(""));
  if (key.empty() || key.front() == '-' || key.size() > kMaxModelKey) {
    throw InvalidArgument("Enter a valid model name, without command-line options.");
  }
  return key;
}

}  // namespace

Task<Json> model_download(CommandContext& context) {
  DesktopBridge& bridge = context.bridge;
  services::ApplicationServices& services = bridge.services();
  const std::string key = download_key(context.payload);
  const config::Config config = services.load_config(context.root);
  const std::string backend(config::to_string(config.inference.backend));
  // Named before the co_await: GCC 12 destroys a capturing lambda written
  // inside a co_await expression twice.
  std::function<void()> cancel = [&bridge, id = context.request_id] {
    if (!id.empty()) bridge.cancel_request(id);
  };
  const std::filesystem::path log_path = co_await services::download_model(
      config, key, context.root, bridge.downloads(), context.request_id, std::move(cancel), bridge.emitter());
  Json status = co_await services.fleet_status(context.root);
  bridge.emit(Event::model_download_completed,
              Json{{"backend", backend}, {"model", key}, {"log_path", log_path.string()}});
  co_return Json{{"model", key}, {"status", std::move(status)}, {"log_path", log_path.string()}};
}

Task<Json> model_download_cancel(CommandContext& context) {
  std::optional<std::string> key = json::get_string(context.payload, "model");
  if (key) key = text::trim(*key);
  if (key && key->empty()) key.reset();
  const std::vector<std::string> stopped = co_await context.bridge.downloads().cancel(key, context.request_id);
  co_return Json{{"cancelled", true}, {"models", stopped}};
}

Task<Json> model_delete(CommandContext& context) {
  services::ApplicationServices& services = context.bridge.services();
  const std::string key = payload_string(context.payload, "model");
  const config::Config config = services.load_config(context.root);
  const config::Backend backend = config.inference.backend;
  const Json before = co_await services.fleet_status(context.root);
  co_await services::delete_model(config, key, context.root, before);
  Json status = co_await services.fleet_status(context.root);
  context.bridge.emit(Event::model_deleted, Json{{"backend", config::to_string(backend)}, {"model", key}});
  co_return Json{{"model", key}, {"status", std::move(status)}};
}

}  // namespace korvane::bridge
