// The fake Hugging Face hub as a program of its own, for tests that are not
// C++ (the browser tests): the hub on one port and, on a second, the control
// that the test steers it with and reads its request log from.
//
//   korvane-fake-hub      prints "listening <hub port> <control port>"
//
// Control (JSON bodies):
//   POST /repository {"repo", "files": [{"path", "size", "seed", "lfs"}]}
//   POST /behaviour  {"repo", "path", "ignore_range", "cut_after", "trickle_after", "stall_after",
//                     "corrupt", "status", "chunk_bytes", "chunk_delay_ms"}
//   GET  /requests   every request the hub saw: seq, method, path, range,
//                    status, bytes_sent, complete, client_closed
// SIGTERM or SIGINT ends it.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "tests/fakes/hub.hpp"

namespace {

using nlohmann::json;
using korvane::fakes::FakeHub;

void answer(httplib::Response& response, const json& body, int status = 200) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Runs a control request, turning a malformed body into a 400 that names it.
template <class F>
void guarded(const httplib::Request& request, httplib::Response& response, F handle) {
  try {
    handle(json::parse(request.body.empty() ? "{}" : request.body));
  } catch (const std::exception& error) {
    answer(response, json{{"error", error.what()}}, 400);
  }
}

void add_control_routes(httplib::Server& control, FakeHub& hub) {
  control.Post("/repository", [&hub](const httplib::Request& request, httplib::Response& response) {
    guarded(request, response, [&](const json& body) {
      std::vector<korvane::fakes::HubFile> files;
      for (const json& entry : body.at("files")) {
        files.push_back({entry.at("path").get<std::string>(), entry.at("size").get<std::int64_t>(),
                         entry.value("seed", 1u), entry.value("lfs", true)});
      }
      hub.add_repository(body.at("repo").get<std::string>(), files);
      answer(response, json{{"ok", true}});
    });
  });
  control.Post("/behaviour", [&hub](const httplib::Request& request, httplib::Response& response) {
    guarded(request, response, [&](const json& body) {
      korvane::fakes::HubBehaviour behaviour;
      behaviour.ignore_range = body.value("ignore_range", false);
      if (body.contains("cut_after")) behaviour.cut_after = body["cut_after"].get<std::int64_t>();
      if (body.contains("trickle_after")) behaviour.trickle_after = body["trickle_after"].get<std::int64_t>();
      if (body.contains("stall_after")) behaviour.stall_after = body["stall_after"].get<std::int64_t>();
      behaviour.corrupt = body.value("corrupt", false);
      behaviour.status = body.value("status", 0);
      behaviour.chunk_bytes = body.value("chunk_bytes", behaviour.chunk_bytes);
      behaviour.chunk_delay = std::chrono::milliseconds(body.value("chunk_delay_ms", 0));
      hub.set_behaviour(body.at("repo").get<std::string>(), body.at("path").get<std::string>(), behaviour);
      answer(response, json{{"ok", true}});
    });
  });
  control.Get("/requests", [&hub](const httplib::Request&, httplib::Response& response) {
    json out = json::array();
    for (const auto& entry : hub.requests()) {
      out.push_back(json{{"seq", entry.seq},
                         {"method", entry.method},
                         {"path", entry.path},
                         {"range", entry.range},
                         {"status", entry.status},
                         {"bytes_sent", entry.bytes_sent},
                         {"complete", entry.complete},
                         {"client_closed", entry.client_closed}});
    }
    answer(response, out);
  });
}

}  // namespace

int main() {
  // Signals are taken by this thread alone, so the servers' threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FakeHub hub;
  httplib::Server control;
  add_control_routes(control, hub);
  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (control_port <= 0) {
    std::cerr << "fake hub: cannot listen for its control\n";
    return 1;
  }
  std::thread serving([&control] { control.listen_after_bind(); });
  const std::string url = hub.url();
  std::cout << "listening " << url.substr(url.rfind(':') + 1) << " " << control_port << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  control.stop();
  serving.join();
  return 0;
}
