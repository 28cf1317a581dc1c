#pragma once
// A fake Hugging Face hub on 127.0.0.1, in the test's own process: the
// repository listing (`/api/models/<repo>/tree/main?recursive=1`, with LFS
// sizes and SHA-256 digests) and the files (`/<repo>/resolve/main/<path>`,
// large files redirected once to `/cdn/...` as the real hub does), with
// `Range` requests answered 206 or 416. Per file it can also ignore ranges
// (answer 200), cut a transfer after some bytes, trickle it or stall it
// until the client goes away, or send other bytes than it lists. It records every request:
// the range asked, the status, the bytes sent and whether the client closed
// the connection before the end.
//
// File content is generated (a repeating pseudo-random pattern shifted by a
// seed), so a file of gigabytes costs no memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fakes {

struct HubFile {
  std::string path;
  std::int64_t size = 0;
  std::uint32_t seed = 1;
  bool lfs = true;  // listed with an "lfs" object: size and SHA-256 "oid"
};

// How the hub answers requests for one file; changeable at any time.
struct HubBehaviour {
  bool ignore_range = false;              // 200 with the whole file to a range request
  std::optional<std::int64_t> cut_after;  // close the connection after this many bytes (once)
  // After this many bytes, send 1 KiB every 10 ms until the client leaves.
  std::optional<std::int64_t> trickle_after;
  // After this many bytes of the body (0: right after the head), send
  // nothing more and keep the connection open until the client leaves.
  std::optional<std::int64_t> stall_after;
  bool corrupt = false;                   // one byte differs from what the listing describes
  int status = 0;                         // answer this status with a short error body instead
  // Pace the body: `chunk_bytes` per write with `chunk_delay` between writes.
  std::int64_t chunk_bytes = 1 << 20;
  std::chrono::milliseconds chunk_delay{0};
};

struct HubRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string range;  // the Range header, empty when none
  int status = 0;
  std::int64_t bytes_sent = 0;
  bool complete = false;       // the whole answer went out
  bool client_closed = false;  // a write failed: the client had gone
};

class FakeHub {
 public:
  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>

  void add_repository(const std::string& repo_id, const std::vector<HubFile>& files);
  // Replaces the listing the hub sends for a repository, for listings the
  // files do not describe (odd paths, missing sizes).
  void set_listing(const std::string& repo_id, const nlohmann::json& listing);
  void set_behaviour(const std::string& repo_id, const std::string& path, const HubBehaviour& behaviour);

  // The bytes of a file as listed, and their SHA-256.
  std::string content(const std::string& repo_id, const std::string& path, std::int64_t offset = 0,
                      std::optional<std::int64_t> length = std::nullopt) const;
  std::string sha256(const std::string& repo_id, const std::string& path) const;

  std::vector<HubRequest> requests() const;
  // Requests whose path contains `path_part`.
  std::vector<HubRequest> requests_for(const std::string& path_part) const;
  // Waits until `condition` holds over the requests (checked on every
  // change); false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<HubRequest>&)>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::fakes
