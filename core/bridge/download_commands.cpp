// Commands on the models on disk: downloading one for the selected backend,
// cancelling downloads, and deleting a model (into the environment's trash).
#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/config/config.hpp"
#include "core/downloads/progress.hpp"
#include "core/downloads/registry.hpp"
#include "core/services/model_files.hpp"
#include "core/services/services.hpp"
#include "core/setup/setup_log.hpp"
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

// Sends a download's progress to the window, without waiting.
struct Announcer {
  DesktopBridge& bridge;
  config::Backend backend;
  const std::string& model;

  void operator()(const std::string& detail, std::optional<double> percent) const {
    bridge.emit_nowait(Event::setup_progress, Json{{"message", detail}});
    bridge.emit_nowait(Event::model_download_progress, Json{{"backend", config::to_string(backend)},
                                                            {"model", model},
                                                            {"detail", detail},
                                                            {"percent", percent ? Json(*percent) : Json(nullptr)}});
  }
};

}  // namespace

Task<Json> model_download(CommandContext& context) {
  DesktopBridge& bridge = context.bridge;
  services::ApplicationServices& services = bridge.services();
  if (services.has_live_runs()) throw CoreError("A run is active. Stop it before downloading a model.");
  const std::string key = download_key(context.payload);
  const config::Config config = services.load_config(context.root);
  const config::Backend backend = config.inference.backend;
  if (bridge.downloads().busy(key)) throw CoreError("A download of " + key + " is already running.");
  const setup::SetupLog log = setup::create_setup_logger(context.root);

  {
    auto registration = bridge.downloads().add(key, context.request_id, [&bridge, id = context.request_id] {
      if (!id.empty()) bridge.cancel_request(id);
    });
    bridge.emit(Event::model_download_started, Json{{"backend", config::to_string(backend)}, {"model", key}});
    const services::DownloadAnnounce announce = Announcer{bridge, backend, key};
    std::exception_ptr failure;
    try {
      co_await services::download_model(config, key, context.root, log, registration, announce);
    } catch (...) {
      failure = std::current_exception();
    }
    if (registration.cancelled() || (failure && is_cancellation(failure))) {
      log.logger->info("Download of " + key + " cancelled");
      bridge.emit(Event::model_download_cancelled, Json{{"backend", config::to_string(backend)}, {"model", key}});
      if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
      async::throw_cancelled();
    }
    if (failure) {
      std::string message;
      try {
        std::rethrow_exception(failure);
      } catch (const downloads::DownloadError& error) {
        message = error.what();
      } catch (const InvalidArgument& error) {
        message = error.what();
      }
      log.logger->error(message);
      bridge.emit(Event::model_download_failed,
                  Json{{"backend", config::to_string(backend)}, {"model", key}, {"message", message}});
      throw CoreError("Could not download " + key + ": " + message);
    }
  }

  Json status = co_await services.fleet_status(context.root);
  bridge.emit(Event::model_download_completed,
              Json{{"backend", config::to_string(backend)}, {"model", key}, {"log_path", log.path.string()}});
  co_return Json{{"model", key}, {"status", std::move(status)}, {"log_path", log.path.string()}};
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
  if (services.has_live_runs()) throw CoreError("A run is active. Stop it before deleting a model.");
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
