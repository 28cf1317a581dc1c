// The HTTP client against a real server on 127.0.0.1.

#include "core/support/http.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/support/errors.hpp"
#include "tests/inference/local_server.hpp"

namespace korvane::http {
namespace {

using korvane::testing::closed_port;
using korvane::testing::Gate;
using korvane::testing::LocalServer;
using namespace std::chrono_literals;

Response run(Client& client, Request request) { return async::run_blocking(client.send(std::move(request))); }

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Runs `task` on a fresh loop; `cancel` (given the signal) may emit it from a
// handler. Returns the error the task ended with, or null.
std::exception_ptr run_cancellable(const std::function<Task<void>(asio::cancellation_signal&)>& make) {
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(loop, make(signal), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                   outcome = error;
                   done = true;
                 }));
  loop.run();
  EXPECT_TRUE(done);
  return outcome;
}

// GET /endless: a line every few milliseconds until the client goes away
// (which opens `disconnected`) or the server stops.
void serve_endless(httplib::Server& s, Gate& release, Gate& disconnected) {
  s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      if (release.is_open()) return false;
      std::this_thread::sleep_for(5ms);
      if (!sink.write("data\n", 5)) {
        disconnected.open();
        return false;
      }
      return true;
    });
  });
}

TEST(HttpClient, ReturnsEveryStatusWithBodyAndHeaders) {
  LocalServer server([](httplib::Server& s, Gate&) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      res.set_header("X-Authorization", req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                                          : "none");
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\": \"no such model\"}", "application/json");
    });
  });

  Client client;
  Request post;
  post.method = "POST";
  post.url = server.url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(4096, 'x');  // large enough that curl would ask for 100-continue
  Response answer = run(client, post);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.body, "application/json|" + std::string(4096, 'x'));
  EXPECT_EQ(answer.header("x-method"), "POST");
  EXPECT_EQ(answer.header("X-AUTHORIZATION"), "none");

  Response missing = run(client, get(server.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.reason, "Not Found");
  EXPECT_EQ(missing.body, "{\"error\": \"no such model\"}");
}

TEST(HttpClient, SendsTheTokenOnlyAsBearerToItsOwnHost) {
  std::mutex mutex;
  std::vector<std::string> seen;  // "<server> <path> <authorization>"
  auto record = [&](const std::string& who, const httplib::Request& req) {
    std::lock_guard lock(mutex);
    seen.push_back(who + " " + req.path + " " +
                   (req.has_header("Authorization") ? req.get_header_value("Authorization") : "-"));
  };
  LocalServer other([&](httplib::Server& s, Gate&) {
    s.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
      record("other", req);
      res.set_content("landed", "text/plain");
    });
  });
  const std::string elsewhere = other.url("/landing", "localhost");
  LocalServer own([&](httplib::Server& s, Gate&) {
    s.Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
      record("own", req);
      res.set_redirect("/final");
    });
    s.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
      record("own", req);
      res.set_content("final", "text/plain");
    });
    s.Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
      record("own", req);
      res.set_redirect(elsewhere);
    });
  });

  Client client(ClientOptions{.bearer_token = "s3cret-token", .limits = {}});
  Request same = get(own.url("/same"));
  same.follow_redirects = true;
  EXPECT_EQ(run(client, same).body, "final");
  Request away = get(own.url("/away"));
  away.follow_redirects = true;
  EXPECT_EQ(run(client, away).body, "landed");
  Request not_followed = get(own.url("/same"));
  EXPECT_EQ(run(client, not_followed).status, 302);

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "own /same Bearer s3cret-token",
                      "own /final Bearer s3cret-token",
                      "own /away Bearer s3cret-token",
                      "other /landing -",
                      "own /same Bearer s3cret-token",
                  }));
}

TEST(HttpClient, RefusedConnectionNamesTheAddressButNoSecret) {
  const int port = closed_port();
  Client client(ClientOptions{.bearer_token = "s3cret-token", .limits = {}});
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/api?key=abc";
  try {
    run(client, get(url));
    FAIL() << "a closed port answered";
  } catch (const ConnectionError& error) {
    EXPECT_STREQ(error.what(),
                 ("Could not connect to http://127.0.0.1:" + std::to_string(port) + " (connection refused).").c_str());
  }
}

TEST(HttpClient, RefusesAddressesThatAreNotHttp) {
  Client client;
  EXPECT_THROW(run(client, get("file:///etc/passwd")), InvalidArgument);
  EXPECT_THROW(run(client, get("gopher://127.0.0.1:1/")), InvalidArgument);
}

