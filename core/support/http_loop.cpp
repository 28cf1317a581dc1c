#include "core/support/http_loop.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>

#include "core/support/curl_library.hpp"
#include "core/support/errors.hpp"

namespace korvane::http {

// One socket curl asked the loop to watch. The descriptor only borrows it:
// curl opens and closes its sockets itself and tells us before it closes one
// (CURL_POLL_REMOVE), when the descriptor lets go of it without closing it.
struct LoopMulti::Watch {
  Watch(const async::Executor& executor, curl_socket_t socket) : descriptor(executor, socket), socket(socket) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  int wanted = 0;         // CURL_POLL_IN / _OUT / _INOUT
  bool reading = false;   // a wait for readability is pending
  bool writing = false;   // ... for writability
  bool removed = false;   // curl is done with it; late wake-ups do nothing
};

// One transfer between curl_multi_add_handle and its end.
struct LoopMulti::Pending {
  asio::steady_timer* done;  // cancelled when the transfer has ended
  CURLcode code = CURLE_OK;
  bool finished = false;
};

// Takes the transfer out of the multi handle on every way out of `run`
// (curl forgets an unfinished one and closes its connection), and lets go
// of the loop once the last transfer has left.
class LoopMulti::Attached {
 public:
  Attached(LoopMulti& multi, CURL* easy, Pending& pending) : multi_(multi), easy_(easy), pending_(pending) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (!pending_.finished) {
      pending_.finished = true;
      curl().multi_remove_handle(multi_.multi_, easy_);
    }
    if (--multi_.transfers_ == 0) multi_.unbind();
  }

 private:
  LoopMulti& multi_;
  CURL* easy_;
  Pending& pending_;
};

std::shared_ptr<LoopMulti> LoopMulti::create(long kept_connections) {
  std::shared_ptr<LoopMulti> made(new LoopMulti());
  made->multi_ = curl().multi_init();
  if (!made->multi_) throw CoreError("The HTTP client could not be initialised.");
  curl().multi_setopt(made->multi_, CURLMOPT_SOCKETFUNCTION, &LoopMulti::on_socket);
  curl().multi_setopt(made->multi_, CURLMOPT_SOCKETDATA, made.get());
  curl().multi_setopt(made->multi_, CURLMOPT_TIMERFUNCTION, &LoopMulti::on_timer);
  curl().multi_setopt(made->multi_, CURLMOPT_TIMERDATA, made.get());
  // A fixed number rather than curl's default, which follows the number of
  // transfers added at the moment.
  curl().multi_setopt(made->multi_, CURLMOPT_MAXCONNECTS, kept_connections);
  return made;
}

LoopMulti::~LoopMulti() {
  unbind();
  // Closes the kept connections; the callbacks it calls find nothing bound.
  if (multi_) curl().multi_cleanup(multi_);
}

bool LoopMulti::serves(const async::Executor& executor) const { return !executor_ || *executor_ == executor; }

void LoopMulti::bind(const async::Executor& executor) {
  if (executor_) return;
  executor_ = executor;
  timer_ = std::make_unique<asio::steady_timer>(executor);
}

void LoopMulti::unbind() {
  // With no transfer left curl watches nothing (a kept connection is not
  // watched); whatever is left is let go of, never closed.
  for (auto& [socket, watch] : watches_) {
    watch->removed = true;
    watch->descriptor.release();
  }
  watches_.clear();
  timer_.reset();
  executor_.reset();
}

Task<CURLcode> LoopMulti::run(CURL* easy) {
  const async::Executor executor = co_await asio::this_coro::executor;
  const std::shared_ptr<LoopMulti> self = shared_from_this();
  bind(executor);
  asio::steady_timer done(executor, async::Clock::time_point::max());
  Pending pending{&done};
  curl().easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&pending));
  ++transfers_;
  if (curl().multi_add_handle(multi_, easy) != CURLM_OK) {
    if (--transfers_ == 0) unbind();
    throw CoreError("The HTTP client could not start a transfer.");
  }
  Attached attached(*this, easy, pending);
  // Started here rather than from the timer curl has just asked for: the
  // request goes out now, not a turn of the loop later (on a busy machine a
  // turn may mean a wait for the processor). It may even end here.
  act(CURL_SOCKET_TIMEOUT, 0);
  if (!pending.finished) {
    std::error_code woken;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
  // Woken without an end: the caller was cancelled; `attached` stops it.
  if (!pending.finished) async::throw_cancelled();
  co_return pending.code;
}

