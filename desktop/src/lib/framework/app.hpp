#pragma once
// The shell's small application framework on GTK 3 and WebKitGTK: one window
// with a web view that shows the embedded page, the page bridge (commands by
// name with JSON arguments, events to listeners), the capability check and
// the plugins. Every GTK and WebKit call of the shell lives under framework/.
// Everything here runs on the main thread unless a function says otherwise.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/context.hpp"
#include "desktop/src/lib/text.hpp"

namespace korvane::shell::framework {

// The answer to one call of the page. It completes once; later calls and an
// answer dropped unanswered (which rejects) are harmless.
class Answer {
 public:
  struct State;
  explicit Answer(std::shared_ptr<State> state);
  void resolve(const Json& value) const;
  void reject(std::string_view message) const;

 private:
  std::shared_ptr<State> state_;
};

class App;

// A group of commands the page calls as "plugin:<name>|<command>". Only the
// commands it lists, and of those only what the capability grants, reach it.
struct Plugin {
  std::string name;
  std::vector<std::string> commands;
  std::function<void(App& app, std::string_view command, const Json& args, const Answer& answer)> handle;
  // Called once the window exists.
  std::function<void(App& app)> init;
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed };
  Kind kind;
  std::string label;
  bool prevent = false;  // a close request that is prevented leaves the window open
};

struct RunEvent {
  enum class Kind { exit_requested, exit };
  Kind kind;
  int code = 0;
  bool prevent = false;  // an exit request that is prevented keeps the application running
};

// The application's own commands: answers and returns true for a name it
// knows, returns false for one it does not.
using InvokeHandler = std::function<bool(App& app, std::string_view command, const Json& args, const Answer& answer)>;

class App {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;

  const Context& context() const;

  // Runs the application until it has exited; returns the exit code.
  int run(std::function<void(App&, RunEvent&)> on_run_event);

  // Delivers an event to every listener of the page.
  void emit(std::string_view event, const Json& payload);
  // Asks the application to exit with `code` (an exit request).
  void exit(int code);
  bool has_window(std::string_view label) const;
  void register_plugin(Plugin plugin);

  // Runs `work` on the main thread; callable from any thread.
  void dispatch(std::function<void()> work);
  // Calls `on_ready` whenever `fd` is readable or closed, until it returns
  // false or the watch is removed.
  unsigned watch(int fd, std::function<bool()> on_ready);
  void unwatch(unsigned id);
  // Calls `tick` every `period` until it returns false.
  void every(std::chrono::milliseconds period, std::function<bool()> tick);

  // The opener facility: shows `target` selected in the desktop's file
  // manager; `done` gets nullopt or the error text.
  void reveal(const std::filesystem::path& target, std::function<void(std::optional<std::string>)> done);
  // Opens an http(s) or mailto address in the system's browser.
  void open_external(std::string_view url);

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder& setup(std::function<void(App&)> hook);
  Builder& plugin(Plugin plugin);
  Builder& on_window_event(std::function<void(App&, WindowEvent&)> listener);
  Builder& invoke_handler(InvokeHandler handler);
  // A query the page's address carries ("?demo").
  Builder& page_query(std::string query);
  // Creates the window and its page. Throws std::runtime_error when the
  // windowing system cannot be opened or the setup hook fails.
  std::unique_ptr<App> build(Context context);

 private:
  std::function<void(App&)> setup_;
  std::vector<Plugin> plugins_;
  std::function<void(App&, WindowEvent&)> window_listener_;
  InvokeHandler invoke_;
  std::string page_query_;
};

// The plugins the page uses.
Plugin dialog_plugin();
Plugin notification_plugin();
// The side-process facility: the shell starts processes itself
// (child_process.hpp); none of its page commands is answered.
Plugin shell_plugin();
Plugin opener_plugin();
// Logging at level Info to standard output and the application's log folder.
Plugin log_plugin();
Plugin updater_plugin(const UpdaterSettings& settings, std::string current_version);

}  // namespace korvane::shell::framework
