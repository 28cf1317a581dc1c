#pragma once
// libcurl's multi interface driven by the event loop itself: curl says
// through its socket and timer callbacks which descriptors to watch and when
// to wake it; the loop watches them (asio's stream_descriptor async_wait) and
// keeps one timer, and tells curl what happened (curl_multi_socket_action).
// Every transfer of the multi handle and every callback of theirs then runs
// on the loop, between its other work: no thread per transfer, no hand-off.
//
// The multi handle keeps finished connections open (up to the number given)
// for the next transfer to the same server. Its transfers share one loop:
// while any runs, it serves coroutines of that loop only (`serves`). Once
// none runs it lets go of the loop's timer and descriptors, so that it may
// outlive the loop and serve another (a test's fresh loop).
//
// For core/support/http*.cpp only.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "core/support/async.hpp"

namespace korvane::http {

class LoopMulti : public std::enable_shared_from_this<LoopMulti> {
 public:
  // Throws CoreError when curl cannot make a multi handle.
  static std::shared_ptr<LoopMulti> create(long kept_connections);
  ~LoopMulti();
  LoopMulti(const LoopMulti&) = delete;
  LoopMulti& operator=(const LoopMulti&) = delete;

  // Whether a coroutine on `executor` may run a transfer here now.
  bool serves(const async::Executor& executor) const;

  // Runs the configured `easy` to its end on the calling coroutine's loop and
  // returns curl's result. Its callbacks run on the loop, inside curl's
  // calls: they must not call curl's multi functions (a cancellation they
  // emit takes effect once they have returned). When the caller is
  // cancelled the transfer is removed at once (its connection closed, as
  // curl does with an unfinished transfer) and the cancellation is raised.
  // CURLOPT_PRIVATE of `easy` belongs to this call.
  Task<CURLcode> run(CURL* easy);

 private:
  struct Watch;
  struct Pending;
  class Attached;

  LoopMulti() = default;
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* known);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  void bind(const async::Executor& executor);
  void unbind();
  int watch(curl_socket_t socket, int what, const void* known);
  void forget(curl_socket_t socket);
  void arm(const std::shared_ptr<Watch>& watch);
  void on_ready(const std::shared_ptr<Watch>& watch, int direction, std::error_code error);
  void act(curl_socket_t socket, int events);
  void collect_finished();

  CURLM* multi_ = nullptr;
  std::optional<async::Executor> executor_;       // while transfers run
  std::unique_ptr<asio::steady_timer> timer_;     // idem
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::size_t transfers_ = 0;
};

}  // namespace korvane::http
