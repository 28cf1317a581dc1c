#pragma once
// The six commands the page calls on the shell, and the state they share:
// the slot that holds the only handle of the running core, and the flag that
// ends the holding back of closes and quits.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/supervisor.hpp"

namespace korvane::shell {

namespace framework {
class App;
class Answer;
}  // namespace framework

// The longest line `send_core` passes on, in bytes.
inline constexpr std::size_t kMaxCoreLine = 2'097'152;

// The slot of the running core. Its lock is always taken before the
// `child_lock` of the core it holds.
struct CoreState {
  std::mutex lock;
  std::unique_ptr<CoreInput> core;

  std::unique_ptr<CoreInput> take() {
    const std::lock_guard guard(lock);
    return std::move(core);
  }
};

// Set once by `exit_app`; from then on closes and quits pass.
struct ShutdownState {
  std::atomic<bool> set{false};
};

// What `reveal_korvane_path` shows: the target for `kind` inside the
// resolved root ("logs", "config", "project", or "report": a calibration
// folder's report page), or the folder that stands in for it when it does
// not exist.
// Throws std::invalid_argument with the command's error text.
std::filesystem::path reveal_target(std::string_view root, std::string_view kind);

class ShellCommands {
 public:
  ShellCommands(CoreState& core, ShutdownState& shutdown, bool updater_configured)
      : state_(core), shutdown_(shutdown), updater_configured_(updater_configured) {}

  // Each returns nullopt on success, else the error text for the page.
  std::optional<std::string> start_core(framework::App& app, bool demo);
  std::optional<std::string> restart_core(framework::App& app, bool demo);
  std::optional<std::string> send_core(std::string_view line);
  void reveal_korvane_path(framework::App& app, std::string_view root, std::string_view kind,
                           const framework::Answer& answer);
  bool updater_configured() const { return updater_configured_; }
  // Terminates the core, waiting for it, and asks the application to exit
  // with code 0.
  void exit_app(framework::App& app);

 private:
  CoreState& state_;
  ShutdownState& shutdown_;
  bool updater_configured_;
};

}  // namespace korvane::shell
