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

// 15 s to connect and no limit on the transfer: a slow download never times
// out, a server that does not answer does.
http::Limits download_limits();

class ClientLease {
 public:
  explicit ClientLease(http::Client* given);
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
