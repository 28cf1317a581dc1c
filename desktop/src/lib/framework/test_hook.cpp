// A test-only switch, on only when KORVANE_DESKTOP_TEST_HOOK names a socket
// path: a test connects there and has the page run scripts (as async
// function bodies), one JSON line each way:
//   {"id": 1, "script": "return document.title"}  ->  {"id": 1, "ok": true, "value": "Korvane"}
// It also records when the page drew its first frame (window.__korvaneTestFirstFrame,
// a promise of the epoch time in milliseconds), for the benchmark.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/framework/internal.hpp"
#include "desktop/src/lib/log.hpp"

namespace korvane::shell::framework {
namespace {

constexpr const char* kFirstFrame =
    "window.__korvaneTestFirstFrame = new Promise((resolve) => requestAnimationFrame(() => "
    "requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()))));";

struct Client {
  App::Impl* impl;
  int fd;
  std::string buffer;
};

struct Call {
  int fd;
  Json id;
};

void reply(int fd, const Json& message) {
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    reply(call->fd, {{"id", call->id}, {"ok", false}, {"error", error ? error->message : "failed"}});
    if (error) g_error_free(error);
    return;
  }
  gchar* json = jsc_value_to_json(value, 0);
  Json parsed = json ? Json::parse(json, nullptr, false) : Json(nullptr);
  g_free(json);
  g_object_unref(value);
  reply(call->fd, {{"id", call->id}, {"ok", true}, {"value", parsed}});
}

gboolean on_client(gint fd, GIOCondition, gpointer data) {
  auto* client = static_cast<Client*>(data);
  char chunk[65536];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got <= 0) {
    ::close(fd);
    delete client;
    return G_SOURCE_REMOVE;
  }
  client->buffer.append(chunk, static_cast<std::size_t>(got));
  for (auto end = client->buffer.find('\n'); end != std::string::npos; end = client->buffer.find('\n')) {
    const Json request = Json::parse(client->buffer.substr(0, end), nullptr, false);
    client->buffer.erase(0, end + 1);
    if (!request.is_object() || !request.contains("script") || !client->impl->view) continue;
    const std::string script = request["script"].get<std::string>();
    webkit_web_view_call_async_javascript_function(client->impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_result, new Call{fd, request.value("id", Json())});
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_accept(gint fd, GIOCondition, gpointer data) {
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client >= 0) g_unix_fd_add(client, G_IO_IN, on_client, new Client{static_cast<App::Impl*>(data), client, {}});
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_test_hook(App::Impl& impl, const std::string& socket_path, WebKitUserContentManager* content) {
  log::warning("The test hook is on: " + socket_path);
  WebKitUserScript* script = webkit_user_script_new(kFirstFrame, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) throw std::runtime_error("the test hook's socket path is too long");
  socket_path.copy(address.sun_path, socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(socket_path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    throw std::runtime_error("the test hook's socket cannot be opened");
  }
  g_unix_fd_add(fd, G_IO_IN, on_accept, &impl);
}

}  // namespace korvane::shell::framework
