#pragma once
// The core's HTTP client, on libcurl.
//
// `send`, `stream` and `stream_lines` run on the calling coroutine's event
// loop itself: the client's one curl multi handle is driven by the loop
// (http_loop.hpp), so any number of requests are in flight at once without
// a thread each, and a streamed body reaches its handler on the loop as curl
// reads it. Cancelling the caller takes the transfer out of curl at once.
//
// `receive` alone runs each transfer on a thread of its own (own_thread.hpp):
// its sink writes to disk at the network's pace, which must never hold the
// loop. There a cancellation stops the transfer from curl's progress
// callback.
//
// Failures of the transport are the core's error kinds, each naming the
// server by scheme, host and port only (never a token, a user or a query):
//   - refused, unresolvable, broken connection: ConnectionError
//   - a time limit passed (a stall among them): TimeoutError
//   - an address that is not http or https: InvalidArgument
// An HTTP status is not a failure here: every answer is returned to the
// caller, who decides what a status means.
//
// A bearer token is sent only in the Authorization header, and only to the
// host it was given for: a redirect to another host does not carry it.
//
// https certificates are always verified, against the system's trust store
// or, when SSL_CERT_FILE names a file, against that one instead (as programs
// built on OpenSSL do: a company's own certificate authority, a test's).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/task.hpp"

namespace korvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  // Longest wait for the connection to be established; zero: curl's default.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // Longest time for the whole exchange, connection included; zero: none.
  std::chrono::milliseconds total = std::chrono::seconds(120);
  // Longest the exchange may go, once connected, with nothing sent or
  // received: a server that took the request and went quiet, before its
  // answer or within its body. A slow transfer never reaches it; one that
  // moves less than a byte a second for the whole limit counts as stalled.
  // Whole seconds (a part is rounded up); zero: none. It is curl's
  // low-speed limit of one byte a second; curl takes the speed over its
  // last seconds, so a stall within a body is noticed a little (a second or
  // two) after the limit.
  std::chrono::milliseconds stall{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                  // sent as given ("Range", "Content-Type", ...)
  std::optional<std::string> body;  // sent as given
  bool follow_redirects = false;
  // Refuse anything but https, for the first address and every redirect.
  bool https_only = false;
  std::optional<Limits> limits;     // the client's limits when not given
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's text, empty when the server sent none
  Headers headers;     // of the final response; names in lower case
  std::string body;    // empty for streamed transfers

  bool ok() const { return status >= 200 && status < 300; }
  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives a streamed body on the caller's loop, in order, from inside
// curl's reading: while a handler runs, curl reads nothing and the loop
// does nothing else, so handlers must be quick and never block. A
// cancellation a handler emits takes effect once it has returned. `on_head`
// (optional) comes once, before the first piece of the body, with the
// status and headers; it also comes for an answer without a body. An
// exception thrown by either function stops the transfer and is raised by
// the call.
struct StreamHandler {
  std::function<void(const Response& head)> on_head;
  std::function<void(std::string_view chunk)> on_chunk;
};

// Receives a body on the transfer's own thread, as curl hands it over: for
// work that must keep pace with the network without holding the event loop,
// such as writing a download to disk. `on_head` comes first, once
// (also for an answer without a body), then `on_chunk` for each piece, never
// two calls at once. They must not touch what belongs to the loop. An
// exception thrown by either stops the transfer and is raised by the call;
// once the call has returned, neither is called again.
struct BodySink {
  std::function<void(const Response& head)> on_head;
  std::function<void(std::string_view chunk)> on_chunk;
};

struct ClientOptions {
  std::string bearer_token;  // empty: no Authorization header
  Limits limits;
};

// One client per use; it keeps finished connections open for the next
// request to the same server (`receive` keeps its own). Requests may run
// concurrently, from coroutines of one event loop at a time (a request from
// another loop while the client is busy gets connections of its own). The
// client must outlive the requests it carries.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole answer, body included.
  Task<Response> send(Request request);
  // The answer's body goes to `handler` as it arrives; the result carries the
  // status and headers only.
  Task<Response> stream(Request request, StreamHandler handler);
  // The answer's body goes to `sink` on the transfer's own thread; the
  // result carries the status and headers only.
  Task<Response> receive(Request request, BodySink sink);
  // As `stream`, cut into lines: each line without its LF (and without a CR
  // before it); a last line without LF comes at the end.
  Task<Response> stream_lines(Request request, std::function<void(const Response& head)> on_head,
                              std::function<void(std::string_view line)> on_line);

  // Drops the kept connections. Requests in flight finish normally.
  void close();

 private:
  struct Pool;
  // On the loop; the handler's functions are moved out of `handler`.
  Task<Response> perform_on_loop(Request request, StreamHandler* handler);

  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

// "scheme://host:port" of a URL (the port only when written), without user,
// password, path or query: how messages name a server.
std::string address_of(std::string_view url);

}  // namespace korvane::http
