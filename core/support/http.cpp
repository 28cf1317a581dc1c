#include "core/support/http.hpp"

#include <curl/curl.h>

#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/support/errors.hpp"
#include "core/support/own_thread.hpp"
#include "core/support/shared_library.hpp"
#include "core/support/text.hpp"

namespace korvane::http {
namespace {

// Body bytes that may wait for the loop before the transfer holds off
// reading: a slow consumer slows the download instead of filling memory.
constexpr std::size_t kStreamHighWater = std::size_t{1} << 20;
// The receive buffer of a transfer into a sink.
constexpr long kSinkBufferBytes = 256 * 1024;
// Idle transfer slots kept per client; each holds its open connections. A
// calibration sends a batch of up to its agent ceiling at once, again and
// again: slots beyond this number reconnect for every batch.
constexpr std::size_t kIdleHandles = 64;

// libcurl, opened and initialised at the first transfer (shared_library.hpp
// says why); the same soname the headers were built for.
struct Curl {
  SharedLibrary library{"libcurl.so.4"};
  decltype(&curl_easy_cleanup) easy_cleanup = library.function<decltype(&curl_easy_cleanup)>("curl_easy_cleanup");
  decltype(&curl_easy_getinfo) easy_getinfo = library.function<decltype(&curl_easy_getinfo)>("curl_easy_getinfo");
  decltype(&curl_easy_init) easy_init = library.function<decltype(&curl_easy_init)>("curl_easy_init");
  decltype(&curl_easy_reset) easy_reset = library.function<decltype(&curl_easy_reset)>("curl_easy_reset");
  decltype(&curl_easy_setopt) easy_setopt = library.function<decltype(&curl_easy_setopt)>("curl_easy_setopt");
  decltype(&curl_easy_strerror) easy_strerror = library.function<decltype(&curl_easy_strerror)>("curl_easy_strerror");
  decltype(&curl_multi_add_handle) multi_add_handle = library.function<decltype(&curl_multi_add_handle)>("curl_multi_add_handle");
  decltype(&curl_multi_cleanup) multi_cleanup = library.function<decltype(&curl_multi_cleanup)>("curl_multi_cleanup");
  decltype(&curl_multi_info_read) multi_info_read = library.function<decltype(&curl_multi_info_read)>("curl_multi_info_read");
  decltype(&curl_multi_init) multi_init = library.function<decltype(&curl_multi_init)>("curl_multi_init");
  decltype(&curl_multi_perform) multi_perform = library.function<decltype(&curl_multi_perform)>("curl_multi_perform");
  decltype(&curl_multi_poll) multi_poll = library.function<decltype(&curl_multi_poll)>("curl_multi_poll");
  decltype(&curl_multi_remove_handle) multi_remove_handle = library.function<decltype(&curl_multi_remove_handle)>("curl_multi_remove_handle");
  decltype(&curl_slist_append) slist_append = library.function<decltype(&curl_slist_append)>("curl_slist_append");
  decltype(&curl_slist_free_all) slist_free_all = library.function<decltype(&curl_slist_free_all)>("curl_slist_free_all");

  Curl() { library.function<decltype(&curl_global_init)>("curl_global_init")(CURL_GLOBAL_DEFAULT); }
};

const Curl& curl() {
  static const Curl loaded;
  return loaded;
}

void init_curl_once() { curl(); }

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g s", static_cast<double>(limit.count()) / 1000.0);
  return buffer;
}

// Loopback servers are never reached through a proxy: a proxy set for the
// internet would otherwise see local requests and their tokens.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      list = std::string(value) + "," + list;
      break;
    }
  }
  return list;
}

// What one transfer shares between the pool thread that runs curl and the
// loop that receives a streamed body.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // Written by curl's callbacks on the pool thread; the loop reads them only
  // after the transfer has ended.
  Response head;
  std::string body;
  const std::atomic<bool>* cancelled = nullptr;

  // Receiving on the transfer's thread: only that thread touches these
  // until the transfer has ended.
  std::shared_ptr<BodySink> sink;
  bool sink_head_sent = false;

  // Streaming only; the fields below `mutex` are guarded by it.
  std::shared_ptr<StreamHandler> handler;
  async::Executor executor;
  std::atomic<bool> stopped{false};  // a handler failed: abort the transfer
  std::mutex mutex;
  std::condition_variable drained;
  std::string pending;
  Response frozen_head;
  bool head_frozen = false;
  bool head_sent = false;
  bool delivery_queued = false;
  bool finished = false;  // the call has returned: late deliveries do nothing
  std::exception_ptr handler_error;
};

