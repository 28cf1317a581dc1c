#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "desktop/src/lib/framework/internal.hpp"
#include "desktop/src/lib/framework/painting.hpp"
#include "desktop/src/lib/log.hpp"

namespace korvane::shell::framework {

// ---------------------------------------------------------------- answers

struct Answer::State {
  std::shared_ptr<Link> link;
  std::uint64_t id = 0;
  bool done = false;

  void finish(bool ok, const Json& value) {
    if (done) return;
    done = true;
    if (!link->impl) return;
    link->impl->evaluate("window.__KORVANE_IPC__&&window.__KORVANE_IPC__.__resolve(" + std::to_string(id) + "," +
                         (ok ? "true" : "false") + "," + script_json(Json(script_json(value))) + ")");
  }
  ~State() { finish(false, Json("The command ended without an answer.")); }
};

Answer::Answer(std::shared_ptr<State> state) : state_(std::move(state)) {}
void Answer::resolve(const Json& value) const { state_->finish(true, value); }
void Answer::reject(std::string_view message) const { state_->finish(false, Json(std::string(message))); }

namespace {

std::filesystem::path xdg_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / fallback;
}

std::string random_token() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

bool external_address(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}

// ---------------------------------------------------------------- GLib glue

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean run_repeating(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean run_on_fd(gint, GIOCondition, gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

template <typename F>
void delete_function(gpointer data) {
  delete static_cast<F*>(data);
}

// ---------------------------------------------------------------- page

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = impl.same_origin(uri) ? impl.context.find_asset(webkit_uri_scheme_request_get_path(request)) : nullptr;
  std::string body;
  std::string type = "text/plain";
  int status = 200;
  if (asset) {
    try {
      body = decompress(*asset);
      type = std::string(asset->content_type);
    } catch (const std::exception& error) {
      log::error(error.what());
      status = 500;
      body = "Damaged asset";
    }
  } else {
    status = 404;
    body = "Not found";
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", impl.context.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message(text ? text : "");
  g_free(text);
  impl.handle_message(message);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl.same_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing but the page itself loads in a web view with the bridge: other
  // addresses (new windows, links) go to the system's browser.
  webkit_policy_decision_ignore(decision);
  if (external_address(uri)) {
    impl.app->open_external(uri);
  } else {
    log::warning("Refused to load " + uri.substr(0, 200));
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (external_address(uri)) impl.app->open_external(uri);
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has none of the old one's listeners.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<App::Impl*>(data)->listeners.clear();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::error(std::string("The page's web process ended: ") +
             (reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed" : "it ran out of memory or was ended"));
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& press = static_cast<App::Impl*>(data)->press;
  press = {event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

// ---------------------------------------------------------------- window

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  WindowEvent event{WindowEvent::Kind::close_requested, impl.context.window.label};
  if (impl.window_listener) impl.window_listener(*impl.app, event);
  return event.prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  impl.window = nullptr;
  impl.view = nullptr;
  WindowEvent event{WindowEvent::Kind::destroyed, impl.context.window.label};
  if (impl.window_listener) impl.window_listener(*impl.app, event);
  // The last window went.
  if (!impl.finished) impl.request_exit(0);
}

// GTK hides a tooltip when the pointer moves, not when the window loses
// the keyboard to another one (another application, a message box): the
// page's tooltip would stay over whatever comes to the front. The view's
// tooltips are switched off when the window loses the focus, which hides
// the one shown, and on again once the pointer moves over the page or the
// window has the focus back; WebKit's text for the element stays set.
gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  if (!impl.view) return FALSE;
  gtk_widget_set_has_tooltip(GTK_WIDGET(impl.view), event->in ? TRUE : FALSE);
  // A query of a widget without a tooltip hides the one shown.
  if (!event->in) gtk_widget_trigger_tooltip_query(GTK_WIDGET(impl.view));
  return FALSE;
}

gboolean on_pointer_motion(GtkWidget* view, GdkEventMotion*, gpointer) {
  if (!gtk_widget_get_has_tooltip(view)) gtk_widget_set_has_tooltip(view, TRUE);
  return FALSE;
}

// WebKit asks what lies under the pointer only when the pointer moves, so a
// tooltip stayed over content that changed beneath a resting pointer (a view
// replaced, a row that went away). While the view shows a tooltip it is
// told every few hundred milliseconds that the pointer is where it is; WebKit
// then keeps, replaces or drops the tooltip as the page now stands.
constexpr guint kTooltipRecheckMs = 400;
constexpr const char* kTooltipRecheck = "korvane-tooltip-recheck";

gboolean recheck_tooltip(gpointer data) {
  GtkWidget* view = GTK_WIDGET(data);
  GdkWindow* window = gtk_widget_get_realized(view) ? gtk_widget_get_window(view) : nullptr;
  GdkSeat* seat = window ? gdk_display_get_default_seat(gdk_window_get_display(window)) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = -1, y = -1;
  GdkModifierType state{};
  if (pointer) gdk_window_get_device_position(window, pointer, &x, &y, &state);
  const bool inside = x >= 0 && y >= 0 && x < gtk_widget_get_allocated_width(view) && y < gtk_widget_get_allocated_height(view);
  if (!pointer || !inside || !gtk_widget_get_has_tooltip(view)) {
    g_object_set_data(G_OBJECT(view), kTooltipRecheck, nullptr);
    return G_SOURCE_REMOVE;
  }
  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.send_event = TRUE;
  motion->motion.time = GDK_CURRENT_TIME;
  motion->motion.x = x;
  motion->motion.y = y;
  gint root_x = 0, root_y = 0;
  gdk_window_get_root_coords(window, x, y, &root_x, &root_y);
  motion->motion.x_root = root_x;
  motion->motion.y_root = root_y;
  motion->motion.state = state;
  gdk_event_set_device(motion, pointer);
  // To the view alone: GTK's own tooltip handling would take it for a move.
  gtk_widget_event(view, motion);
  gdk_event_free(motion);
  return G_SOURCE_CONTINUE;
}

gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (!g_object_get_data(G_OBJECT(view), kTooltipRecheck)) {
    g_object_set_data(G_OBJECT(view), kTooltipRecheck, GINT_TO_POINTER(1));
    g_timeout_add_full(G_PRIORITY_DEFAULT, kTooltipRecheckMs, recheck_tooltip, g_object_ref(view), g_object_unref);
  }
  // WebKit's own handler says what the tooltip is.
  return FALSE;
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<App::Impl*>(data)->request_exit(0);
  return TRUE;
}

void on_close_button(GtkButton*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  // The window's own close: a delete event, which the close flow holds back.
  if (impl.window) gtk_window_close(GTK_WINDOW(impl.window));
}

void on_minimize_button(GtkButton*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  if (impl.window) gtk_window_iconify(GTK_WINDOW(impl.window));
}

void on_maximize_button(GtkButton*, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  if (!impl.window) return;
  if (gtk_window_is_maximized(GTK_WINDOW(impl.window))) {
    gtk_window_unmaximize(GTK_WINDOW(impl.window));
  } else {
    gtk_window_maximize(GTK_WINDOW(impl.window));
  }
}

struct ControlSpec {
  const char* kind;
  const char* tip;
  const char* icon;  // none for the coloured macOS buttons
  GCallback handler;
};

GtkWidget* control_button(App::Impl& impl, const ControlSpec& spec) {
  GtkWidget* button = spec.icon ? gtk_button_new_from_icon_name(spec.icon, GTK_ICON_SIZE_MENU) : gtk_button_new();
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, spec.icon ? "titlebutton" : "korvane-window-button");
  gtk_style_context_add_class(style, spec.kind);
  gtk_widget_set_tooltip_text(button, spec.tip);
  gtk_widget_set_can_focus(button, FALSE);
  g_signal_connect(button, "clicked", spec.handler, &impl);
  return button;
}

void add_style(const char* css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

constexpr const char* kWindowStyle = R"CSS(
window.korvane-main, window.korvane-main decoration {
  background-color: #080a14; border-color: #1f2937; box-shadow: none;
}
window.korvane-main.solid-csd { box-shadow: inset 0 0 0 4px #080a14; }
)CSS";

#ifdef __APPLE__

constexpr const char* kControlStyle = R"CSS(
.korvane-window-button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0 4px 0 0;
  border-radius: 6px; border: none; box-shadow: none; background-image: none;
}
.korvane-window-button.close { background-color: #ff5f57; }
.korvane-window-button.minimize { background-color: #febc2e; }
.korvane-window-button.maximize { background-color: #28c840; }
.korvane-window-button:hover { opacity: 0.8; }
)CSS";

// macOS: the system's round buttons at the top-left corner, where the page
// leaves room for them.
GtkWidget* window_controls(App::Impl& impl) {
  add_style(kControlStyle);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, impl.context.window.buttons_x);
  gtk_widget_set_margin_top(box, impl.context.window.buttons_y);
  const ControlSpec controls[] = {{"close", "Close", nullptr, G_CALLBACK(on_close_button)},
                                  {"minimize", "Minimize", nullptr, G_CALLBACK(on_minimize_button)},
                                  {"maximize", "Maximize", nullptr, G_CALLBACK(on_maximize_button)}};
  for (const auto& spec : controls) gtk_box_pack_start(GTK_BOX(box), control_button(impl, spec), FALSE, FALSE, 0);
  return box;
}

#else

// GTK's title buttons as a header bar draws them (its symbolic icons, flat,
// round while hovered), in a grey that reads on both of the page's themes:
// the page, not the GTK theme, colours the bar beneath them.
constexpr const char* kControlStyle = R"CSS(
.korvane-window-controls button.titlebutton {
  min-width: 0; min-height: 0; padding: 0; border: none; border-radius: 14px;
  background: none; box-shadow: none; color: #7d859b; -gtk-icon-shadow: none;
}
.korvane-window-controls button.titlebutton:hover { background-color: rgba(125, 133, 155, 0.22); }
.korvane-window-controls button.titlebutton:active { background-color: rgba(125, 133, 155, 0.36); }
)CSS";

// Each control's place: a cell of the page's title bar, the button drawn
// round in its middle. The page keeps three such cells free at the right
// of its title bar.
constexpr int kControlCell = 36, kControlBar = 44, kControlButton = 28;

// The maximise control shows what a press would do.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  auto* button = static_cast<GtkWidget*>(data);
  const bool maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name(maximized ? "window-restore-symbolic" : "window-maximize-symbolic",
                                                    GTK_ICON_SIZE_MENU));
  gtk_widget_set_tooltip_text(button, maximized ? "Restore" : "Maximize");
  return FALSE;
}

// Linux: the desktop's own minimise, maximise and close at the right of the
// title bar, as GTK lays out a window's controls by default.
GtkWidget* window_controls(App::Impl& impl) {
  add_style(kControlStyle);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "korvane-window-controls");
  gtk_widget_set_halign(box, GTK_ALIGN_END);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  const ControlSpec controls[] = {
      {"minimize", "Minimize", "window-minimize-symbolic", G_CALLBACK(on_minimize_button)},
      {"maximize", "Maximize", "window-maximize-symbolic", G_CALLBACK(on_maximize_button)},
      {"close", "Close", "window-close-symbolic", G_CALLBACK(on_close_button)}};
  for (const auto& spec : controls) {
    GtkWidget* button = control_button(impl, spec);
    gtk_widget_set_size_request(button, kControlButton, kControlButton);
    gtk_widget_set_margin_start(button, (kControlCell - kControlButton) / 2);
    gtk_widget_set_margin_end(button, (kControlCell - kControlButton) / 2);
    gtk_widget_set_margin_top(button, (kControlBar - kControlButton) / 2);
    gtk_widget_set_margin_bottom(button, (kControlBar - kControlButton) / 2);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    if (std::string_view(spec.kind) == "maximize") {
      g_signal_connect(impl.window, "window-state-event", G_CALLBACK(on_window_state), button);
    }
  }
  return box;
}

