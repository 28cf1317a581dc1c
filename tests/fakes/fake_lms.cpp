// A fake `lms`, LM Studio's command-line tool, for tests. It answers from
// the live state of a fake inference server (found through
// KORVANE_FAKE_INFERENCE_URL) and prints what the real tool prints: the
// JSON of `ps`, `ls` and `log stream` in the tool's own shapes, the memory
// estimate's text lines, exit code 0 for success. KORVANE_FAKE_LMS_FAULT
// makes it misbehave for fault tests; see tests/fakes/README.md.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

[[noreturn]] void fail(const std::string& message, int code = 1) {
  std::cerr << "Error: " << message << std::endl;
  std::exit(code);
}

class Server {
 public:
  Server() {
    url_ = environment("KORVANE_FAKE_INFERENCE_URL");
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    if (url_.empty()) fail("LM Studio is not reachable (KORVANE_FAKE_INFERENCE_URL is not set).");
  }

  Json get(const std::string& path, int read_seconds = 10) const {
    httplib::Client client(url_);
    client.set_connection_timeout(5);
    client.set_read_timeout(read_seconds);
    auto result = client.Get(path.c_str());
    return reply(result, path);
  }

  Json post(const std::string& path, const Json& body) const {
    httplib::Client client(url_);
    client.set_connection_timeout(5);
    client.set_read_timeout(600);
    auto result = client.Post(path.c_str(), body.dump(), "application/json");
    return reply(result, path);
  }

  // Best effort: the invocation is noted in the server's request log.
  void note(const std::vector<std::string>& args) const {
    httplib::Client client(url_);
    client.set_connection_timeout(2);
    client.Post("/__fake/lms/invoked", Json{{"argv", args}}.dump(), "application/json");
  }

 private:
  static Json reply(const httplib::Result& result, const std::string& path) {
    if (!result) fail("LM Studio is not reachable (" + httplib::to_string(result.error()) + ").");
    Json body = Json::parse(result->body, nullptr, false);
    if (result->status < 200 || result->status >= 300) {
      if (body.is_object() && body.contains("error") && body["error"].is_string()) fail(body["error"].get<std::string>());
      fail(path + " answered " + std::to_string(result->status) + ".");
    }
    if (body.is_discarded()) fail(path + " sent no JSON.");
    return body;
  }

  std::string url_;
};

// Command-line flags as `lms` takes them: --name value, --name=value, bare
// switches, and positional arguments.
struct Arguments {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::optional<std::string>>> flags;

  static Arguments parse(const std::vector<std::string>& args, const std::vector<std::string>& switches) {
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.rfind("--", 0) != 0 && !(arg.size() == 2 && arg[0] == '-')) {
        out.positional.push_back(arg);
        continue;
      }
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        out.flags.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
      } else if (std::find(switches.begin(), switches.end(), arg) != switches.end() || i + 1 >= args.size()) {
        out.flags.emplace_back(arg, std::nullopt);
      } else {
        out.flags.emplace_back(arg, args[++i]);
      }
    }
    return out;
  }
  bool has(const std::string& name) const {
    for (const auto& [flag, value] : flags)
      if (flag == name) return true;
    return false;
  }
  std::optional<std::string> value(const std::string& name) const {
    for (const auto& [flag, value] : flags)
      if (flag == name) return value;
    return std::nullopt;
  }
};

std::int64_t integer_flag(const Arguments& args, const std::string& name, std::optional<std::int64_t>* out) {
  const auto value = args.value(name);
  if (!value) return 0;
  try {
    std::size_t used = 0;
    const long long number = std::stoll(*value, &used);
    if (used != value->size()) throw std::invalid_argument(name);
    *out = number;
    return number;
  } catch (const std::exception&) {
    fail(name + " needs a whole number.");
  }
}

std::string gigabytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  return text;
}

const Json* find_model(const Json& state, const std::string& key) {
  for (const auto& model : state["models"])
    if (model["key"] == key) return &model;
  return nullptr;
}

