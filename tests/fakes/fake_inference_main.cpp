// korvane-fake-inference: a scripted stand-in for LM Studio, Ollama,
// llama-server or vLLM on 127.0.0.1, for tests and benchmarks. See
// tests/fakes/README.md for the command line and the script format.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/fakes/routes.hpp"

namespace {

using korvane::fakes::Json;

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "korvane-fake-inference: " << problem << "\n"
            << "usage: korvane-fake-inference --flavor lmstudio|ollama|llamacpp|vllm [--port N] [--port-file FILE]\n"
            << "       [--script FILE] [--token T] [--tokens-per-second X] [--stream-tokens-per-second X]\n"
            << "       [--parallel N] [--ttft-seconds S] [--ttft-growth-seconds S] [--load-seconds S]\n"
            << "       [--threads N] [--verbose]\n";
  std::exit(2);
}

Json read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) usage("cannot read the script " + path);
  std::stringstream text;
  text << in.rdbuf();
  Json script = Json::parse(text.str(), nullptr, false);
  if (script.is_discarded() || !script.is_object()) usage("the script " + path + " is not a JSON object");
  return script;
}

// The port file appears whole or not at all.
void write_port_file(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out) usage("cannot write the port file " + path);
  }
  std::filesystem::rename(temporary, path);
}

double number_argument(const std::string& flag, const std::string& value) {
  try {
    std::size_t used = 0;
    const double number = std::stod(value, &used);
    if (used == value.size()) return number;
  } catch (const std::exception&) {
  }
  usage(flag + " needs a number");
}

}  // namespace

int main(int argc, char** argv) {
  std::string flavor_text, port_file, script_path;
  int port = 0;
  int threads = 64;
  korvane::fakes::ServerOptions options;
  Json capacity = Json::object();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--flavor") flavor_text = value();
    else if (arg == "--port") port = static_cast<int>(number_argument(arg, value()));
    else if (arg == "--port-file") port_file = value();
    else if (arg == "--script") script_path = value();
    else if (arg == "--token") options.token = value();
    else if (arg == "--verbose") options.verbose = true;
    else if (arg == "--threads") threads = std::max(4, static_cast<int>(number_argument(arg, value())));
    else if (arg == "--tokens-per-second") capacity["tokens_per_second"] = number_argument(arg, value());
    else if (arg == "--stream-tokens-per-second") capacity["stream_tokens_per_second"] = number_argument(arg, value());
    else if (arg == "--parallel") capacity["parallel"] = number_argument(arg, value());
    else if (arg == "--ttft-seconds") capacity["ttft_seconds"] = number_argument(arg, value());
    else if (arg == "--ttft-growth-seconds") capacity["ttft_growth_seconds"] = number_argument(arg, value());
    else if (arg == "--load-seconds") capacity["load_seconds"] = number_argument(arg, value());
    else usage("unknown argument " + arg);
  }
  const auto flavor = korvane::fakes::parse_flavor(flavor_text);
  if (!flavor) usage("--flavor must be lmstudio, ollama, llamacpp or vllm");
  Json script = script_path.empty() ? Json::object() : read_script(script_path);
  // Flags win over the script's capacity.
  if (!capacity.empty()) {
    if (!script.contains("capacity") || !script["capacity"].is_object()) script["capacity"] = Json::object();
    script["capacity"].update(capacity);
  }

  // Signals are taken by one thread, so that handler threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<korvane::fakes::Engine> engine;
  try {
    engine = std::make_unique<korvane::fakes::Engine>(*flavor, script);
  } catch (const korvane::fakes::HttpError& error) {
    usage("bad script: " + error.message);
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
  korvane::fakes::add_gate(server, *engine, options);
  korvane::fakes::add_admin_routes(server, *engine);
  korvane::fakes::add_openai_routes(server, *engine);
  korvane::fakes::add_native_routes(server, *engine);

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "korvane-fake-inference: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  engine->set_port(bound);
  if (!port_file.empty()) write_port_file(port_file, bound);
  std::cout << "listening " << bound << std::endl;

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
