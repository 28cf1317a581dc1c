#pragma once
// Small helpers of the setup tests: a logger that keeps its records, the
// process table, free ports, and the record the fake tools keep.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/setup/setup_log.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::setup {

class RecordingLogger : public Logger {
 public:
  void write(LogLevel level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    const char* name = level == LogLevel::debug ? "DEBUG" : level == LogLevel::info ? "INFO" : "ERROR";
    records_.push_back(std::string(name) + " " + std::string(message));
  }
  bool contains(const std::string& level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
      if (record.starts_with(level + " ") && record.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    return text::join(records_, "\n");
  }
  // A shared pointer that does not own this logger (it lives on the stack).
  std::shared_ptr<Logger> shared() { return std::shared_ptr<Logger>(std::shared_ptr<Logger>{}, this); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

// Running and not a zombie.
inline bool process_alive(pid_t pid) { return !runs::process_gone(pid); }

// A signalled process may take a moment to end; waits for that (the limit
// only guards against a hang).
inline bool gone_within(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return runs::eventually([pid] { return runs::process_gone(pid); }, limit);
}

// A port nothing listens on right now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// The runs the fake tools recorded (KORVANE_FAKE_RECORD), optionally of one
// tool: each {"tool", "argv", "cwd", "pid"}.
inline std::vector<Json> recorded_runs(const std::filesystem::path& record, const std::string& tool = {}) {
  std::vector<Json> runs;
  for (const auto& line : text::split(files::read_text_if_exists(record).value_or(""), '\n')) {
    auto value = json::try_parse(line);
    if (value && value->is_object() && (tool.empty() || (*value)["tool"] == tool)) runs.push_back(*value);
  }
  return runs;
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// korvane-core as the window starts it, with its own state folder, talked
// to over its standard streams.
class Core {
 public:
  // Started in `working_folder` when one is given.
  Core(const std::filesystem::path& folder, fakes::Environment environment,
       const std::filesystem::path& working_folder = {}) {
    environment.push_back({"KORVANE_STATE_DIR", (folder / "state").string()});
    // Nothing of the machine's own agent or tools counts.
    environment.push_back({"KORVANE_OPENCODE_BIN", std::nullopt});
    driver_ = std::make_unique<runs::Driver>(std::filesystem::path(KORVANE_CORE_BINARY), std::vector<std::string>{},
                                             environment, folder / "core.log", working_folder);
  }
  // Sends a request without waiting; its id.
  std::string send(const std::string& command, const Json& payload) {
    const std::string id = "t" + std::to_string(++next_);
    driver_->send(Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    return id;
  }
  Json response(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(600)) {
    return driver_->wait_for(
        [&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; }, limit);
  }
  Json request(const std::string& command, const Json& payload,
               std::chrono::seconds limit = std::chrono::seconds(600)) {
    return response(send(command, payload), limit);
  }
  // The data of the first event `name` whose data `match` accepts.
  Json event(const std::string& name, const std::function<bool(const Json&)>& match = {},
             std::chrono::seconds limit = std::chrono::seconds(120)) {
    return driver_->wait_for(
        [&](const Json& line) { return line.value("event", "") == name && (!match || match(line["data"])); },
        limit)["data"];
  }
  // The data of every event `name` so far.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& line : driver_->lines()) {
      if (line.value("event", "") == name) found.push_back(line["data"]);
    }
    return found;
  }
  std::vector<Json> lines() const { return driver_->lines(); }

 private:
  std::unique_ptr<runs::Driver> driver_;
  int next_ = 0;
};

}  // namespace korvane::setup
