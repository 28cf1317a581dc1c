// Running one fake server in this process: the program korvane-fake-inference
// and the fake `ollama serve` both serve through here.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>

#include "tests/fakes/listen_queue.hpp"
#include "tests/fakes/routes.hpp"

namespace korvane::fakes {

int serve(Flavor flavor, Json script, const ServerOptions& options, int port, int threads,
          const std::function<void(int port)>& on_listening) {
  // Signals are taken by one thread, so that handler threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(flavor, std::move(script));
  } catch (const HttpError& error) {
    std::cerr << "fake server: bad script: " << error.message << "\n";
    return 2;
  }

  httplib::Server server;
  // Every open connection holds a thread (the capacity model blocks it in
  // flight), so the pool must be larger than the concurrency asked of it.
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server.set_payload_max_length(64u << 20);
  server.set_keep_alive_max_count(10000);
  // A response leaves in more than one write; without this the second waits
  // for the client's delayed acknowledgement (about 40 ms) on every reused
  // connection, which a server of this kind does not add.
  server.set_tcp_nodelay(true);
  add_gate(server, *engine, options);
  add_admin_routes(server, *engine);
  add_openai_routes(server, *engine);
  add_native_routes(server, *engine);

  const ListenQueue queue(server);
  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0 || !queue.deepen()) {
    std::cerr << "fake server: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  engine->set_port(bound);
  if (on_listening) on_listening(bound);

  std::thread stopper([&] {
    int number = 0;
    sigwait(&signals, &number);
    engine->stop();
    server.stop();
  });
  const bool ok = server.listen_after_bind();
  // A listen that ended by itself leaves the stopper waiting: wake it.
  if (!engine->stopping()) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return ok ? 0 : 1;
}

}  // namespace korvane::fakes
