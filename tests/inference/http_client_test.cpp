// The HTTP client against a real server on 127.0.0.1.

#include "core/support/http.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "core/inference/gather.hpp"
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

// The sockets of this process connected to `port` on 127.0.0.1: the
// client's side of its connections to a server of the test.
int client_sockets_to(int port) {
  int count = 0;
  DIR* folder = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(folder)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      ++count;
    }
  }
  ::closedir(folder);
  return count;
}

// Opens once `expected` callers have arrived, so that a test knows they are
// all in flight at once without waiting for a time.
class Arrivals {
 public:
  explicit Arrivals(int expected) : expected_(expected) {}
  void arrive() {
    std::lock_guard lock(mutex_);
    if (++arrived_ >= expected_) all_.open();
  }
  Gate& all() { return all_; }

 private:
  std::mutex mutex_;
  int expected_;
  int arrived_ = 0;
  Gate all_;
};

// A server of raw sockets on 127.0.0.1 that answers each connection it
// accepts with `answer` (given the socket, after reading the request's
// head), then closes it; for answers no HTTP server library would send.
class RawServer {
 public:
  explicit RawServer(std::function<void(int socket)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // the listener was shut down
        std::string head;
        char byte = 0;
        while (!head.ends_with("\r\n\r\n") && ::read(connection, &byte, 1) == 1) head += byte;
        answer_(connection);
        ::close(connection);
      }
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::function<void(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string numbered_body(int number, std::size_t size) {
  std::string body;
  while (body.size() < size) body += std::to_string(number) + ":" + std::to_string(body.size()) + ",";
  return body;
}

// GET /endless: a line every few milliseconds until the client goes away
// (which opens `disconnected`) or the server stops; `on_arrival` (optional)
// runs first.
void serve_endless(httplib::Server& s, Gate& release, Gate& disconnected, std::function<void()> on_arrival = {}) {
  s.Get("/endless", [&, on_arrival](const httplib::Request&, httplib::Response& res) {
    if (on_arrival) on_arrival();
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

// The stall limit ends an exchange once nothing has moved for that long,
// and never one that keeps moving, however slowly and for however long.
TEST(HttpClient, AStallLimitEndsASilentServerButNotASlowOne) {
  LocalServer server([](httplib::Server& s, Gate& release) {
    s.Get("/silent", [&release](const httplib::Request&, httplib::Response& res) {
      release.wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 5) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(400ms);
        return sink.write("x", 1);
      });
    });
  });
  Client client(ClientOptions{.bearer_token = "", .limits = {.connect = 5s, .total = 0ms, .stall = 1s}});
  try {
    run(client, get(server.url("/silent")));
    FAIL() << "the stall limit did not apply";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(),
                 ("The connection to " + server.url() + " stalled with nothing sent or received for 1 s.").c_str());
  }
  EXPECT_EQ(run(client, get(server.url("/slow"))).body, "xxxxx");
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

TEST(HttpClient, ManyTransfersInFlightAtOnceEndWholeWhenOneIsCancelled) {
  // Five whole bodies and one endless stream, all in flight together on one
  // loop (the server holds every answer until all six have arrived); the
  // stream is cancelled midway.
  constexpr int kWhole = 5;
  constexpr std::size_t kBodyBytes = 2'000'000;
  Arrivals arrivals(kWhole + 1);
  Gate disconnected;
  LocalServer server([&](httplib::Server& s, Gate& release) {
    s.Get(R"(/body/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      arrivals.arrive();
      arrivals.all().wait();
      res.set_content(numbered_body(std::stoi(req.matches[1]), kBodyBytes), "application/octet-stream");
    });
    serve_endless(s, release, disconnected, [&] {
      arrivals.arrive();
      arrivals.all().wait();
    });
  });

  {
    Client client;
    asio::io_context loop;
    std::vector<std::string> bodies(kWhole);
    std::vector<std::exception_ptr> failures(kWhole);
    for (int i = 0; i < kWhole; ++i) {
      asio::co_spawn(loop, client.send(get(server.url("/body/" + std::to_string(i)))),
                     [&, i](std::exception_ptr error, Response answer) {
                       failures[static_cast<std::size_t>(i)] = error;
                       bodies[static_cast<std::size_t>(i)] = std::move(answer.body);
                     });
    }
    asio::cancellation_signal signal;
    int lines = 0;
    std::exception_ptr streamed;
    bool stream_ended = false;
    auto stream = client.stream_lines(get(server.url("/endless")), nullptr, [&](std::string_view) {
      if (++lines == 3) signal.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(loop, std::move(stream), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, Response) {
                     streamed = error;
                     stream_ended = true;
                   }));
    loop.run();

    ASSERT_TRUE(stream_ended);
    EXPECT_TRUE(is_cancellation(streamed)) << error_text(streamed);
    EXPECT_TRUE(disconnected.wait()) << "the cancelled stream's connection stayed open";
    for (int i = 0; i < kWhole; ++i) {
      EXPECT_FALSE(failures[static_cast<std::size_t>(i)]) << error_text(failures[static_cast<std::size_t>(i)]);
      EXPECT_TRUE(bodies[static_cast<std::size_t>(i)] == numbered_body(i, kBodyBytes)) << "body " << i;
    }
    // The finished transfers' connections are kept for the next requests;
    // the cancelled one's is closed.
    EXPECT_EQ(client_sockets_to(server.port()), kWhole);
    client.close();
    EXPECT_EQ(client_sockets_to(server.port()), 0) << "close left connections open";
  }
  EXPECT_EQ(client_sockets_to(server.port()), 0);
}

TEST(HttpClient, KeepsConnectionsOpenForTheClientsNextRequests) {
  // Batches of four at once (the server holds each batch until all four
  // have arrived, so they need four connections), each batch on a loop of
  // its own, then one at a time: four connections serve them all.
  constexpr int kBatch = 4;
  std::mutex mutex;
  std::set<int> client_ports;
  auto arrivals = std::make_shared<Arrivals>(kBatch);
  LocalServer server([&](httplib::Server& s, Gate&) {
    s.Get("/held", [&](const httplib::Request& req, httplib::Response& res) {
      std::shared_ptr<Arrivals> batch;
      {
        std::lock_guard lock(mutex);
        client_ports.insert(req.remote_port);
        batch = arrivals;
      }
      batch->arrive();
      batch->all().wait();
      res.set_content("held", "text/plain");
    });
    s.Get("/now", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      client_ports.insert(req.remote_port);
      res.set_content("now", "text/plain");
    });
  });
  Client client;
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard lock(mutex);
      arrivals = std::make_shared<Arrivals>(kBatch);
    }
    std::vector<Task<Response>> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(client.send(get(server.url("/held"))));
    for (const Response& answer : async::run_blocking(inference::gather(std::move(batch)))) {
      EXPECT_EQ(answer.body, "held");
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(client, get(server.url("/now"))).body, "now");
  std::lock_guard lock(mutex);
  EXPECT_EQ(client_ports.size(), static_cast<std::size_t>(kBatch));
}

