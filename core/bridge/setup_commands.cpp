// Setup over the bridge: the server of the root's own backend, a fresh
// diagnosis, and the safe repair pass with its progress card. Each command
// builds its own setup manager on a freshly loaded configuration.
#include <filesystem>
#include <set>

#include "core/bridge/commands.hpp"
#include "core/bridge/server.hpp"
#include "core/environment/environment.hpp"
#include "core/services/services.hpp"
#include "core/setup/manager.hpp"
#include "core/setup/progress.hpp"
#include "core/support/errors.hpp"

namespace korvane::bridge {
namespace {

// The install components a list of approvals names: any of LM Studio's
// names approves LM Studio's four, Git, Ollama and OpenCode stand as they
// are, everything else is ignored (llama.cpp and vLLM are never installed
// from here).
std::set<std::string> approved_components(const Json& payload) {
  std::set<std::string> approved;
  const auto list = payload.find("approved_components");
  if (list == payload.end() || !list->is_array()) return approved;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const std::string name = item.get<std::string>();
    if (setup::is_lmstudio_alias(name)) {
      approved.insert({"lms", "lms CLI", "LM Studio Desktop", "LM Studio llmster"});
    } else if (name == "Git" || name == "Ollama" || name == "OpenCode") {
      approved.insert(name);
    }
  }
  return approved;
}

setup::SetupManager manager_for(CommandContext& context, setup::SetupOptions options = {}) {
  return setup::SetupManager(context.root, context.bridge.services().load_config(context.root), std::move(options));
}

enum class ServerAction { start, stop, restart };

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
  const Json status = (co_await manager.server_status()).to_json();
  context.bridge.emit(Event::inference_server_changed, Json{{"status", status}});
  co_return Json{{"ok", ok}, {"status", status}};
}

}  // namespace

Task<Json> inference_server_status(CommandContext& context) {
  setup::SetupManager manager = manager_for(context);
  co_return (co_await manager.server_status()).to_json();
}

Task<Json> inference_server_start(CommandContext& context) { return control_server(context, ServerAction::start); }
Task<Json> inference_server_stop(CommandContext& context) { return control_server(context, ServerAction::stop); }
Task<Json> inference_server_restart(CommandContext& context) { return control_server(context, ServerAction::restart); }

Task<Json> setup_diagnose(CommandContext& context) {
  setup::SetupManager manager = manager_for(context);
  co_return (co_await manager.diagnose()).to_json();
}

Task<Json> setup_repair_safe(CommandContext& context) {
  if (context.bridge.services().has_live_runs()) {
    throw CoreError("A run is active. Stop it before repairing the environment.");
  }
  const setup::SetupLog log = setup::create_setup_logger(context.root);
  const std::set<std::string> approved = approved_components(context.payload);
  DesktopBridge& bridge = context.bridge;
  setup::SetupProgressTracker tracker(approved,
                                      [&bridge](Event event, Json data) { bridge.emit_nowait(event, data); });
  tracker.emit();

  setup::SetupOptions options;
  options.logger = log.logger;
  options.runner = std::make_shared<setup::SetupCommandRunner>(
      log.logger, [&tracker](const std::string& line) { tracker.on_runner_output(line); }, true);
  options.hooks.notice = [&tracker](const std::string& text) { tracker.on_notice(text); };
  options.hooks.confirm_install = [&approved](const setup::InstallAction& action) {
    return approved.count(action.component) > 0;
  };
  const bool lmstudio_approved = approved.count("lms") > 0;
  options.hooks.confirm = [lmstudio_approved](const std::string&) { return lmstudio_approved; };
  std::error_code unknown;
  options.project_root = !std::filesystem::equivalent(context.root, environment::environment_root(), unknown);
  setup::SetupManager manager = manager_for(context, std::move(options));

  const setup::SetupOutcome outcome = co_await manager.fix_all(true);
  std::vector<std::string> still_required;
  for (const auto& check : outcome.still_required) still_required.push_back(check.name);
  tracker.finish(still_required);
  const Json answer = outcome.to_json();
  bridge.emit(Event::setup_completed, Json{{"outcome", answer}, {"log_path", log.path.string()}});
  co_return answer;
}

}  // namespace korvane::bridge