TEST(HttpClient, TimeLimitEndsASilentServer) {
  LocalServer server([](httplib::Server& s, Gate& release) {
    s.Get("/slow", [&release](const httplib::Request&, httplib::Response& res) {
      release.wait();
      res.set_content("late", "text/plain");
    });
  });
  Client client(ClientOptions{.bearer_token = "s3cret-token", .limits = {.connect = 5s, .total = 300ms}});
  try {
    run(client, get(server.url("/slow")));
    FAIL() << "the time limit did not apply";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), ("The request to " + server.url() + " timed out after 0.3 s.").c_str());
  }
  // A request's own limits replace the client's.
  Request patient = get(server.url("/slow"));
  patient.limits = Limits{.connect = 5s, .total = 200ms};
  EXPECT_THROW(run(client, patient), TimeoutError);
}

TEST(HttpClient, ConnectLimitEndsAConnectionThatNeverCompletes) {
  // A listener that never accepts, its one-place queue already taken: the
  // kernel drops further connection attempts, so they hang.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  Client client(ClientOptions{.bearer_token = "", .limits = {.connect = 300ms, .total = 10s}});
  try {
    run(client, get(url));
    ADD_FAILURE() << "the connection completed";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), ("Connecting to " + address_of(url) + " timed out after 0.3 s.").c_str());
  }
  ::close(filler);
  ::close(listener);
}

TEST(HttpClient, StreamsLinesAcrossChunkBoundaries) {
  LocalServer server([](httplib::Server& s, Gate&) {
    s.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
      res.status = 207;
      res.set_chunked_content_provider("application/x-ndjson", [](std::size_t, httplib::DataSink& sink) {
        for (const char* piece : {"{\"status\":\"pull", "ing\"}\n", "\n", "second\r\n", "third", " without end"}) {
          sink.write(piece, std::strlen(piece));
        }
        sink.done();
        return true;
      });
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  Client client;
  std::vector<std::string> events;
  Response head = async::run_blocking(client.stream_lines(
      get(server.url("/lines")),
      [&](const Response& response) { events.push_back("head " + std::to_string(response.status)); },
      [&](std::string_view line) { events.push_back("line " + std::string(line)); }));
  EXPECT_EQ(head.status, 207);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"head 207", "line {\"status\":\"pulling\"}", "line ",
                                              "line second", "line third without end"}));

  // An answer without a body still reports its head.
  events.clear();
  async::run_blocking(client.stream_lines(
      get(server.url("/empty")),
      [&](const Response& response) { events.push_back("head " + std::to_string(response.status)); },
      [&](std::string_view line) { events.push_back("line " + std::string(line)); }));
  EXPECT_EQ(events, (std::vector<std::string>{"head 204"}));
}