#endif

}  // namespace

// Moving the window from the page's drag regions: the page calls this from
// its mouse-down handler, so the press it answers is the last one seen.
Plugin window_plugin() {
  return {"window", {"start_dragging"}, [](App& app, std::string_view, const Json&, const Answer& answer) {
            auto& impl = app.impl();
            if (impl.window && impl.press.button != 0) {
              gtk_window_begin_move_drag(GTK_WINDOW(impl.window), static_cast<gint>(impl.press.button),
                                         static_cast<gint>(impl.press.x_root), static_cast<gint>(impl.press.y_root),
                                         impl.press.time);
            }
            answer.resolve(nullptr);
          }, nullptr};
}

void dispatch_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
                  delete_function<std::function<void()>>);
}

std::filesystem::path data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

// ---------------------------------------------------------------- App::Impl

bool App::Impl::same_origin(std::string_view uri) const {
  return uri == page_origin || (uri.starts_with(page_origin) && uri.size() > page_origin.size() &&
                                (uri[page_origin.size()] == '/' || uri[page_origin.size()] == '?'));
}

void App::Impl::evaluate(const std::string& script) {
  if (!view || finished) return;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void App::Impl::request_exit(int code) {
  if (finished) return;
  RunEvent event{RunEvent::Kind::exit_requested, code};
  if (run_listener) run_listener(*app, event);
  if (!event.prevent) finish(code);
}

void App::Impl::finish(int code) {
  if (finished) return;
  RunEvent event{RunEvent::Kind::exit, code};
  if (run_listener) run_listener(*app, event);
  finished = true;
  exit_code = code;
  link->impl = nullptr;
  if (window) gtk_widget_destroy(window);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void App::Impl::handle_message(const std::string& text) {
  Json message = Json::parse(text, nullptr, false);
  // Only the bridge script of the page, in the page's own origin, knows the
  // token; anything else is dropped unanswered.
  if (!message.is_object() || !message["token"].is_string() || message["token"].get<std::string>() != token ||
      !view || !same_origin(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "")) {
    log::warning("Dropped a page message that did not come from the page's bridge");
    return;
  }
  if (!message["id"].is_number_unsigned() || !message["command"].is_string()) return;
  auto state = std::make_shared<Answer::State>();
  state->link = link;
  state->id = message["id"].get<std::uint64_t>();
  const Answer answer(std::move(state));
  const std::string command = message["command"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  if (!args.is_object()) {
    answer.reject("Command " + command + " needs its arguments as an object.");
    return;
  }
  const std::string refused = "Command " + command + " not allowed by the capability.";
  try {
    if (!command.starts_with("plugin:")) {
      if (!invoke || !invoke(*app, command, args, answer)) answer.reject("Command " + command + " not found");
      return;
    }
    const auto bar = command.find('|');
    if (bar == std::string::npos || !context.grants(command)) return answer.reject(refused);
    const std::string plugin_name = command.substr(7, bar - 7);
    const std::string name = command.substr(bar + 1);
    if (plugin_name == "event") {
      if (!args["event"].is_string() || !valid_event_name(args["event"].get<std::string>())) {
        return answer.reject("Event names may hold only letters, digits, \"-\", \"/\", \":\" and \"_\".");
      }
      const std::string event = args["event"].get<std::string>();
      if (name == "listen") {
        const auto id = next_listener++;
        listeners[event].insert(id);
        return answer.resolve(id);
      }
      if (name == "unlisten") {
        if (args["eventId"].is_number_unsigned()) {
          auto found = listeners.find(event);
          if (found != listeners.end()) found->second.erase(args["eventId"].get<std::uint64_t>());
        }
        return answer.resolve(nullptr);
      }
      return answer.reject(refused);
    }
    for (auto& plugin : plugins) {
      if (plugin.name != plugin_name) continue;
      if (std::find(plugin.commands.begin(), plugin.commands.end(), name) == plugin.commands.end()) break;
      plugin.handle(*app, name, args, answer);
      return;
    }
    answer.reject(refused);
  } catch (const std::exception& error) {
    answer.reject(error.what());
  }
}

// ---------------------------------------------------------------- App

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

App::~App() {
  impl_->link->impl = nullptr;
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

const Context& App::context() const { return impl_->context; }

int App::run(std::function<void(App&, RunEvent&)> on_run_event) {
  impl_->run_listener = std::move(on_run_event);
  if (!impl_->finished) gtk_main();
  return impl_->exit_code;
}

void App::emit(std::string_view event, const Json& payload) {
  auto found = impl_->listeners.find(event);
  if (found == impl_->listeners.end() || found->second.empty()) return;
  impl_->evaluate("window.__KORVANE_IPC__&&window.__KORVANE_IPC__.__deliver(" + script_json(Json(std::string(event))) +
                  "," + script_json(Json(script_json(payload))) + ")");
}

void App::exit(int code) { impl_->request_exit(code); }

bool App::has_window(std::string_view label) const {
  return impl_->window != nullptr && label == impl_->context.window.label;
}

void App::register_plugin(Plugin plugin) {
  if (plugin.init) plugin.init(*this);
  impl_->plugins.push_back(std::move(plugin));
}

void App::dispatch(std::function<void()> work) { dispatch_to_main(std::move(work)); }

unsigned App::watch(int fd, std::function<bool()> on_ready) {
  return g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), run_on_fd,
                            new std::function<bool()>(std::move(on_ready)), delete_function<std::function<bool()>>);
}

void App::unwatch(unsigned id) { g_source_remove(id); }

void App::every(std::chrono::milliseconds period, std::function<bool()> tick) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(period.count()), run_repeating,
                     new std::function<bool()>(std::move(tick)), delete_function<std::function<bool()>>);
}

