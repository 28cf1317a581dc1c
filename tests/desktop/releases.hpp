#pragma once
// Test equipment for the self-updater: a minisign key of the test's own, a
// certificate authority that only the test trusts with a certificate for
// 127.0.0.1, and a release feed served over HTTPS on 127.0.0.1.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace korvane::shell::testing {

// The trusted comment a release's signature carries: minisign's fields and
// the package's version, as the updater reads it.
std::string release_comment(std::string_view version);

// A fresh Ed25519 key pair in minisign's format.
class SigningKey {
 public:
  SigningKey();
  // Another fresh key pair that carries `other`'s key id.
  static SigningKey with_id_of(const SigningKey& other);
  // Base64 of the public-key file (a comment line and the key line), as the
  // updater's setting holds it.
  std::string public_key() const;
  // Base64 of minisign's signature file of `data` (its BLAKE2b-512 hash
  // signed) whose trusted comment names `version` as releases do.
  std::string sign(std::string_view data, std::string_view version) const;
  // The same with a trusted comment of the caller's.
  std::string sign_with_comment(std::string_view data, std::string_view trusted_comment) const;

 private:
  unsigned char id_[8];
  unsigned char public_[32];
  unsigned char secret_[64];
};

// Made by the openssl tool in `folder`: a certificate authority (`ca`) and,
// signed by it, the key and certificate of a server at 127.0.0.1.
struct Certificates {
  std::filesystem::path ca, certificate, key;
  static Certificates make(const std::filesystem::path& folder);
};

// An HTTPS server on 127.0.0.1 that answers GET of the paths it was given.
class ReleaseFeed {
 public:
  explicit ReleaseFeed(const Certificates& certificates);
  ~ReleaseFeed();
  ReleaseFeed(const ReleaseFeed&) = delete;

  std::string url(std::string_view path) const;
  void serve(const std::string& path, std::string body);
  // Answers of `path` wait until it is released; release() frees them all.
  void hold(const std::string& path);
  void release();
  // How many requests of `path` have come in (held ones too).
  int requests(const std::string& path) const;
  // Waits until `count` requests of `path` have come in; false when fewer
  // had at the limit.
  bool wait_for_requests(const std::string& path, int count, std::chrono::seconds limit);

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> requests_;
  std::vector<std::string> held_;
};

// The release manifest of `version` with one package for this platform.
std::string release_manifest(const std::string& version, const std::string& url, const std::string& signature);

// A gzip-compressed tar archive of `files` (name, content), executable
// unless told otherwise.
std::string package_archive(const std::vector<std::pair<std::string, std::string>>& files, bool executable = true);

}  // namespace korvane::shell::testing
