#include "core/downloads/client.hpp"

namespace korvane::downloads {

http::Limits download_limits() { return http::Limits{std::chrono::seconds(15), std::chrono::milliseconds(0)}; }

ClientLease::ClientLease(http::Client* given) {
  if (!given) owned_ = std::make_unique<http::Client>(http::ClientOptions{"", download_limits()});
  client_ = given ? given : owned_.get();
}

ClientLease::~ClientLease() {
  if (owned_) owned_->close();
}

}  // namespace korvane::downloads