TEST(HttpClient, StreamsALargeBodyInOrderToASlowConsumer) {
  std::string payload;
  for (int i = 0; payload.size() < 6'000'000; ++i) payload += std::to_string(i) + ",";
  LocalServer server([&payload](httplib::Server& s, Gate&) {
    s.Get("/big", [&payload](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/octet-stream");
    });
  });
  Client client;
  std::string received;
  int chunks = 0;
  StreamHandler handler;
  handler.on_chunk = [&](std::string_view chunk) {
    // Holding the loop lets the transfer run ahead until it has to wait.
    if (chunks++ == 0) std::this_thread::sleep_for(100ms);
    received.append(chunk);
  };
  Response head = async::run_blocking(client.stream(get(server.url("/big")), handler));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

TEST(HttpClient, ReceivesABodyOnTheTransfersThreadHeadFirst) {
  std::string payload(3'000'000, 'x');
  for (std::size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
  Gate disconnected;
  LocalServer server([&](httplib::Server& s, Gate& release) {
    s.Get("/big", [&payload](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    serve_endless(s, release, disconnected);
  });
  Client client;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> order;
  std::string received;
  bool on_loop = false;
  BodySink sink;
  sink.on_head = [&](const Response& head) {
    order.push_back("head " + std::to_string(head.status));
    on_loop = on_loop || std::this_thread::get_id() == loop_thread;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (order.back() != "body") order.push_back("body");
    received.append(chunk);
    on_loop = on_loop || std::this_thread::get_id() == loop_thread;
  };
  EXPECT_EQ(async::run_blocking(client.receive(get(server.url("/big")), sink)).status, 200);
  EXPECT_EQ(order, (std::vector<std::string>{"head 200", "body"}));
  EXPECT_TRUE(received == payload);
  EXPECT_FALSE(on_loop) << "the sink is for work that must not hold the loop";

  order.clear();
  EXPECT_EQ(async::run_blocking(client.receive(get(server.url("/empty")), sink)).status, 204);
  EXPECT_EQ(order, (std::vector<std::string>{"head 204"})) << "a head also without a body";

  // A failing sink stops the transfer with its error.
  BodySink failing;
  failing.on_chunk = [](std::string_view) { throw ValidationError("The disk is full."); };
  EXPECT_THROW(async::run_blocking(client.receive(get(server.url("/endless")), failing)), ValidationError);
  EXPECT_TRUE(disconnected.wait()) << "the transfer went on after the sink failed";
}

TEST(HttpClient, AFailingHandlerStopsTheTransferWithItsError) {
  Gate disconnected;
  LocalServer server([&](httplib::Server& s, Gate& release) { serve_endless(s, release, disconnected); });
  Client client;
  auto stream = client.stream_lines(get(server.url("/endless")), nullptr, [](std::string_view) {
    throw ValidationError("The stream held something unexpected.");
  });
  EXPECT_THROW(async::run_blocking(std::move(stream)), ValidationError);
  EXPECT_TRUE(disconnected.wait()) << "the transfer went on after the handler failed";
}

TEST(HttpClient, CancellationStopsATransferMidway) {
  Gate disconnected;
  LocalServer server([&](httplib::Server& s, Gate& release) {
    serve_endless(s, release, disconnected);
    s.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
      release.wait();
      res.set_content("late", "text/plain");
    });
  });
  Client client(ClientOptions{.bearer_token = "", .limits = {.connect = 5s, .total = 0ms}});

  // Cancelled while the body flows: the lines stop and the server sees the
  // connection close.
  int lines = 0;
  std::exception_ptr error = run_cancellable([&](asio::cancellation_signal& signal) -> Task<void> {
    co_await client.stream_lines(get(server.url("/endless")), nullptr, [&](std::string_view) {
      if (++lines == 3) signal.emit(asio::cancellation_type::terminal);
    });
  });
  EXPECT_TRUE(is_cancellation(error)) << error_text(error);
  EXPECT_GE(lines, 3);
  EXPECT_TRUE(disconnected.wait()) << "the server kept sending after the cancellation";

  // The same for a body going to a sink: nothing reaches it once the call
  // has returned, and the connection closes.
  Gate sink_disconnected;
  LocalServer endless([&](httplib::Server& s, Gate& release) { serve_endless(s, release, sink_disconnected); });
  std::atomic<int> pieces{0};
  std::exception_ptr sunk = run_cancellable([&](asio::cancellation_signal& signal) -> Task<void> {
    // The sink runs on the transfer's thread; the cancel is emitted on the loop.
    const auto executor = co_await asio::this_coro::executor;
    BodySink sink;
    sink.on_chunk = [&, executor](std::string_view) {
      if (++pieces == 3) asio::post(executor, [&] { signal.emit(asio::cancellation_type::terminal); });
    };
    co_await client.receive(get(endless.url("/endless")), sink);
  });
  EXPECT_TRUE(is_cancellation(sunk)) << error_text(sunk);
  const int at_return = pieces;
  EXPECT_GT(at_return, 0);
  EXPECT_TRUE(sink_disconnected.wait());
  EXPECT_EQ(pieces, at_return);

  // Cancelled while waiting for an answer that never comes.
  std::exception_ptr waiting = run_cancellable([&](asio::cancellation_signal& signal) -> Task<void> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 100ms);
    soon.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
    co_await client.send(get(server.url("/silent")));
  });
  EXPECT_TRUE(is_cancellation(waiting)) << error_text(waiting);
}

TEST(HttpClient, AddressOfKeepsOnlySchemeHostAndPort) {
  EXPECT_EQ(address_of("http://127.0.0.1:1234/api/v1/models"), "http://127.0.0.1:1234");
  EXPECT_EQ(address_of("  https://user:pw@example.com/x?token=abc "), "https://example.com");
  EXPECT_EQ(address_of("HTTP://host:8080?q=1"), "http://host:8080");
  EXPECT_EQ(address_of("localhost:11434/api"), "localhost:11434");
}

}  // namespace
}  // namespace korvane::http
