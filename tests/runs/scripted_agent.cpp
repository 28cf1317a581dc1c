// scripted-agent: a stand-in for the coding agent in whole-program run
// tests and the admission benchmark. It edits the worktree, waits, fails,
// outlives its time limit or makes streamed chat calls to the inference
// server exactly as its script says, per task and attempt, so that runs can
// show the paths the real agent cannot be made to take on demand.
//
// It takes the agent's command lines
//   run --pure --model korvane/<m> --format json --dir <dir> <prompt>
//   models <provider>           (the catalogue of OPENCODE_CONFIG_CONTENT,
//                                else of ./opencode.json)
//   --version
//   --pure db path
// and reads the JSON script named by SCRIPTED_AGENT_SCRIPT:
//   {"tasks": [{"match": "Task: Create alpha", "attempts": [STEP, STEP]}],
//    "default": STEP}
// The first task whose `match` occurs in the prompt plays its n-th attempt
// on its n-th run (the last repeats); no match plays `default`.
//   STEP = {
//     "pid_file": "/tmp/x/pids",      // appends "<pid>" (and the helper's)
//     "group_child": false,           // starts `sleep 300` in the agent's group
//     "session_child": false,         // starts `sleep 300` in a session of its
//                                     // own, as the real agent runs its shell
//     "write": {"src/a.txt": "text"}, // files inside --dir
//     "chat_calls": 0,                // streamed chat calls to the provider
//     "chat_marker": "bench-work",    // the user message of each call
//     "chat_timeout_seconds": 600,    // a call that receives nothing for
//                                     // that long fails the run
//     "wait_for": "/tmp/x/gate",      // blocks until that file exists
//     "sleep_seconds": 0,
//     "stdout": ["line"], "stderr": "text",
//     "exit_code": 0
//   }

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fakes/agent_database.hpp"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

// The run number of one script entry, counted across concurrent agents.
int next_call(const std::string& counter) {
  const int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  const int calls = n > 0 ? std::atoi(buffer) : 0;
  const std::string next = std::to_string(calls + 1);
  (void)!::ftruncate(fd, 0);
  (void)!::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return calls;
}

void event(const Json& value) {
  std::cout << value.dump() << "\n";
  std::cout.flush();
}

void chat(const std::string& model, int calls, const std::string& marker, double timeout_seconds) {
  const char* config_text = std::getenv("OPENCODE_CONFIG_CONTENT");
  const Json config = Json::parse(config_text ? config_text : "{}", nullptr, false);
  std::string base;
  if (config.is_object() && config.contains("provider")) {
    base = config["provider"]["korvane"]["options"].value("baseURL", "");
  }
  // "http://127.0.0.1:<port>/v1"
  const auto scheme = base.find("://");
  const auto path_start = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::string host = base.substr(0, path_start);
  const std::string prefix = path_start == std::string::npos ? "" : base.substr(path_start);
  httplib::Client client(host);
  const auto timeout = std::chrono::duration<double>(timeout_seconds);
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  for (int i = 0; i < calls; ++i) {
    const Json body = {{"model", model},
                       {"stream", true},
                       {"messages", Json::array({{{"role", "user"}, {"content", marker}}})}};
    const auto result = client.Post((prefix + "/chat/completions").c_str(), body.dump(), "application/json");
    if (!result || result->status != 200) {
      std::cerr << (result.error() == httplib::Error::Read ? "scripted-agent: chat call timed out\n"
                                                            : "scripted-agent: chat call failed\n");
      std::exit(1);
    }
    event({{"type", "step_finish"},
           {"sessionID", "ses_scripted"},
           {"part", {{"type", "step-finish"}, {"tokens", {{"total", 100 + i}}}}}});
  }
}

