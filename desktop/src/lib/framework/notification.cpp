// Desktop notifications through the session's notification server. Linux asks
// no permission; "granted" means a server answers, so a page on a desktop
// without one is told "denied" instead of failing at every notice.
#include <libnotify/notify.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop/src/lib/framework/internal.hpp"
#include "desktop/src/lib/log.hpp"

namespace korvane::shell::framework {
namespace {

bool server_available(const std::string& application) {
  static bool available = false;
  if (available) return true;
  // Without a session bus address, asking would start a bus daemon.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  if (!notify_is_initted() && !notify_init(application.c_str())) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  available = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  return available;
}

void notify(App& app, const Json& args, const Answer& answer) {
  const Json options = args.contains("options") ? args["options"] : args;
  const std::string title = options.value("title", app.context().product_name);
  const std::string body = options.value("body", "");
  if (!server_available(app.context().product_name)) {
    answer.reject("No notification server is running.");
    return;
  }
  NotifyNotification* notice = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notice, &error);
  g_object_unref(notice);
  if (shown) {
    answer.resolve(nullptr);
  } else {
    const std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    answer.reject("Could not show the notification: " + text);
  }
}

}  // namespace

Plugin notification_plugin() {
  return {"notification",
          {"is_permission_granted", "request_permission", "notify"},
          [](App& app, std::string_view command, const Json& args, const Answer& answer) {
            const bool granted = server_available(app.context().product_name);
            if (command == "is_permission_granted") {
              answer.resolve(granted);
            } else if (command == "request_permission") {
              answer.resolve(granted ? "granted" : "denied");
            } else {
              notify(app, args, answer);
            }
          },
          nullptr};
}

}  // namespace korvane::shell::framework
