#pragma once
// The framework's own state, shared by its files (never included outside
// framework/).

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <set>

#include "desktop/src/lib/framework/app.hpp"

namespace korvane::shell::framework {

// Lets answers outlive the application safely: cleared when it shuts down.
struct Link {
  App::Impl* impl = nullptr;
};

struct App::Impl {
  App* app = nullptr;
  Context context;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  std::string page_origin;  // scheme://host[:port] of the page
  std::string token;        // known only to the bridge script of the page

  std::vector<Plugin> plugins;
  std::function<void(App&, WindowEvent&)> window_listener;
  InvokeHandler invoke;
  std::function<void(App&, RunEvent&)> run_listener;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;

  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  std::uint64_t next_listener = 1;

  // The last mouse press on the page, for moving the window from a drag region.
  struct Press {
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;

  bool finished = false;
  int exit_code = 0;

  void request_exit(int code);
  void finish(int code);
  void evaluate(const std::string& script);
  void handle_message(const std::string& text);
  bool same_origin(std::string_view uri) const;
};

// Runs `work` on the main thread; callable from any thread, also while the
// application ends (the work then never runs).
void dispatch_to_main(std::function<void()> work);

// Objects the page holds by id ("plugin:resources|close" drops one). Safe
// from any thread.
std::uint64_t add_resource(std::shared_ptr<void> resource);
std::shared_ptr<void> find_resource(std::uint64_t id);
Plugin resources_plugin();
Plugin window_plugin();

// Data and cache folders of the application (XDG locations).
std::filesystem::path data_home();
std::filesystem::path cache_home();

// The page bridge script, with the session's token.
std::string bridge_script(std::string_view token);

// A test-only switch: drives the page over a local socket (test_hook.cpp).
void start_test_hook(App::Impl& impl, const std::string& socket_path, WebKitUserContentManager* content);

}  // namespace korvane::shell::framework
