#include "core/support/http.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/support/curl_library.hpp"
#include "core/support/errors.hpp"
#include "core/support/http_loop.hpp"
#include "core/support/own_thread.hpp"
#include "core/support/text.hpp"

namespace korvane::http {
namespace {

// The receive buffer of a transfer into a sink.
constexpr long kSinkBufferBytes = 256 * 1024;
// Finished connections a client keeps open, and idle transfer handles and
// slots it keeps. A calibration sends a batch of up to its agent ceiling at
// once, again and again: beyond this number it reconnects for every batch.
constexpr std::size_t kKept = 64;

// curl counts a stall in whole seconds.
std::chrono::seconds stall_seconds(const Limits& limits) {
  return std::chrono::ceil<std::chrono::seconds>(limits.stall);
}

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

// What curl's callbacks fill in while one transfer runs; only the thread
// that runs the transfer (the loop, or a receive's own thread) touches it
// until the transfer has ended.
struct Transfer {
  Response head;
  std::string body;  // the whole body, when nothing consumes it as it comes
  // Stream and receive: the body goes to these as it arrives, the head first.
  bool consumed = false;
  std::function<void(const Response& head)> on_head;
  std::function<void(std::string_view chunk)> on_chunk;
  bool head_delivered = false;
  std::exception_ptr consumer_error;  // a consumer threw: the transfer stops
  // A receive on its own thread: set when its caller is cancelled.
  const std::atomic<bool>* cancelled = nullptr;

  bool stopped() const { return consumer_error || (cancelled && cancelled->load()); }

  // Hands the head (once) and `data` to the consumer. False when it threw.
  bool deliver(std::string_view data) {
    try {
      if (!head_delivered) {
        head_delivered = true;
        if (on_head) on_head(head);
      }
      if (!data.empty() && on_chunk) on_chunk(data);
      return true;
    } catch (...) {
      if (!consumer_error) consumer_error = std::current_exception();
      return false;
    }
  }
};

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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->consumed) {
    transfer->body.append(data, length);
    return length;
  }
  // Less than was handed over stops the transfer.
  if (transfer->stopped()) return 0;
  return transfer->deliver(std::string_view(data, length)) ? length : 0;
}

// Only a receive on its own thread has a progress callback: there it is
// how a cancellation reaches curl while no body flows.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopped() ? 1 : 0;
}

// What a finished transfer tells about itself.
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
    case CURLE_OPERATION_TIMEDOUT: {
      // Stopped before the whole-request limit could have passed: the
      // connection attempt ran out of time, or the connection stalled.
      const bool early = limits.total.count() == 0 || outcome.elapsed < limits.total;
      if (!outcome.connected && limits.connect.count() > 0 && early) {
        throw TimeoutError("Connecting to " + address + " timed out after " + seconds_text(limits.connect) + ".");
      }
      if (outcome.connected && limits.stall.count() > 0 && early) {
        throw TimeoutError("The connection to " + address + " stalled with nothing sent or received for " +
                           seconds_text(stall_seconds(limits)) + ".");
      }
      throw TimeoutError("The request to " + address + " timed out after " + seconds_text(limits.total) + ".");
    }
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
      throw ConnectionError("The connection to " + address + " failed: " + text::full_stop(text::trim(detail)));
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

// What curl reads from while a configured transfer runs.
struct Setup {
  curl_slist* headers = nullptr;
  std::string no_proxy = no_proxy_list();
  char error[CURL_ERROR_SIZE] = {};

  Setup() = default;
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() { curl().slist_free_all(headers); }
};

// Sets `easy` up for `request`; `transfer` and `setup` must outlive it.
void configure(CURL* easy, const Request& request, const ClientOptions& options, const Limits& limits,
               Transfer& transfer, Setup& setup) {
  for (const auto& [name, value] : request.headers) setup.headers = append_header(setup.headers, name + ": " + value);
  // No "Expect: 100-continue" round trip before a request body.
  setup.headers = append_header(setup.headers, "Expect:");

  curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (const char* trust = std::getenv("SSL_CERT_FILE"); trust && *trust) {
    curl().easy_setopt(easy, CURLOPT_CAINFO, trust);
  }
  curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(easy, CURLOPT_NOPROXY, setup.no_proxy.c_str());
  curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, setup.error);
  curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.stall.count() > 0) {
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_seconds(limits).count()));
  }
  curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl().easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl().easy_setopt(easy, CURLOPT_HTTPHEADER, setup.headers);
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
  curl().easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

