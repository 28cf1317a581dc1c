#include "core/downloads/client.hpp"

namespace korvane::downloads {

http::Limits download_limits() {
  return http::Limits{.connect = std::chrono::seconds(15), .total = std::chrono::milliseconds(0),
                      .stall = std::chrono::seconds(60)};
}

ClientLease::ClientLease(http::Client* given, http::Limits limits) {
  if (!given) owned_ = std::make_unique<http::Client>(http::ClientOptions{"", limits});
  client_ = given ? given : owned_.get();
}

ClientLease::~ClientLease() {
  if (owned_) owned_->close();
}

}  // namespace korvane::downloads
