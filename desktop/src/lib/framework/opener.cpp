// The opener facility: addresses go to the system's browser and files are
// shown in the desktop's file manager. Programs are started with an argument
// vector, never through a shell.
#include <cstdlib>
#include <system_error>

#include "desktop/src/lib/child_process.hpp"
#include "desktop/src/lib/framework/internal.hpp"
#include "desktop/src/lib/log.hpp"

namespace korvane::shell::framework {
namespace {

struct RevealCall {
  std::filesystem::path target;
  std::function<void(std::optional<std::string>)> done;
};

// Without a file manager that shows items, the folder itself is opened.
std::optional<std::string> open_folder_of(const std::filesystem::path& target) {
  std::error_code ignored;
  const auto folder = std::filesystem::is_directory(target, ignored) ? target : target.parent_path();
  try {
    launch_detached({"xdg-open", folder.string()});
    return std::nullopt;
  } catch (const std::system_error& error) {
    return std::string("Could not open ") + folder.string() + ": " + error.code().message();
  }
}

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    call->done(std::nullopt);
    return;
  }
  g_error_free(error);
  call->done(open_folder_of(call->target));
}

}  // namespace

void App::reveal(const std::filesystem::path& target, std::function<void(std::optional<std::string>)> done) {
  // Only an existing session bus: asking GLib for one without an address
  // can start a bus daemon that outlives the shell.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GDBusConnection* bus = address && *address ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
  if (!bus) {
    done(open_folder_of(target));
    return;
  }
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items,
                         new RevealCall{target, std::move(done)});
  g_free(uri);
  g_object_unref(bus);
}

void App::open_external(std::string_view url) {
  if (!(url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:"))) {
    log::warning("Refused to open an address that is not http, https or mailto");
    return;
  }
  try {
    launch_detached({"xdg-open", std::string(url)});
  } catch (const std::system_error& error) {
    log::error("Could not open the browser: " + error.code().message());
  }
}

// The page's own opener commands are not granted: it opens addresses with
// window.open, which the web view hands to open_external.
Plugin opener_plugin() { return {"opener", {}, nullptr, nullptr}; }

}  // namespace korvane::shell::framework