Outcome outcome_of(CURL* easy, CURLcode code, const Setup& setup) {
  Outcome outcome;
  outcome.code = code;
  curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &outcome.os_errno);
  // A kept connection that is used again has no connect time of its own,
  // but reaches the start of the transfer.
  curl_off_t connect_time = 0;
  curl_off_t pretransfer_time = 0;
  curl().easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl().easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time);
  outcome.connected = connect_time > 0 || pretransfer_time > 0;
  curl_off_t total_time = 0;
  curl().easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total_time);
  outcome.elapsed = std::chrono::microseconds(total_time);
  outcome.detail = setup.error;
  return outcome;
}

// The answer of an ended transfer, or the error it ended with.
Response conclude(Transfer& transfer, const Outcome& outcome, const Request& request, const Limits& limits) {
  if (transfer.consumer_error) std::rethrow_exception(transfer.consumer_error);
  if (outcome.code != CURLE_OK) raise_transport_error(outcome, request.url, limits);
  Response response = std::move(transfer.head);
  if (outcome.status > 0) response.status = static_cast<int>(outcome.status);
  if (!transfer.consumed) response.body = std::move(transfer.body);
  return response;
}

// A receive's transfer slot: an easy handle run through a multi handle of
// its own on the receive's thread. The multi handle keeps the slot's
// finished connections open, so the next receive from the same server
// reuses them; and driving it ourselves lets the progress callback run
// every kPollIntervalMs, so a cancellation stops the transfer at once
// rather than at curl's next one-second wake-up.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::uint64_t generation = 0;  // the client's closes before it was made
};

void destroy(Slot slot) {
  if (slot.easy) curl().easy_cleanup(slot.easy);
  if (slot.multi) curl().multi_cleanup(slot.multi);
}

