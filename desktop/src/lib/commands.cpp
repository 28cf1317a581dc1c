#include "desktop/src/lib/commands.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "desktop/src/lib/framework/app.hpp"
#include "desktop/src/lib/log.hpp"

namespace korvane::shell {

namespace fs = std::filesystem;

namespace {

// Fills the (locked) slot with a new core; the spawn error's text otherwise.
std::optional<std::string> spawn_into(CoreState& state, framework::App& app, bool demo) {
  try {
    state.core = spawn_core(app, demo);
  } catch (const std::exception& error) {
    log::error(std::string("Korvane core did not start: ") + error.what());
    return error.what();
  }
  return std::nullopt;
}

}  // namespace

fs::path reveal_target(std::string_view root, std::string_view kind) {
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(root), error);
  if (error) throw std::invalid_argument("Invalid project folder: " + error.message());
  if (!fs::is_directory(resolved, error)) throw std::invalid_argument("The selected project root is not a folder");
  if (kind == "logs") {
    const fs::path logs = resolved / ".korvane" / "logs";
    if (fs::exists(logs, error)) return logs;
    if (fs::is_directory(resolved / ".korvane", error)) return resolved / ".korvane";
    return resolved;
  }
  if (kind == "config") {
    const fs::path config = resolved / "korvane.toml";
    return fs::exists(config, error) ? config : resolved;
  }
  if (kind == "project") return resolved;
  // A calibration's folder: the report page the calibration wrote there.
  if (kind == "report") {
    const fs::path report = resolved / "report.html";
    return fs::is_regular_file(report, error) ? report : resolved;
  }
  throw std::invalid_argument("Unsupported reveal target");
}

std::optional<std::string> ShellCommands::start_core(framework::App& app, bool demo) {
  const std::lock_guard guard(state_.lock);
  // A held core may have exited; only restart_core replaces it.
  if (state_.core) return std::nullopt;
  log::info(demo ? "Starting Korvane core in demo mode" : "Starting Korvane core");
  return spawn_into(state_, app, demo);
}

std::optional<std::string> ShellCommands::restart_core(framework::App& app, bool demo) {
  const std::lock_guard guard(state_.lock);
  // The old core's reader keeps relaying its last lines and its end.
  if (auto old = std::move(state_.core)) kill_detached(std::move(old));
  return spawn_into(state_, app, demo);
}

std::optional<std::string> ShellCommands::send_core(std::string_view line) {
  if (line.size() > kMaxCoreLine) return "Desktop command exceeds the 2 MiB IPC limit";
  const std::lock_guard guard(state_.lock);
  if (!state_.core) return "Korvane core is not running";
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  const std::lock_guard child_guard(state_.core->child_lock);
  if (!state_.core->child) return "Bundled core process is not available";
  try {
    state_.core->child->write_stdin(bytes);
  } catch (const std::system_error& error) {
    return error.code().message();
  }
  return std::nullopt;
}

void ShellCommands::reveal_korvane_path(framework::App& app, std::string_view root, std::string_view kind,
                                        const framework::Answer& answer) {
  fs::path target;
  try {
    target = reveal_target(root, kind);
  } catch (const std::invalid_argument& error) {
    answer.reject(error.what());
    return;
  }
  app.reveal(target, [answer](std::optional<std::string> error) {
    if (error) {
      answer.reject(*error);
    } else {
      answer.resolve(nullptr);
    }
  });
}

void ShellCommands::exit_app(framework::App& app) {
  shutdown_.set = true;
  {
    const std::lock_guard guard(state_.lock);
    if (auto core = std::move(state_.core)) core->kill();
  }
  app.exit(0);
}

}  // namespace korvane::shell
