#pragma once
// The HTTP client of a download: the caller's, or one of the download's own
// with the download time limits, closed when the download ends however it
// ends.

#include <memory>
#include <string>

#include "core/downloads/progress.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/http.hpp"

namespace korvane::downloads {

// The time limits of a download's connections: 15 s to connect; no limit
// on the transfer as a whole, so a slow download never times out; and 60 s
// with nothing sent or received once connected (the download's write
// limit: no chunk to write for that long), so that a hub that took the
// request and went quiet, before its answer or within the body, does not
// hold a download for good. Obtaining a connection takes no wait of its own
// beyond the connect limit, so the 15 s allowed for it always hold: the
// client takes a kept connection or opens one at once, and never queues a
// request for a free one (curl queues only under connection caps or
// PIPEWAIT, which it does not set).
http::Limits download_limits();

class ClientLease {
 public:
  // Without a client given, one of the lease's own with `limits`.
  explicit ClientLease(http::Client* given, http::Limits limits = download_limits());
  ~ClientLease();
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  http::Client& get() { return *client_; }

 private:
  std::unique_ptr<http::Client> owned_;
  http::Client* client_;
};

// Awaits `transfer`; a failure of the transport (no connection, a time
// limit, a broken stream, an address that is not http) becomes a
// DownloadError reading `prefix` and the transport's own text. Everything
// else, a cancellation included, passes unchanged.
template <class T>
Task<T> transport_failures_as(std::string prefix, Task<T> transfer) {
  std::string text;
  try {
    co_return co_await std::move(transfer);
  } catch (const ConnectionError& error) {
    text = error.what();
  } catch (const TimeoutError& error) {
    text = error.what();
  } catch (const InvalidArgument& error) {
    text = error.what();
  }
  throw DownloadError(prefix + text);
}

}  // namespace korvane::downloads
