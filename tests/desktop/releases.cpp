#include "releases.hpp"

#include <httplib.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "desktop/src/lib/child_process.hpp"
#include "desktop/src/lib/updates.hpp"

namespace korvane::shell::testing {
namespace {

namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string bytes(const unsigned char* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

void run(std::vector<std::string> argv) {
  const std::string name = argv.at(0) + " " + argv.at(1);
  auto child = ChildProcess::spawn({.argv = std::move(argv), .set_environment = {}});
  if (!child.wait_for_end(std::chrono::minutes(1)) || child.ended()->code != 0) throw std::runtime_error(name + " failed");
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

SigningKey::SigningKey() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_keypair(public_, secret_);
  randombytes_buf(id_, sizeof id_);
}

std::string SigningKey::public_key() const {
  char id[17];
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", id_[7 - i]);
  const std::string file = "untrusted comment: minisign public key " + std::string(id) + "\n" +
                           base64("Ed" + bytes(id_, sizeof id_) + bytes(public_, sizeof public_)) + "\n";
  return base64(file);
}

std::string release_comment(std::string_view version) {
  return "timestamp:1700000000\tfile:korvane.tar.gz\tversion:" + std::string(version);
}

SigningKey SigningKey::with_id_of(const SigningKey& other) {
  SigningKey key;
  std::copy(std::begin(other.id_), std::end(other.id_), key.id_);
  return key;
}

std::string SigningKey::sign(std::string_view data, std::string_view version) const {
  return sign_with_comment(data, release_comment(version));
}

std::string SigningKey::sign_with_comment(std::string_view data, std::string_view trusted_comment) const {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, hash, sizeof hash, secret_);
  const std::string trusted(trusted_comment);
  const std::string covered = bytes(signature, sizeof signature) + trusted;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), secret_);
  const std::string file = "untrusted comment: signature from minisign secret key\n" +
                           base64("ED" + bytes(id_, sizeof id_) + bytes(signature, sizeof signature)) + "\n" +
                           "trusted comment: " + trusted + "\n" + base64(bytes(global, sizeof global)) + "\n";
  return base64(file);
}

Certificates Certificates::make(const fs::path& folder) {
  Certificates made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const fs::path ca_key = folder / "ca.key", request = folder / "server.csr", extensions = folder / "server.ext";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", ca_key.string(), "-out", made.ca.string(), "-days", "2", "-subj",
                       "/CN=Korvane test authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  run(ca);
  std::vector<std::string> server = {"openssl", "req"};
  server.insert(server.end(), ec.begin(), ec.end());
  server.insert(server.end(), {"-keyout", made.key.string(), "-out", request.string(), "-subj", "/CN=127.0.0.1"});
  run(server);
  std::ofstream(extensions) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run({"openssl", "x509", "-req", "-in", request.string(), "-CA", made.ca.string(), "-CAkey", ca_key.string(),
       "-CAcreateserial", "-out", made.certificate.string(), "-days", "2", "-extfile", extensions.string()});
  return made;
}

ReleaseFeed::ReleaseFeed(const Certificates& certificates)
    : server_(std::make_unique<httplib::SSLServer>(certificates.certificate.c_str(), certificates.key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("the release feed's certificate was not taken");
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock guard(lock_);
    ++requests_[request.path];
    changed_.notify_all();
    changed_.wait(guard, [&] { return std::find(held_.begin(), held_.end(), request.path) == held_.end(); });
    const auto found = bodies_.find(request.path);
    if (found == bodies_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the release feed cannot listen");
  // Bound and listening already: connections wait in the backlog until the
  // thread accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ReleaseFeed::~ReleaseFeed() {
  release();
  server_->stop();
  thread_.join();
}

std::string ReleaseFeed::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ReleaseFeed::serve(const std::string& path, std::string body) {
  const std::lock_guard guard(lock_);
  bodies_[path] = std::move(body);
}

void ReleaseFeed::hold(const std::string& path) {
  const std::lock_guard guard(lock_);
  held_.push_back(path);
}

void ReleaseFeed::release() {
  const std::lock_guard guard(lock_);
  held_.clear();
  changed_.notify_all();
}

int ReleaseFeed::requests(const std::string& path) const {
  const std::lock_guard guard(lock_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

bool ReleaseFeed::wait_for_requests(const std::string& path, int count, std::chrono::seconds limit) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, limit, [&] {
    const auto found = requests_.find(path);
    return found != requests_.end() && found->second >= count;
  });
}

std::string release_manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return nlohmann::json{{"version", version},
                        {"notes", "Fixes and improvements."},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{std::string(release_target()), {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

std::string package_archive(const std::vector<std::pair<std::string, std::string>>& files, bool executable) {
  std::string pattern = (fs::temp_directory_path() / "korvane-package-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  const struct Folder {
    fs::path path;
    ~Folder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } staging{pattern};
  const fs::path& folder = staging.path;
  std::vector<std::string> argv = {"tar", "-c", "-z", "-f", (folder / "p.tar.gz").string(), "-C", (folder / "c").string()};
  fs::create_directory(folder / "c");
  for (const auto& [name, text] : files) {
    std::ofstream(folder / "c" / name) << text;
    if (executable) fs::permissions(folder / "c" / name, fs::perms::owner_all);
    argv.push_back(name);
  }
  run(argv);
  return read(folder / "p.tar.gz");
}

}  // namespace korvane::shell::testing
