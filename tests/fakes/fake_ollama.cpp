// A fake `ollama` for tests. `ollama serve` is the server itself, as with
// the real tool: it serves the fake engine's Ollama interface on
// OLLAMA_HOST (default 127.0.0.1:11434) from the script named by
// KORVANE_FAKE_OLLAMA_SCRIPT, until SIGTERM or SIGINT. `--version`, `list`
// and `rm` answer like the real tool. Every run is recorded (record.hpp).

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/record.hpp"
#include "tests/fakes/routes.hpp"

namespace {

using korvane::fakes::Json;

struct Host {
  std::string name = "127.0.0.1";
  int port = 11434;
};

// OLLAMA_HOST as the real tool reads it: "host", "host:port", ":port", with
// or without "http://".
Host ollama_host() {
  Host host;
  const char* value = std::getenv("OLLAMA_HOST");
  std::string text = value ? value : "";
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return host;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    host.name = text;
    return host;
  }
  if (colon > 0) host.name = text.substr(0, colon);
  host.port = std::atoi(text.c_str() + colon + 1);
  return host;
}

Json read_script() {
  const char* path = std::getenv("KORVANE_FAKE_OLLAMA_SCRIPT");
  if (!path || !*path) return Json::object();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json script = Json::parse(text.str(), nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    std::cerr << "Error: the script " << path << " is not a JSON object" << std::endl;
    std::exit(2);
  }
  return script;
}

int list_models(const Host& host) {
  httplib::Client client(host.name, host.port);
  client.set_connection_timeout(2);
  auto result = client.Get("/api/tags");
  if (!result || result->status != 200) {
    std::cerr << "Error: could not connect to ollama app, is it running?" << std::endl;
    return 1;
  }
  const Json body = Json::parse(result->body, nullptr, false);
  std::cout << "NAME\tID\tSIZE\tMODIFIED" << std::endl;
  if (body.is_object() && body.contains("models") && body["models"].is_array()) {
    for (const auto& model : body["models"]) {
      std::cout << model.value("name", "") << "\t" << model.value("digest", "").substr(0, 12) << "\t"
                << model.value("size", 0) << "\t" << model.value("modified_at", "") << std::endl;
    }
  }
  return 0;
}

// `ollama rm NAME...`: the server's delete, one model at a time.
int remove_models(const Host& host, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::cerr << "Error: accepts at least 1 arg(s), received 0" << std::endl;
    return 1;
  }
  httplib::Client client(host.name, host.port);
  client.set_connection_timeout(2);
  for (const auto& name : names) {
    auto result = client.Delete("/api/delete", Json{{"model", name}}.dump(), "application/json");
    if (!result) {
      std::cerr << "Error: could not connect to ollama app, is it running?" << std::endl;
      return 1;
    }
    if (result->status != 200) {
      std::cerr << "Error: model '" << name << "' not found" << std::endl;
      return 1;
    }
    std::cout << "deleted '" << name << "'" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  korvane::fakes::record_invocation("ollama", args);
  const std::string command = args.empty() ? "" : args.front();
  const Host host = ollama_host();
  if (command == "--version" || command == "-v" || command == "version") {
    std::cout << "ollama version is 0.6.5-fake" << std::endl;
    return 0;
  }
  if (command == "serve") {
    return korvane::fakes::serve(korvane::fakes::Flavor::ollama, read_script(), {}, host.port, 16, [](int) {});
  }
  if (command == "list" || command == "ls") return list_models(host);
  if (command == "rm") return remove_models(host, {args.begin() + 1, args.end()});
  std::cerr << "Error: unknown command \"" << command << "\" for \"ollama\"" << std::endl;
  return 1;
}