// ---------------------------------------------------------------- Builder

Builder& Builder::setup(std::function<void(App&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::on_window_event(std::function<void(App&, WindowEvent&)> listener) {
  window_listener_ = std::move(listener);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::page_query(std::string query) {
  page_query_ = std::move(query);
  return *this;
}

std::unique_ptr<App> Builder::build(Context context) {
  // Read by the web process, which inherits the environment as it is now.
  choose_tile_painting();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  if (sodium_init() < 0) throw std::runtime_error("cannot initialise libsodium");

  auto owned = std::make_unique<App::Impl>();
  App::Impl& impl = *owned;
  impl.context = std::move(context);
  impl.window_listener = std::move(window_listener_);
  impl.invoke = std::move(invoke_);
  impl.link->impl = &impl;
  impl.token = random_token();
  impl.page_origin = impl.context.development_url.empty() ? std::string(kPageOrigin)
                                                          : origin_of(impl.context.development_url);
  impl.data_folder = data_home() / impl.context.identifier;
  impl.cache_folder = cache_home() / impl.context.identifier;
  auto app = std::make_unique<App>(std::move(owned));

  // Web content: persistent local storage, the page's scheme, the bridge.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (impl.data_folder / "webview").c_str(), "base-cache-directory",
      (impl.cache_folder / "webview").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), serve_asset, &impl, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        std::string(kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");
  const std::string pattern = impl.page_origin + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(impl.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  const char* test_hook = std::getenv("KORVANE_DESKTOP_TEST_HOOK");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (test_hook && *test_hook) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  impl.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                           "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(web);
  g_signal_connect(impl.view, "decide-policy", G_CALLBACK(on_decide_policy), &impl);
  g_signal_connect(impl.view, "create", G_CALLBACK(on_create), &impl);
  g_signal_connect(impl.view, "permission-request", G_CALLBACK(on_permission_request), &impl);
  g_signal_connect(impl.view, "load-changed", G_CALLBACK(on_load_changed), &impl);
  g_signal_connect(impl.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &impl);
  g_signal_connect(impl.view, "button-press-event", G_CALLBACK(on_button_press), &impl);
  g_signal_connect(impl.view, "motion-notify-event", G_CALLBACK(on_pointer_motion), nullptr);
  g_signal_connect(impl.view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);

  // The window: no system title bar (the page draws its own, with its drag
  // regions, and the page's theme colours it), the window's controls over
  // the page where the page leaves room for them.
  const auto& settings_of_window = impl.context.window;
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_style_context_add_class(gtk_widget_get_style_context(impl.window), "korvane-main");
  gtk_window_set_title(window, settings_of_window.title.c_str());
  gtk_window_set_default_size(window, settings_of_window.width, settings_of_window.height);
  GdkGeometry limits{};
  limits.min_width = settings_of_window.min_width;
  limits.min_height = settings_of_window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (settings_of_window.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // An empty, hidden title bar: the window keeps its resize edges but shows
  // no bar of its own.
  GtkWidget* no_title_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_no_show_all(no_title_bar, TRUE);
  gtk_window_set_titlebar(window, no_title_bar);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(impl.view));
  add_style(kWindowStyle);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_controls(impl));
  gtk_container_add(GTK_CONTAINER(impl.window), overlay);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(on_delete), &impl);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(on_destroy), &impl);
  g_signal_connect(impl.window, "focus-out-event", G_CALLBACK(on_focus_change), &impl);
  g_signal_connect(impl.window, "focus-in-event", G_CALLBACK(on_focus_change), &impl);
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(on_quit_key), &impl, nullptr));
  gtk_window_add_accel_group(window, keys);
  g_object_unref(keys);

  app->register_plugin(window_plugin());
  app->register_plugin(resources_plugin());
  for (auto& plugin : plugins_) app->register_plugin(std::move(plugin));
  if (test_hook && *test_hook) start_test_hook(impl, test_hook, content);
  g_object_unref(content);
  if (setup_) setup_(*app);

  const std::string address =
      (impl.context.development_url.empty() ? impl.page_origin + impl.context.page_entry : impl.context.development_url) +
      page_query_;
  webkit_web_view_load_uri(impl.view, address.c_str());
  gtk_widget_show_all(impl.window);
  return app;
}

}  // namespace korvane::shell::framework