void call_handler(Transfer& transfer, const Response* head, std::string_view data) {
  try {
    if (head && transfer.handler->on_head) transfer.handler->on_head(*head);
    if (!data.empty() && transfer.handler->on_chunk) transfer.handler->on_chunk(data);
  } catch (...) {
    std::lock_guard lock(transfer.mutex);
    if (!transfer.handler_error) transfer.handler_error = std::current_exception();
    transfer.stopped = true;
  }
}

// On the loop: hands everything that arrived so far to the handler.
void deliver(const std::shared_ptr<Transfer>& transfer) {
  std::string data;
  std::optional<Response> head;
  {
    std::lock_guard lock(transfer->mutex);
    transfer->delivery_queued = false;
    if (transfer->finished || transfer->stopped) return;
    data.swap(transfer->pending);
    if (transfer->head_frozen && !transfer->head_sent) {
      transfer->head_sent = true;
      head = transfer->frozen_head;
    }
  }
  transfer->drained.notify_all();
  call_handler(*transfer, head ? &*head : nullptr, data);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 100): only the
    // last one's headers count.
    transfer->head.headers.clear();
    transfer->head.reason.clear();
    transfer->head.status = 0;
    const auto first = line.find(' ');
    if (first != std::string_view::npos) {
      std::string_view rest = line.substr(first + 1);
      const auto second = rest.find(' ');
      transfer->head.status = std::atoi(std::string(rest.substr(0, second)).c_str());
      if (second != std::string_view::npos) transfer->head.reason = text::trim(rest.substr(second + 1));
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers.emplace_back(text::lower_ascii(text::trim(line.substr(0, colon))),
                                        text::trim(line.substr(colon + 1)));
  }
  return length;
}

// On the transfer's thread: hands the head (once) and `data` to the sink.
// False when the sink failed, which stops the transfer.
bool feed_sink(Transfer& transfer, std::string_view data) {
  try {
    if (!transfer.sink_head_sent) {
      transfer.sink_head_sent = true;
      if (transfer.sink->on_head) transfer.sink->on_head(transfer.head);
    }
    if (!data.empty() && transfer.sink->on_chunk) transfer.sink->on_chunk(data);
    return true;
  } catch (...) {
    std::lock_guard lock(transfer.mutex);
    if (!transfer.handler_error) transfer.handler_error = std::current_exception();
    transfer.stopped = true;
    return false;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->sink) {
    if (transfer->cancelled->load() || transfer->stopped) return 0;
    return feed_sink(*transfer, std::string_view(data, length)) ? length : 0;
  }
  if (!transfer->handler) {
    transfer->body.append(data, length);
    return length;
  }
  std::unique_lock lock(transfer->mutex);
  if (transfer->stopped || transfer->cancelled->load()) return 0;
  if (!transfer->head_frozen) {
    transfer->frozen_head = transfer->head;
    transfer->head_frozen = true;
  }
  transfer->pending.append(data, length);
  if (!transfer->delivery_queued) {
    transfer->delivery_queued = true;
    asio::post(transfer->executor, [self = transfer->shared_from_this()] { deliver(self); });
  }
  while (transfer->pending.size() >= kStreamHighWater && !transfer->stopped && !transfer->cancelled->load()) {
    transfer->drained.wait_for(lock, std::chrono::milliseconds(50));
  }
  return transfer->stopped || transfer->cancelled->load() ? 0 : length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->cancelled->load() || transfer->stopped.load() ? 1 : 0;
}

// What the pool thread reports back about one transfer.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  long os_errno = 0;
  bool connected = false;
  std::chrono::microseconds elapsed{0};
  std::string detail;
};

[[noreturn]] void raise_transport_error(const Outcome& outcome, const std::string& url, const Limits& limits) {
  const std::string address = address_of(url);
  switch (outcome.code) {
    case CURLE_OPERATION_TIMEDOUT:
      // Not connected, and stopped before the whole-request limit could
      // have passed: the connection attempt ran out of time.
      if (!outcome.connected && limits.connect.count() > 0 &&
          (limits.total.count() == 0 || outcome.elapsed < limits.total)) {
        throw TimeoutError("Connecting to " + address + " timed out after " + seconds_text(limits.connect) + ".");
      }
      throw TimeoutError("The request to " + address + " timed out after " + seconds_text(limits.total) + ".");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw ConnectionError("Could not resolve the host of " + address + ".");
    case CURLE_COULDNT_CONNECT: {
      std::string reason = outcome.os_errno ? std::strerror(static_cast<int>(outcome.os_errno)) : "no answer";
      throw ConnectionError("Could not connect to " + address + " (" + text::lower_ascii(reason) + ").");
    }
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw InvalidArgument("The address " + address + " is not a valid http or https address.");
    default: {
      // curl's own texts name the failure, not the request, so they never
      // carry a header or a token.
      std::string detail = outcome.detail.empty() ? curl().easy_strerror(outcome.code) : outcome.detail;
      while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
      throw ConnectionError("The connection to " + address + " failed: " + detail + ".");
    }
  }
}