// The SDK's model info, as `ls --json` prints it.
Json model_info(const Json& model) {
  Json out = Json::object();
  out["type"] = model["type"];
  out["modelKey"] = model["key"];
  out["format"] = model["format"];
  out["displayName"] = model["display_name"];
  out["publisher"] = model["publisher"];
  out["path"] = model["path"];
  out["sizeBytes"] = model["size_bytes"];
  out["indexedModelIdentifier"] = model["path"];
  out["deviceIdentifier"] = nullptr;
  out["paramsString"] = model["params_string"];
  out["architecture"] = model["architecture"];
  if (model["quantization"].is_string())
    out["quantization"] = {{"name", model["quantization"]}, {"bits", model["bits_per_weight"]}};
  if (model["type"] == "llm") {
    out["vision"] = model["vision"];
    out["trainedForToolUse"] = model["trained_for_tool_use"];
    out["maxContextLength"] = model["max_context_length"];
  }
  return out;
}

void require_daemon(const Json& state) {
  if (!state.value("daemon_running", true)) fail("LM Studio is not running. Start it with: lms daemon up");
}

int command_ps(const Server& server, const Arguments& args) {
  const Json state = server.get("/__fake/state");
  require_daemon(state);
  Json list = Json::array();
  for (const auto& instance : state["instances"]) {
    const Json* model = find_model(state, instance["model"]);
    Json item = model ? model_info(*model) : Json{{"type", "llm"}, {"modelKey", instance["model"]}};
    item["identifier"] = instance["identifier"];
    item["instanceReference"] = "ref-" + std::to_string(instance["reference"].get<std::uint64_t>());
    item["ttlMs"] = instance["ttl_seconds"].is_number() ? Json(instance["ttl_seconds"].get<std::int64_t>() * 1000) : Json();
    item["lastUsedTime"] = instance["last_used_ms"];
    item["contextLength"] = instance["context_length"];
    item["status"] = instance["status"];
    // Only requests waiting for a slot: an instance whose slots are all
    // busy and nothing waits reports an empty queue, so a queue means the
    // server is past its parallel capacity.
    item["queued"] = instance["queued"];
    list.push_back(std::move(item));
  }
  if (args.has("--json")) {
    std::cout << list.dump() << std::endl;
    return 0;
  }
  if (list.empty()) {
    std::cerr << "No models are currently loaded" << std::endl;
    return 0;
  }
  std::printf("\n%-32s %-32s %-18s %s\n", "IDENTIFIER", "MODEL", "STATUS", "CONTEXT");
  for (const auto& item : list)
    std::printf("%-32s %-32s %-18s %lld\n", item["identifier"].get<std::string>().c_str(),
                item["modelKey"].get<std::string>().c_str(), item["status"].get<std::string>().c_str(),
                static_cast<long long>(item["contextLength"].get<std::int64_t>()));
  return 0;
}

int command_ls(const Server& server, const Arguments& args) {
  const Json state = server.get("/__fake/state");
  require_daemon(state);
  Json list = Json::array();
  for (const auto& model : state["models"]) {
    if (args.has("--llm") && model["type"] != "llm") continue;
    if (args.has("--embedding") && model["type"] != "embedding") continue;
    list.push_back(model_info(model));
  }
  if (args.has("--json")) {
    std::cout << list.dump() << std::endl;
    return 0;
  }
  std::printf("\nYou have %zu models.\n\n", list.size());
  for (const auto& model : list)
    std::printf("%-48s %s\n", model["modelKey"].get<std::string>().c_str(), gigabytes(model["sizeBytes"]).c_str());
  return 0;
}

int command_load(const Server& server, const Arguments& args) {
  if (args.positional.empty()) fail("Name the model to load.");
  const std::string model = args.positional.front();
  std::optional<std::int64_t> context, ttl;
  integer_flag(args, "--context-length", &context);
  integer_flag(args, "--ttl", &ttl);
  Json body = {{"model", model}};
  if (context) body["context_length"] = *context;
  if (args.has("--estimate-only")) {
    const Json estimate = server.post("/__fake/lms/estimate", body);
    std::cout << "Model: " << model << "\n"
              << "Estimated GPU Memory:   " << gigabytes(estimate["gpu_bytes"]) << "\n"
              << "Estimated Total Memory: " << gigabytes(estimate["total_bytes"]) << "\n\n"
              << "Estimate: This model may be loaded based on your resource guardrails settings." << std::endl;
    return 0;
  }
  if (const auto identifier = args.value("--identifier")) body["identifier"] = *identifier;
  if (ttl) body["ttl_seconds"] = *ttl;
  std::cout << "Loading model \"" << model << "\"..." << std::endl;
  const Json loaded = server.post("/__fake/lms/load", body);
  std::printf("Model loaded successfully in %.2fs.\n", loaded["load_time_seconds"].get<double>());
  std::cout << "To use the model in the API/SDK, use the identifier \"" << loaded["identifier"].get<std::string>()
            << "\"." << std::endl;
  return 0;
}