int play(const Json& step, const std::vector<std::string>& args) {
  const std::string dir = option(args, "--dir");
  std::string model = option(args, "--model");
  if (model.rfind("korvane/", 0) == 0) model = model.substr(8);
  event({{"type", "step_start"}, {"sessionID", "ses_scripted"}, {"part", {{"type", "step-start"}}}});
  if (const std::string pids = step.value("pid_file", ""); !pids.empty()) {
    append_line(pids, std::to_string(::getpid()));
    if (step.value("group_child", false)) {
      const pid_t child = ::fork();
      if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      append_line(pids, std::to_string(child));
    }
    if (step.value("session_child", false)) {
      int ready[2];
      if (::pipe(ready) != 0) return 1;
      const pid_t child = ::fork();
      if (child == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(ready[0]);
        ::close(ready[1]);
        ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Listed once it has left the agent's group: the child closes the
      // pipe after setsid.
      ::close(ready[1]);
      char ignored;
      while (::read(ready[0], &ignored, 1) > 0) {
      }
      ::close(ready[0]);
      append_line(pids, std::to_string(child));
    }
  }
  const Json writes = step.value("write", Json::object());
  for (const auto& [path, content] : writes.items()) {
    const fs::path target = fs::path(dir) / path;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content.get<std::string>();
    event({{"type", "tool_use"},
           {"sessionID", "ses_scripted"},
           {"part",
            {{"type", "tool"},
             {"tool", "write"},
             {"state", {{"status", "completed"}, {"input", {{"filePath", target.string()}}}, {"title", path}}}}}});
  }
  if (const int calls = step.value("chat_calls", 0); calls > 0) chat(model, calls, step.value("chat_marker", "work"), step.value("chat_timeout_seconds", 600.0));
  if (const std::string gate = step.value("wait_for", ""); !gate.empty()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!fs::exists(gate) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (const double seconds = step.value("sleep_seconds", 0.0); seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  for (const auto& line : step.value("stdout", Json::array())) std::cout << line.get<std::string>() << "\n";
  std::cerr << step.value("stderr", "");
  event({{"type", "text"}, {"sessionID", "ses_scripted"}, {"part", {{"type", "text"}, {"text", "Done."}}}});
  std::cout.flush();
  return step.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::cout << "0.0.0-scripted\n";
    return 0;
  }
  if (korvane::fakes::answer_database_path(args)) return 0;
  if (!args.empty() && args[0] == "models") {
    // The catalogue the core handed over, as the real agent lists it: from
    // the configuration in the environment, else the working folder's
    // opencode.json (where the catalogue check writes it).
    const char* config_text = std::getenv("OPENCODE_CONFIG_CONTENT");
    const Json config = Json::parse(config_text ? std::string(config_text) : read_file("opencode.json"), nullptr, false);
    if (config.is_object() && config.contains("provider")) {
      const Json models = config["provider"]["korvane"].value("models", Json::object());
      for (const auto& [name, value] : models.items()) {
        std::cout << "korvane/" << name << "\n";
      }
    }
    return 0;
  }
  if (args.empty() || args[0] != "run") {
    std::cerr << "scripted-agent: unknown command\n";
    return 2;
  }
  const char* script_path = std::getenv("SCRIPTED_AGENT_SCRIPT");
  if (!script_path || !*script_path) {
    std::cerr << "scripted-agent: SCRIPTED_AGENT_SCRIPT is not set\n";
    return 2;
  }
  const Json script = Json::parse(read_file(script_path), nullptr, false);
  if (!script.is_object()) {
    std::cerr << "scripted-agent: the script is not a JSON object\n";
    return 2;
  }
  const std::string prompt = args.back();
  const Json tasks = script.value("tasks", Json::array());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string match = tasks[i].value("match", "");
    if (match.empty() || prompt.find(match) == std::string::npos) continue;
    const Json attempts = tasks[i].value("attempts", Json::array());
    if (attempts.empty()) break;
    const int call = next_call(std::string(script_path) + ".calls-" + std::to_string(i));
    return play(attempts[std::min<std::size_t>(static_cast<std::size_t>(call), attempts.size() - 1)], args);
  }
  return play(script.value("default", Json::object()), args);
}