int LoopMulti::on_socket(CURL*, curl_socket_t socket, int what, void* self, void* known) {
  return static_cast<LoopMulti*>(self)->watch(socket, what, known);
}

int LoopMulti::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* multi = static_cast<LoopMulti*>(self);
  if (!multi->timer_) return 0;  // being cleaned up
  if (timeout_ms < 0) {
    multi->timer_->cancel();
    return 0;
  }
  // Even a zero wait goes through the loop: curl must not be called back
  // from inside its own callback.
  multi->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
  multi->timer_->async_wait([weak = multi->weak_from_this()](std::error_code error) {
    const auto alive = weak.lock();
    if (!alive || error || !alive->executor_) return;
    alive->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

int LoopMulti::watch(curl_socket_t socket, int what, const void* known) {
  if (what == CURL_POLL_REMOVE) {
    forget(socket);
    return 0;
  }
  auto found = watches_.find(socket);
  // curl hands back what we assigned to a socket it knows; a watch it does
  // not know of is left from a socket closed behind our back whose number
  // came back.
  if (found != watches_.end() && found->second.get() != known) {
    forget(socket);
    found = watches_.end();
  }
  if (!executor_) return 0;  // being cleaned up: nothing to watch with
  if (found == watches_.end()) {
    try {
      auto made = std::make_shared<Watch>(*executor_, socket);
      found = watches_.emplace(socket, std::move(made)).first;
    } catch (const std::exception&) {
      return -1;  // curl fails the transfers rather than wait forever
    }
    curl().multi_assign(multi_, socket, found->second.get());
  }
  found->second->wanted = what;
  arm(found->second);
  return 0;
}

void LoopMulti::forget(curl_socket_t socket) {
  const auto found = watches_.find(socket);
  if (found == watches_.end()) return;
  found->second->removed = true;
  // Ends its pending waits (they do nothing) and leaves the socket open.
  found->second->descriptor.release();
  watches_.erase(found);
}

void LoopMulti::arm(const std::shared_ptr<Watch>& watch) {
  if (watch->removed) return;
  const auto wait = [&](bool& pending, asio::posix::descriptor_base::wait_type type, int direction) {
    if (pending) return;
    pending = true;
    watch->descriptor.async_wait(type, [weak = weak_from_this(), watch, direction](std::error_code error) {
      if (const auto alive = weak.lock()) alive->on_ready(watch, direction, error);
    });
  };
  if (watch->wanted & CURL_POLL_IN) wait(watch->reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  if (watch->wanted & CURL_POLL_OUT) wait(watch->writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

void LoopMulti::on_ready(const std::shared_ptr<Watch>& watch, int direction, std::error_code error) {
  (direction == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (watch->removed || error == asio::error::operation_aborted) return;
  const int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(watch->wanted & wanted)) return;  // curl stopped asking for this
  act(watch->socket, error ? CURL_CSELECT_ERR : direction);
  // curl says what it wants only when that changes: wait again for what it
  // still wants (after a partial read, the socket is ready at once).
  arm(watch);
}

void LoopMulti::act(curl_socket_t socket, int events) {
  int running = 0;
  curl().multi_socket_action(multi_, socket, events, &running);
  collect_finished();
}

void LoopMulti::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl().multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal: copy what it says first.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    char* data = nullptr;
    curl().easy_getinfo(easy, CURLINFO_PRIVATE, &data);
    auto* pending = reinterpret_cast<Pending*>(data);
    curl().multi_remove_handle(multi_, easy);
    pending->code = code;
    pending->finished = true;
    pending->done->cancel();
  }
}

}  // namespace korvane::http