int command_unload(const Server& server, const Arguments& args) {
  Json body = Json::object();
  if (args.has("--all") || args.has("-a")) body["all"] = true;
  else if (!args.positional.empty()) body["identifier"] = args.positional.front();
  else fail("Name the model to unload, or pass --all.");
  server.post("/__fake/lms/unload", body);
  std::cout << (body.contains("all") ? "Unloaded all models." : "Model \"" + args.positional.front() + "\" unloaded.")
            << std::endl;
  return 0;
}

// One JSON object per line, as `lms log stream --json` prints LM Studio's
// log events; runs until the server goes away or the process is stopped.
int command_log_stream(const Server& server, const Arguments& args) {
  if (args.value("--source").value_or("model") != "model") fail("this fake streams only the model source.");
  const std::string filter = args.value("--filter").value_or("input");
  const bool inputs = filter.find("input") != std::string::npos;
  const bool outputs = filter.find("output") != std::string::npos;
  const bool json = args.has("--json");
  const bool stats = args.has("--stats");
  std::uint64_t after = 0;
  for (const auto& event : server.get("/__fake/events")) after = event["seq"].get<std::uint64_t>();
  for (;;) {
    const Json events = server.get("/__fake/events?after=" + std::to_string(after) + "&wait_ms=1000", 15);
    for (const auto& event : events) {
      after = event["seq"].get<std::uint64_t>();
      const bool output = event["kind"] == "output";
      if ((output && !outputs) || (!output && !inputs)) continue;
      Json data = Json::object();
      data["type"] = output ? "llm.prediction.output" : "llm.prediction.input";
      data["modelIdentifier"] = event["instance"];
      if (output) {
        data["output"] = event.value("output", "");
        if (stats && event.contains("output_tokens")) {
          const std::int64_t prompt = event["prompt_tokens"], predicted = event["output_tokens"];
          data["stats"] = {{"stopReason", event["stop_reason"]},
                           {"tokensPerSecond", event["tokens_per_second"]},
                           {"numGpuLayers", -1},
                           {"timeToFirstTokenSec", event["ttft_seconds"]},
                           {"totalTimeSec", event["total_seconds"]},
                           {"promptTokensCount", prompt},
                           {"predictedTokensCount", predicted},
                           {"totalTokensCount", prompt + predicted}};
        } else if (stats) {
          data["stats"] = {{"stopReason", event["stop_reason"]}};
        }
      } else {
        data["modelPath"] = event["model"];
        data["input"] = event.value("input", "");
      }
      const std::int64_t timestamp = event.value("finished_ms", std::int64_t{0});
      if (json) {
        std::cout << Json{{"timestamp", timestamp}, {"data", data}}.dump() << std::endl;
      } else {
        std::cout << "timestamp: " << timestamp << "\ntype: " << data["type"].get<std::string>()
                  << "\nmodelIdentifier: " << data["modelIdentifier"].get<std::string>() << "\n";
        if (output) std::cout << "output:\n" << data["output"].get<std::string>() << "\n";
        if (data.contains("stats"))
          for (const auto& [key, value] : data["stats"].items()) std::cout << key << ": " << value.dump() << "\n";
        std::cout << std::endl;
      }
    }
  }
}

