// fake-opencode: a stand-in for the coding agent's command line, for the
// cases the real agent cannot be made to show on demand: chosen exit codes,
// runs past the time limit, a SIGTERM that is ignored, a grandchild left
// running, plans split across events, error events and huge output.
//
// It accepts the agent's command lines
//   run --pure --model <m> [--agent plan] --format json --dir <dir> <prompt>
//   models <provider>
//   --version
//   --pure db path    (prints where the database would be; not recorded)
// and behaves as the JSON script named by FAKE_OPENCODE_SCRIPT says:
//
//   {
//     "record": "/tmp/x/calls.jsonl",   // optional: one line per call (below)
//     "runs": [ RUN, RUN, ... ],         // the n-th "run" call plays RUN n
//                                        // (the last one repeats)
//     "models": {"stdout": "...", "stderr": "...", "exit_code": 0}
//   }
//   RUN = {
//     "stdout": ["line", ...],    // written one per line; "{dir}" becomes --dir
//     "stderr": "text",
//     "bulk_bytes": 0,            // then this many bytes of tool events
//     "bulk_line_bytes": 1048576, // in lines of about this size
//     "stream_events": 0,         // then this many "read" tool events, one
//     "stream_interval_ms": 0,    // every this many ms (0: at once), titled
//                                 // "clock <ns>": CLOCK_MONOTONIC when written
//     "grandchild_pid_file": "",  // start `sleep 300` in the group, write its pid
//     "ignore_sigterm": false,    // the grandchild inherits it
//     "pid_file": "",             // write its own pid here
//     "sleep_seconds": 0,         // after the output, before exiting
//     "exit_code": 0
//   }
//
// The call counter lives in "<script>.calls". A record line holds argv, the
// working folder, OPENCODE_CONFIG_CONTENT, whether standard input was the
// null device, and the values of the variables named in "record_env".

#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_database.hpp"

using Json = nlohmann::ordered_json;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

bool stdin_is_null() {
  struct stat in {}, null {};
  if (::fstat(0, &in) != 0 || ::stat("/dev/null", &null) != 0) return false;
  return S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

int next_call(const std::string& script_path) {
  const std::string counter = script_path + ".calls";
  const int n = std::atoi(read_file(counter).c_str());
  write_file(counter, std::to_string(n + 1));
  return n;
}

void record(const Json& script, const std::vector<std::string>& args) {
  const std::string path = script.value("record", "");
  if (path.empty()) return;
  Json line = Json::object();
  line["argv"] = args;
  char cwd[4096];
  line["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  const char* config = std::getenv("OPENCODE_CONFIG_CONTENT");
  line["config"] = config ? Json(config) : Json(nullptr);
  line["stdin_null"] = stdin_is_null();
  Json env = Json::object();
  for (const auto& name : script.value("record_env", Json::array())) {
    const char* value = std::getenv(name.get<std::string>().c_str());
    env[name.get<std::string>()] = value ? Json(value) : Json(nullptr);
  }
  line["env"] = env;
  std::ofstream out(path, std::ios::app);
  out << line.dump() << "\n";
}

void bulk_output(std::size_t total, std::size_t line_size) {
  if (line_size < 200) line_size = 200;
  const std::string filler(line_size - 150, 'x');
  std::size_t written = 0;
  for (int i = 0; written < total; ++i) {
    Json event = {{"type", "tool_use"},
                  {"sessionID", "ses_fake"},
                  {"part",
                   {{"type", "tool"},
                    {"tool", "read"},
                    {"callID", "call_" + std::to_string(i)},
                    {"state", {{"status", "completed"}, {"title", "big.txt"}, {"output", filler}}}}}};
    const std::string line = event.dump() + "\n";
    write_all(1, line);
    written += line.size();
  }
}

// A steady stream of activity whose lines carry the moment they were
// written, so that a reader in another process can time their passage.
void stream_output(std::size_t events, double interval_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < events; ++i) {
    if (interval_ms > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double, std::milli>(interval_ms * static_cast<double>(i))));
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    Json event = {{"type", "tool_use"},
                  {"sessionID", "ses_fake"},
                  {"part",
                   {{"type", "tool"},
                    {"tool", "read"},
                    {"callID", "call_" + std::to_string(i)},
                    {"state", {{"status", "completed"}, {"title", "clock " + std::to_string(ns)}}}}}};
    write_all(1, event.dump() + "\n");
  }
}

int play_run(const Json& run, const std::vector<std::string>& args) {
  if (run.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  if (const std::string pid_file = run.value("pid_file", ""); !pid_file.empty()) {
    write_file(pid_file, std::to_string(::getpid()));
  }
  if (const std::string grandchild = run.value("grandchild_pid_file", ""); !grandchild.empty()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A long-running helper in the agent's group, holding no pipe.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // An agent that ignores SIGTERM passes that on; only SIGKILL to the
      // group stops this one then.
      ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    write_file(grandchild, std::to_string(pid));
  }
  const std::string dir = option(args, "--dir");
  for (const auto& line : run.value("stdout", Json::array())) {
    write_all(1, replace_all(line.get<std::string>(), "{dir}", dir) + "\n");
  }
  write_all(2, run.value("stderr", ""));
  if (const auto bulk = run.value("bulk_bytes", std::size_t{0}); bulk > 0) {
    bulk_output(bulk, run.value("bulk_line_bytes", std::size_t{1} << 20));
  }
  if (const auto events = run.value("stream_events", std::size_t{0}); events > 0) {
    stream_output(events, run.value("stream_interval_ms", 0.0));
  }
  if (const double seconds = run.value("sleep_seconds", 0.0); seconds > 0) {
    // Sleeps in steps, so that an ignored SIGTERM does not cut it short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return run.value("exit_code", 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    std::cout << "0.0.0-fake\n";
    return 0;
  }
  if (korvane::fakes::answer_database_path(args)) return 0;
  const char* script_path = std::getenv("FAKE_OPENCODE_SCRIPT");
  if (!script_path || !*script_path) {
    std::cerr << "fake-opencode: FAKE_OPENCODE_SCRIPT is not set\n";
    return 2;
  }
  const Json script = Json::parse(read_file(script_path), nullptr, false);
  if (!script.is_object()) {
    std::cerr << "fake-opencode: the script is not a JSON object\n";
    return 2;
  }
  record(script, args);
  if (!args.empty() && args[0] == "models") {
    const Json models = script.value("models", Json::object());
    write_all(1, models.value("stdout", ""));
    write_all(2, models.value("stderr", ""));
    return models.value("exit_code", 0);
  }
  if (args.empty() || args[0] != "run") {
    std::cerr << "fake-opencode: unknown command\n";
    return 2;
  }
  const Json runs = script.value("runs", Json::array());
  if (runs.empty()) return 0;
  const std::size_t call = static_cast<std::size_t>(next_call(script_path));
  return play_run(runs[std::min(call, runs.size() - 1)], args);
}
