#pragma once
// Drives a real korvane-desktop in the current X display: starts it with a
// private home, talks to its page through the test hook, closes its window
// the way a window manager asks, and watches its processes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/child_process.hpp"

namespace korvane::shell::testing {

using Json = nlohmann::ordered_json;

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class DesktopRun {
 public:
  // Starts `binary` in `home` with `arguments`, HOME, the XDG folders and
  // the core's state folder inside `home`, and the test hook on.
  DesktopRun(const std::filesystem::path& binary, const std::filesystem::path& home,
             std::vector<std::pair<std::string, std::string>> environment = {},
             std::vector<std::string> arguments = {});
  ~DesktopRun();

  // Runs an async function body in the page and returns its value; throws
  // std::runtime_error with the page's error.
  Json eval(const std::string& body, std::chrono::seconds limit = std::chrono::seconds(60));
  // Evaluates `condition` (a body returning a boolean) until it holds.
  void wait_until(const std::string& condition, std::chrono::seconds limit = std::chrono::seconds(60));

  bool running() const { return !process_->ended(); }
  // Waits for the program's end; its exit code, or -signal.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60));
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process_->pid()); }
  std::string log() const;

 private:
  void connect();
  std::filesystem::path home_;
  std::filesystem::path socket_;
  std::unique_ptr<ChildProcess> process_;
  int hook_ = -1;
  std::string buffer_;
  int next_id_ = 1;
};

// A window manager (openbox) on the display for as long as it lives, so that
// a window's minimise and maximise are carried out.
class WindowManager {
 public:
  explicit WindowManager(const std::filesystem::path& home);

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The X window whose title is exactly `title`, if one is mapped.
std::optional<unsigned long> find_window(const std::string& title);
// The window's state as the window manager keeps it: its WM_STATE ("Normal",
// "Iconic") and its _NET_WM_STATE atoms, as xprop prints them.
std::string window_state(unsigned long window);
// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
void request_close(unsigned long window);
// Clicks the page's button labelled `label` (its accessible name or its
// text) with the X pointer, as a person would, once it is scrolled into
// view: the button's place in the page is its place in the window.
void click_button(DesktopRun& desktop, unsigned long window, const std::string& label);
// Clicks the window at (x, y) of its page with the X pointer.
void click_at(unsigned long window, int x, int y);
// Saves the whole screen as a PNG.
void screenshot(const std::filesystem::path& file);

// Whether the process is still there and not a zombie.
bool alive(std::uint32_t pid);
// The living processes below `pid` (children, their children, ...), each
// with its command line.
std::vector<std::pair<std::uint32_t, std::string>> descendants(std::uint32_t pid);
// The threads of the WebKit web processes below `pid`, counted by name.
std::map<std::string, int> web_process_threads(std::uint32_t pid);
// Waits until none of `pids` is alive; false when some still are at the limit.
bool all_gone(const std::vector<std::uint32_t>& pids, std::chrono::seconds limit = std::chrono::seconds(10));

}  // namespace korvane::shell::testing