// Runs one configured transfer to its end on the calling thread.
CURLcode run_on_this_thread(const Slot& slot) {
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

// What one client keeps between requests. The loop's part (the multi handle
// and the idle easy handles) is touched on the loop only; the receive slots
// from receive threads, under the mutex.
struct Client::Pool {
  std::shared_ptr<LoopMulti> multi;
  std::vector<CURL*> idle_easy;

  std::mutex mutex;
  std::vector<Slot> idle_slots;
  std::uint64_t generation = 0;  // closes so far: a slot older than the last is not kept

  // The multi handle for a transfer of a coroutine on `executor`: the
  // client's own, unless that one is busy on another loop (a client serves
  // one loop at a time); then one of the transfer's own.
  std::shared_ptr<LoopMulti> multi_for(const async::Executor& executor) {
    if (!multi) multi = LoopMulti::create(static_cast<long>(kKept));
    if (multi->serves(executor)) return multi;
    return LoopMulti::create(static_cast<long>(kKept));
  }

  CURL* take_easy() {
    if (!idle_easy.empty()) {
      CURL* easy = idle_easy.back();
      idle_easy.pop_back();
      return easy;
    }
    CURL* easy = curl().easy_init();
    if (!easy) throw CoreError("The HTTP client could not be initialised.");
    return easy;
  }

  void give_easy(CURL* easy) {
    curl().easy_reset(easy);
    if (idle_easy.size() < kKept) {
      idle_easy.push_back(easy);
      return;
    }
    curl().easy_cleanup(easy);
  }

  Slot take_slot() {
    {
      std::lock_guard lock(mutex);
      if (!idle_slots.empty()) {
        Slot slot = idle_slots.back();
        idle_slots.pop_back();
        return slot;
      }
    }
    Slot slot{curl().multi_init(), curl().easy_init(), 0};
    {
      std::lock_guard lock(mutex);
      slot.generation = generation;
    }
    if (!slot.multi || !slot.easy) {
      destroy(slot);
      throw CoreError("The HTTP client could not be initialised.");
    }
    return slot;
  }

  void give_slot(Slot slot) {
    curl().easy_reset(slot.easy);
    {
      std::lock_guard lock(mutex);
      if (slot.generation == generation && idle_slots.size() < kKept) {
        idle_slots.push_back(slot);
        return;
      }
    }
    destroy(slot);
  }

  // On the loop. Transfers in flight keep the multi handle they run in
  // until they end; the next ones get a new one.
  void close() {
    multi.reset();
    for (CURL* easy : idle_easy) curl().easy_cleanup(easy);
    idle_easy.clear();
    std::vector<Slot> slots;
    {
      std::lock_guard lock(mutex);
      ++generation;
      slots.swap(idle_slots);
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
  curl();
}

Client::~Client() { pool_->close(); }

void Client::close() { pool_->close(); }

Task<Response> Client::send(Request request) { co_return co_await perform_on_loop(std::move(request), nullptr); }

Task<Response> Client::stream(Request request, StreamHandler handler) {
  co_return co_await perform_on_loop(std::move(request), &handler);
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

Task<Response> Client::perform_on_loop(Request request, StreamHandler* handler) {
  const Limits limits = request.limits.value_or(options_.limits);
  const std::shared_ptr<Pool> pool = pool_;
  const std::shared_ptr<LoopMulti> multi = pool->multi_for(co_await asio::this_coro::executor);

  Transfer transfer;
  if (handler) {
    transfer.consumed = true;
    transfer.on_head = std::move(handler->on_head);
    transfer.on_chunk = std::move(handler->on_chunk);
  }
  // The easy handle goes back to the client once `multi` is done with it
  // (run has returned, whichever way).
  struct Lease {
    Pool& pool;
    CURL* easy;
    ~Lease() { pool.give_easy(easy); }
  } lease{*pool, pool->take_easy()};
  Setup setup;
  configure(lease.easy, request, options_, limits, transfer, setup);

  const CURLcode code = co_await multi->run(lease.easy);
  Response response = conclude(transfer, outcome_of(lease.easy, code, setup), request, limits);
  // An answer without a body still shows its head.
  if (transfer.consumed && !transfer.head_delivered && transfer.on_head) transfer.on_head(response);
  co_return response;
}

Task<Response> Client::receive(Request request, BodySink sink) {
  const Limits limits = request.limits.value_or(options_.limits);
  const std::shared_ptr<Pool> pool = pool_;
  const ClientOptions& options = options_;
  Transfer transfer;
  transfer.consumed = true;
  transfer.on_head = std::move(sink.on_head);
  transfer.on_chunk = std::move(sink.on_chunk);

  Outcome outcome;
  co_await async::run_on_own_thread([&](const std::atomic<bool>& cancelled) {
    // The flag lives as long as this call only.
    transfer.cancelled = &cancelled;
    struct Unwatch {
      Transfer& transfer;
      ~Unwatch() { transfer.cancelled = nullptr; }
    } unwatch{transfer};
    if (cancelled.load()) return;  // cancelled before the transfer began
    Slot slot = pool->take_slot();
    struct Lease {
      Pool& pool;
      Slot slot;
      ~Lease() { pool.give_slot(slot); }
    } lease{*pool, slot};
    Setup setup;
    configure(slot.easy, request, options, limits, transfer, setup);
    // A sink writes what it gets (to disk, for downloads): fewer, larger
    // pieces mean fewer writes.
    curl().easy_setopt(slot.easy, CURLOPT_BUFFERSIZE, kSinkBufferBytes);
    curl().easy_setopt(slot.easy, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(slot.easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(slot.easy, CURLOPT_XFERINFODATA, &transfer);
    outcome = outcome_of(slot.easy, run_on_this_thread(slot), setup);
    // An answer without a body still shows its head to the sink, here.
    if (outcome.code == CURLE_OK && !transfer.stopped() && !transfer.head_delivered) {
      transfer.head.status = static_cast<int>(outcome.status);
      transfer.deliver({});
    }
  });
  co_return conclude(transfer, outcome, request, limits);
}

}  // namespace korvane::http
