#pragma once
// Local https for the setup tests: a certificate authority made for the
// test, a server certificate it signed for 127.0.0.1, a self-signed one
// nobody trusts, and a server of either kind in a thread of the test.

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/support/files.hpp"

namespace korvane::setup {

namespace fs = std::filesystem;

// A test certificate authority, a server certificate it signed for
// 127.0.0.1, and a self-signed one nobody trusts, made with openssl.
struct Certificates {
  files::TemporaryDirectory folder{"korvane-test-ca-"};
  fs::path ca, server_cert, server_key, stranger_cert, stranger_key;

  Certificates() {
    const fs::path d = folder.path();
    ca = d / "ca.pem";
    server_cert = d / "server.pem";
    server_key = d / "server.key";
    stranger_cert = d / "stranger.pem";
    stranger_key = d / "stranger.key";
    files::write_text(d / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string q = " >/dev/null 2>&1";
    const std::string dir = "cd '" + d.string() + "' && ";
    const bool made =
        std::system((dir + "openssl req -x509" + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Korvane Test CA'" + q)
                        .c_str()) == 0 &&
        std::system((dir + "openssl req" + key + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" + q).c_str()) ==
            0 &&
        std::system((dir + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                           "-days 2 -extfile server.ext" + q)
                        .c_str()) == 0 &&
        std::system((dir + "openssl req -x509" + key +
                     " -keyout stranger.key -out stranger.pem -days 2 -subj '/CN=127.0.0.1' -addext "
                     "'subjectAltName=IP:127.0.0.1'" + q)
                        .c_str()) == 0;
    if (!made) throw std::runtime_error("openssl could not make the test certificates");
  }
};

// An https (or plain http) server on 127.0.0.1 in a thread of this process.
template <class Server>
class LocalServer {
 public:
  template <class... Args>
  explicit LocalServer(Args&&... args) : server_(std::forward<Args>(args)...) {}
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not listen");
    // Bound already: connections wait in the backlog until it accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return server_; }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvane::setup