curl_slist* append_header(curl_slist* list, const std::string& line) {
  curl_slist* grown = curl().slist_append(list, line.c_str());
  if (!grown) {
    curl().slist_free_all(list);
    throw CoreError("Out of memory while preparing an HTTP request.");
  }
  return grown;
}

// One transfer slot: an easy handle run through a multi handle of its own.
// The multi handle keeps the slot's finished connections open, so the next
// request to the same server reuses them; and driving it ourselves lets the
// progress callback run every kPollInterval, so a cancellation stops the
// transfer at once rather than at curl's next one-second wake-up.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void destroy(Slot slot) {
  if (slot.easy) curl().easy_cleanup(slot.easy);
  if (slot.multi) curl().multi_cleanup(slot.multi);
}

// Runs one configured transfer to its end on the calling thread.
CURLcode run_transfer(const Slot& slot) {
  constexpr int kPollIntervalMs = 50;
  if (curl().multi_add_handle(slot.multi, slot.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  int running = 1;
  while (running) {
    if (curl().multi_perform(slot.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running && curl().multi_poll(slot.multi, nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl().multi_info_read(slot.multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy) code = message->data.result;
  }
  curl().multi_remove_handle(slot.multi, slot.easy);
  return code;
}

}  // namespace

// Idle transfer slots of one client.
struct Client::Pool {
  std::mutex mutex;
  std::vector<Slot> idle;
  bool closed = false;

  Slot take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Slot slot = idle.back();
        idle.pop_back();
        return slot;
      }
    }
    Slot slot{curl().multi_init(), curl().easy_init()};
    if (!slot.multi || !slot.easy) {
      destroy(slot);
      throw CoreError("The HTTP client could not be initialised.");
    }
    return slot;
  }

  void give(Slot slot) {
    curl().easy_reset(slot.easy);
    {
      std::lock_guard lock(mutex);
      if (!closed && idle.size() < kIdleHandles) {
        idle.push_back(slot);
        return;
      }
    }
    destroy(slot);
  }

  void close() {
    std::vector<Slot> slots;
    {
      std::lock_guard lock(mutex);
      closed = true;
      slots.swap(idle);
    }
    for (Slot slot : slots) destroy(slot);
  }

  ~Pool() { close(); }
};

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string wanted = text::lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::string address_of(std::string_view url) {
  url = text::trim_view(url);
  std::string scheme;
  std::string_view rest = url;
  if (const auto mark = url.find("://"); mark != std::string_view::npos) {
    scheme = text::lower_ascii(url.substr(0, mark));
    rest = url.substr(mark + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return scheme.empty() ? std::string(authority) : scheme + "://" + std::string(authority);
}

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  init_curl_once();
}

Client::~Client() { pool_->close(); }

void Client::close() { pool_->close(); }

Task<Response> Client::send(Request request) { return perform(std::move(request), nullptr); }

Task<Response> Client::stream(Request request, StreamHandler handler) {
  return perform(std::move(request), std::make_shared<StreamHandler>(std::move(handler)));
}

Task<Response> Client::receive(Request request, BodySink sink) {
  return perform(std::move(request), nullptr, std::make_shared<BodySink>(std::move(sink)));
}

Task<Response> Client::stream_lines(Request request, std::function<void(const Response& head)> on_head,
                                    std::function<void(std::string_view line)> on_line) {
  auto partial = std::make_shared<std::string>();
  StreamHandler handler;
  handler.on_head = std::move(on_head);
  handler.on_chunk = [partial, on_line](std::string_view chunk) {
    std::size_t start = 0;
    while (true) {
      const auto end = chunk.find('\n', start);
      if (end == std::string_view::npos) break;
      std::string_view piece = chunk.substr(start, end - start);
      std::string line;
      if (!partial->empty()) {
        line = std::move(*partial) + std::string(piece);
        partial->clear();
        piece = line;
      }
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      on_line(piece);
      start = end + 1;
    }
    partial->append(chunk.substr(start));
  };
  Response response = co_await stream(std::move(request), std::move(handler));
  if (!partial->empty()) {
    std::string_view last = *partial;
    if (last.back() == '\r') last.remove_suffix(1);
    on_line(last);
  }
  co_return response;
}

Task<Response> Client::perform(Request request, std::shared_ptr<StreamHandler> handler,
                               std::shared_ptr<BodySink> sink) {
  auto transfer = std::make_shared<Transfer>();
  transfer->handler = std::move(handler);
  transfer->sink = std::move(sink);
  transfer->executor = co_await asio::this_coro::executor;
  const Limits limits = request.limits.value_or(options_.limits);
  const std::shared_ptr<Pool> pool = pool_;
  const ClientOptions& options = options_;

  // Whatever ends this call, a delivery still queued on the loop must not
  // reach a handler whose caller has gone.
  struct FinishGuard {
    Transfer& transfer;
    ~FinishGuard() {
      std::lock_guard lock(transfer.mutex);
      transfer.finished = true;
    }
  } guard{*transfer};

  Outcome outcome;
  co_await async::run_on_own_thread([&](const std::atomic<bool>& cancelled) {
    Outcome& result = outcome;
    transfer->cancelled = &cancelled;
    if (cancelled.load()) return;  // cancelled before the transfer began

    Slot slot = pool->take();
    CURL* easy = slot.easy;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    const std::string no_proxy = no_proxy_list();
    try {
      for (const auto& [name, value] : request.headers) headers = append_header(headers, name + ": " + value);
      // No "Expect: 100-continue" round trip before a request body.
      headers = append_header(headers, "Expect:");
    } catch (...) {
      pool->give(slot);
      throw;
    }

    curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    const char* protocols = request.https_only ? "https" : "http,https";
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (const char* trust = std::getenv("SSL_CERT_FILE"); trust && *trust) {
      curl().easy_setopt(easy, CURLOPT_CAINFO, trust);
    }
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (!options.bearer_token.empty()) {
      // Given to curl as the bearer credential rather than as a plain header,
      // so that curl withholds it from any other host a redirect leads to.
      curl().easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
      curl().easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, options.bearer_token.c_str());
    }
    if (request.method == "GET") {
      curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      curl().easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body && request.method != "GET" && request.method != "HEAD") {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
      curl().easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // A sink writes what it gets (to disk, for downloads): fewer, larger
    // pieces mean fewer writes.
    if (transfer->sink) curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, kSinkBufferBytes);
    curl().easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());

    result.code = run_transfer(slot);
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
    curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &result.os_errno);
    curl_off_t connect_time = 0;
    curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    result.connected = connect_time > 0;
    curl_off_t total_time = 0;
    curl().easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total_time);
    result.elapsed = std::chrono::microseconds(total_time);
    result.detail = error_buffer;
    curl().slist_free_all(headers);
    pool->give(slot);
    // An answer without a body still shows its head to the sink.
    if (transfer->sink && result.code == CURLE_OK && !cancelled.load()) {
      transfer->head.status = static_cast<int>(result.status);
      feed_sink(*transfer, {});
    }
  });

  if (transfer->handler || transfer->sink) {
    std::exception_ptr handler_error;
    {
      std::lock_guard lock(transfer->mutex);
      handler_error = transfer->handler_error;
    }
    if (handler_error) std::rethrow_exception(handler_error);
  }
  if (outcome.code != CURLE_OK) raise_transport_error(outcome, request.url, limits);

  Response response = std::move(transfer->head);
  if (outcome.status > 0) response.status = static_cast<int>(outcome.status);
  if (transfer->handler) {
    // What the loop has not been handed yet, and the head of an answer
    // without a body.
    std::string rest;
    std::optional<Response> head;
    {
      std::lock_guard lock(transfer->mutex);
      rest.swap(transfer->pending);
      if (!transfer->head_sent) {
        transfer->head_sent = true;
        head = response;
      }
      transfer->finished = true;
    }
    if (head && transfer->handler->on_head) transfer->handler->on_head(*head);
    if (!rest.empty() && transfer->handler->on_chunk) transfer->handler->on_chunk(rest);
  } else {
    response.body = std::move(transfer->body);
  }
  co_return response;
}

}  // namespace korvane::http
