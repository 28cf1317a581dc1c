// The safe repair pass as the window asks for it: what the user approved
// decides what may be installed and how the pass's questions are answered,
// and its progress card goes to the window as it moves.
#include <memory>
#include <set>
#include <system_error>

#include "core/environment/environment.hpp"
#include "core/services/services.hpp"
#include "core/setup/manager.hpp"
#include "core/setup/progress.hpp"
#include "core/setup/runner.hpp"
#include "core/setup/setup_log.hpp"
#include "core/support/async.hpp"

namespace korvane::services {

Task<Json> ApplicationServices::repair_environment(std::filesystem::path root, std::vector<std::string> approved_names,
                                                   Emit emit) {
  const setup::SetupLog log = setup::create_setup_logger(root);
  const std::set<std::string> approved = setup::approved_install_components(approved_names);
  setup::SetupProgressTracker tracker(approved, emit);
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
  options.project_root = !std::filesystem::equivalent(root, environment::environment_root(), unknown);
  setup::SetupManager manager(root, load_config(root), std::move(options));

  const setup::SetupOutcome outcome = co_await manager.fix_all(true);
  std::vector<std::string> still_required;
  for (const auto& check : outcome.still_required) still_required.push_back(check.name);
  tracker.finish(still_required);
  Json answer = outcome.to_json();
  emit(records::BridgeEvent::setup_completed, Json{{"outcome", answer}, {"log_path", log.path.string()}});
  co_return answer;
}

}  // namespace korvane::services
