#pragma once
// A server that answers each "METHOD /path" with a scripted status and body
// and records what it was sent: for the replies a real inference server
// rarely gives (wrong types, error statuses, missing members).

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/inference/local_server.hpp"

namespace korvane::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool hold = false;  // wait until the server stops before answering
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;  // "-" when absent
};

class ScriptedServer {
 public:
  ScriptedServer()
      : server_([this](httplib::Server& s, Gate& release) {
          auto handle = [this, &release](const httplib::Request& req, httplib::Response& res) {
            ScriptedReply reply{404, R"({"error": "not scripted"})", "application/json", false};
            {
              std::lock_guard lock(mutex_);
              received_.push_back({req.method, req.path, req.body,
                                   req.has_header("Authorization") ? req.get_header_value("Authorization") : "-"});
              auto found = script_.find(req.method + " " + req.path);
              if (found != script_.end()) reply = found->second;
            }
            if (reply.hold) release.wait();
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type);
          };
          s.Get(".*", handle);
          s.Post(".*", handle);
        }) {}

  void script(const std::string& request, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    script_[request] = std::move(reply);
  }
  void script(const std::string& request, const std::string& body) { script(request, ScriptedReply{200, body}); }

  std::vector<ReceivedRequest> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The body of the last request to `path`.
  std::string last_body(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
      if (it->path == path) return it->body;
    }
    return {};
  }

  std::string url() const { return server_.url(); }

 private:
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> script_;
  std::vector<ReceivedRequest> received_;
  LocalServer server_;  // last: stopped first, before the script it reads
};

}  // namespace korvane::testing