TEST(HttpClient, AServerThatClosesMidBodyFailsTheTransferNamingOnlyItsAddress) {
  // A head that promises 1000 bytes, 100 of them in lines, then the end.
  RawServer server([](int socket) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(49, 'x') + "\n" +
                               std::string(49, 'y') + "\n";
    (void)!::write(socket, answer.data(), answer.size());
  });
  Client client(ClientOptions{.bearer_token = "s3cret-token", .limits = {}});
  const std::string url = server.url("/api/v1/chat?key=abc");
  const std::string address = address_of(url);
  try {
    run(client, get(url));
    ADD_FAILURE() << "a cut body was taken as whole";
  } catch (const ConnectionError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("The connection to " + address + " failed: ")) << text;
    EXPECT_EQ(text.find("/api"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }

  std::vector<std::string> lines;
  EXPECT_THROW(async::run_blocking(client.stream_lines(get(url), nullptr,
                                                       [&](std::string_view line) { lines.emplace_back(line); })),
               ConnectionError);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(49, 'x'), std::string(49, 'y')}))
      << "what came before the cut reaches the handler";
}

TEST(HttpClient, AddressOfKeepsOnlySchemeHostAndPort) {
  EXPECT_EQ(address_of("http://127.0.0.1:1234/api/v1/models"), "http://127.0.0.1:1234");
  EXPECT_EQ(address_of("  https://user:pw@example.com/x?token=abc "), "https://example.com");
  EXPECT_EQ(address_of("HTTP://host:8080?q=1"), "http://host:8080");
  EXPECT_EQ(address_of("localhost:11434/api"), "localhost:11434");
}

}  // namespace
}  // namespace korvane::http
