#pragma once
// korvane-core as a whole program beside the fake LM Studio server and the
// fake `lms`, with its state (and so its environment root) in a temporary
// folder: what the fleet command tests share.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::app {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

struct FleetCore {
  // Starts the fake server with `script`, writes `toml` as the environment's
  // korvane.toml, then starts the core against both.
  FleetCore(const fakes::Json& script, const std::string& toml) {
    server = std::make_unique<fakes::FakeServer>("lmstudio", script);
    environment = {{"HOME", (dir.path() / "home").string()},
                   {"KORVANE_STATE_DIR", (dir.path() / "state").string()},
                   {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()},
                   {"KORVANE_LMSTUDIO_BASE_URL", server->url()}};
    for (const auto& entry : server->lms_environment()) environment.push_back(entry);
    write_file(environment_root() / "korvane.toml", toml);
    restart();
  }

  // A new core in place of the running one (which is killed if still
  // running), with the same state folder.
  void restart() {
    core.reset();
    core = std::make_unique<runs::Driver>(std::filesystem::path(KORVANE_CORE_BINARY), std::vector<std::string>{},
                                          environment,
                                          dir.path() / (starts++ == 0 ? "core.log" : "core-" + std::to_string(starts) + ".log"));
  }

  std::filesystem::path environment_root() const { return dir.path() / "state" / "environment"; }

  // Sends one command and waits for its answer.
  fakes::Json call(const std::string& command, const fakes::Json& payload = fakes::Json::object()) {
    const std::string id = "c" + std::to_string(++next);
    core->send(fakes::Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    return core->wait_for(
        [&](const fakes::Json& line) {
          return line.value("type", "") == "response" && line.value("id", "") == id;
        },
        std::chrono::seconds(120));
  }

  files::TemporaryDirectory dir;
  std::unique_ptr<fakes::FakeServer> server;
  fakes::Environment environment;
  std::unique_ptr<runs::Driver> core;
  int next = 0;
  int starts = 0;
};

}  // namespace korvane::app