int command_server(const Server& server, const Arguments& args) {
  const std::string action = args.positional.size() > 1 ? args.positional[1] : "";
  if (action == "status") {
    const Json state = server.get("/__fake/state");
    const bool running = state["server_running"].get<bool>() && state["daemon_running"].get<bool>();
    if (args.has("--json")) std::cout << Json{{"running", running}, {"port", state["port"]}}.dump() << std::endl;
    else std::cout << (running ? "The server is running on port " + std::to_string(state["port"].get<int>()) + "."
                               : std::string("The server is not running.")) << std::endl;
    return 0;
  }
  if (action != "start" && action != "stop") fail("Use lms server start, stop or status.");
  Json body = {{"action", action}};
  std::optional<std::int64_t> port;
  integer_flag(args, "--port", &port);
  if (port) body["port"] = *port;
  const Json result = server.post("/__fake/lms/server", body);
  if (action == "start") std::cout << "Success! Server is now running on port " << result["port"].dump() << std::endl;
  else std::cout << "Stopped the server on port " << result["port"].dump() << "." << std::endl;
  return 0;
}

int command_daemon(const Server& server, const Arguments& args) {
  const std::string action = args.positional.size() > 1 ? args.positional[1] : "";
  if (action == "status") {
    const bool running = server.get("/__fake/state")["daemon_running"].get<bool>();
    if (args.has("--json")) std::cout << (running ? Json{{"status", "running"}, {"pid", getpid()}} : Json{{"status", "not-running"}}).dump() << std::endl;
    else std::cout << (running ? "LM Studio is running." : "LM Studio is not running.") << std::endl;
    return 0;
  }
  if (action != "up" && action != "down") fail("Use lms daemon up, down or status.");
  server.post("/__fake/lms/daemon", Json{{"action", action}});
  std::cout << (action == "up" ? "LM Studio is running." : "LM Studio has stopped.") << std::endl;
  return 0;
}

// KORVANE_FAKE_LMS_FAULT=garbage|fail|hang|crash|slow:<seconds>, for the
// commands named in KORVANE_FAKE_LMS_FAULT_COMMANDS (all when empty).
void apply_fault(const std::string& command) {
  const std::string fault = environment("KORVANE_FAKE_LMS_FAULT");
  if (fault.empty()) return;
  const std::string commands = environment("KORVANE_FAKE_LMS_FAULT_COMMANDS");
  if (!commands.empty()) {
    bool listed = false;
    std::size_t start = 0;
    while (start <= commands.size()) {
      const auto comma = commands.find(',', start);
      const std::string name = commands.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      listed = listed || name == command;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!listed) return;
  }
  if (fault == "garbage") {
    std::cout << "\x1b[31m?? unexpected output ??\x1b[0m\n{\"truncated\": [1, 2" << std::endl;
    std::exit(0);
  }
  if (fault == "fail") fail("scripted failure of the fake lms.", 1);
  if (fault == "hang")
    for (;;) pause();
  if (fault == "crash") {
    std::cout.flush();
    raise(SIGKILL);
  }
  if (fault.rfind("slow:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(fault.c_str() + 5)));
    return;
  }
  fail("unknown KORVANE_FAKE_LMS_FAULT " + fault, 2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command = args.empty() ? "" : args.front();
  if (command == "-v" || command == "--version") command = "version";
  const Server server;
  server.note(args);
  apply_fault(command);
  const Arguments parsed = Arguments::parse(
      std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()),
      {"--json", "--estimate-only", "--stats", "--all", "-a", "--llm", "--embedding", "-y", "--yes", "--cors", "--detailed"});
  if (command == "version") {
    const Json state = server.get("/__fake/state");
    require_daemon(state);
    std::cout << state["lms_version"].get<std::string>() << std::endl;
    return 0;
  }
  if (command == "ps") return command_ps(server, parsed);
  if (command == "ls") return command_ls(server, parsed);
  if (command == "load") return command_load(server, parsed);
  if (command == "unload") return command_unload(server, parsed);
  if (command == "log" && !parsed.positional.empty() && parsed.positional.front() == "stream")
    return command_log_stream(server, parsed);
  // server and daemon take their action as the first positional argument.
  Arguments with_action = parsed;
  with_action.positional.insert(with_action.positional.begin(), command);
  if (command == "server") return command_server(server, with_action);
  if (command == "daemon") return command_daemon(server, with_action);
  fail("Unknown command \"" + command + "\".", 2);
}
