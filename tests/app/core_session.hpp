#pragma once
// korvane-core driven as the interface drives it, beside the fake inference
// server: a session of one core, and a project made through it with a test
// script and a configuration that points at the fake server.
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::app {

namespace fs = std::filesystem;
using fakes::Json;
using namespace std::chrono_literals;

// One korvane-core with its own state folder, agent home and fake server.
class CoreSession {
 public:
  CoreSession(const fakes::FakeServer& server, const fs::path& state, const fakes::AgentHome& home,
              const std::string& agent, const fakes::Environment& extra = {},
              const std::string& log_name = "core.log") {
    fakes::Environment environment = home.environment(Json::object());
    environment.push_back({"KORVANE_STATE_DIR", state.string()});
    environment.push_back({"KORVANE_OPENCODE_EXECUTABLE", agent});
    environment.push_back({"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()});
    environment.push_back({"KORVANE_LMSTUDIO_BASE_URL", server.url()});
    for (const auto& entry : server.lms_environment()) environment.push_back(entry);
    for (const auto& entry : extra) environment.push_back(entry);
    driver_ = std::make_unique<runs::Driver>(fs::path(KORVANE_CORE_BINARY), std::vector<std::string>{}, environment,
                                             state / log_name);
  }

  // Sends a command and returns its id.
  std::string send(const std::string& command, const Json& payload) {
    const std::string id = "t" + std::to_string(++next_);
    driver_->send(Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    return id;
  }
  Json response(const std::string& id, std::chrono::seconds limit = 300s) {
    return driver_->wait_for(
        [&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; }, limit);
  }
  Json request(const std::string& command, const Json& payload, std::chrono::seconds limit = 300s) {
    return response(send(command, payload), limit);
  }
  // The data of a successful answer; fails the test otherwise.
  Json ok(const std::string& command, const Json& payload, std::chrono::seconds limit = 300s) {
    const Json answer = request(command, payload, limit);
    EXPECT_TRUE(answer.value("ok", false)) << command << ": " << answer.dump();
    return answer.value("data", Json());
  }
  Json event(const std::string& name, std::chrono::seconds limit = 300s) {
    return driver_->wait_for([&](const Json& line) { return line.value("event", "") == name; }, limit);
  }
  std::vector<Json> lines() const { return driver_->lines(); }
  runs::Driver& driver() { return *driver_; }

 private:
  std::unique_ptr<runs::Driver> driver_;
  int next_ = 0;
};

inline std::string git(const fs::path& folder, const std::string& arguments) {
  const std::string command = "git -C '" + folder.string() + "' " + arguments + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

// A project made through the core, with a test script, a configuration that
// points at the fake server, and a bare origin.
inline fs::path make_project(CoreSession& core, const fs::path& parent, bool with_origin = true,
                      const std::string& agent_timeout = "300") {
  fs::create_directories(parent);
  const Json info = core.ok("project.create", {{"parent", parent.string()}, {"name", "app"}});
  const fs::path root = info.value("path", "");
  write(root / "check.sh",
        "for f in src/*.txt; do [ -e \"$f\" ] || continue; n=$(basename \"$f\" .txt);"
        " [ \"$(cat \"$f\")\" = \"$n done\" ] || { echo \"$f is wrong\"; exit 1; }; done; echo checked\n");
  write(root / "korvane.toml",
        "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nmodel = \"coder\"\ntelemetry_poll_seconds = 0.25\n\n"
        "[worker]\ntimeout_seconds = " + agent_timeout + "\n\n[project]\ntest_command = [\"sh\", \"check.sh\"]\n");
  git(root, "add -A");
  git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'Add the checks'");
  if (with_origin) {
    const fs::path origin = parent / "origin.git";
    git(parent, "init -q --bare '" + origin.string() + "'");
    git(root, "remote add origin '" + origin.string() + "'");
  }
  return root;
}

inline Json plan_of(const std::string& goal, const std::vector<std::string>& ids) {
  Json tasks = Json::array();
  std::string previous;
  for (const auto& id : ids) {
    tasks.push_back(runs::task(id, "Create " + id, previous.empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{previous}));
    previous = id;
  }
  return Json{{"goal", goal}, {"tasks", tasks}};
}

}  // namespace korvane::app
