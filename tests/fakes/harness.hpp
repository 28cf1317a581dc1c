#pragma once
// What tests need to use the fakes: a fake inference server started from a
// script and owned like any child process, its admin state, and an
// isolated, offline home for the real `opencode`. See README.md here for
// the script format.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::fakes {

using Json = nlohmann::ordered_json;

// Built programs, and the pinned agent: KORVANE_OPENCODE_BIN when set, else
// the set-up script's install in the source tree.
std::filesystem::path fake_inference_path();
std::filesystem::path fake_lms_path();
std::filesystem::path opencode_path();
// The folder of the fake tools (`lms`, `ollama`, `npm`, `brew`), for the
// front of a test's PATH.
std::filesystem::path fake_tools_folder();

// Says, in the machine-wide korvane.toml of the state folder
// `state_folder`, that its owner runs agents unconfined, as a user may: what
// a core needs whose scripted agent reads its script from, and leaves its
// traces in, the test's own folders, which a confined agent cannot see.
void run_agents_unconfined(const std::filesystem::path& state_folder);

// A git for the front of the core's PATH that runs the hooks in `hooks`,
// which the core turns off for every git it runs, so that a test can watch
// and hold git from the inside: `middle` (shell lines) runs first, with the
// arguments as the core gave them but for that setting.
std::string git_running_hooks(const std::filesystem::path& hooks, const std::string& middle = "");

// A git for the front of the core's PATH that stops for good the first time
// its arguments match `pattern` (a shell case pattern over " $* ", e.g.
// "*' update-ref '*"): it adds its process id to the file `pids` and waits,
// before it runs git or, when `after`, once git has run. Every other call
// runs git as it is.
std::string git_stopping_at(const std::string& pattern, const std::filesystem::path& pids, bool after = false);

// Environment changes in the form korvane::process::Options takes.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class FakeServer {
 public:
  // Starts `korvane-fake-inference --flavor <flavor>` with `script` and
  // waits for its "listening <port>" line; throws std::runtime_error when it
  // does not come up. A `token` makes the REST interface demand it;
  // `arguments` are further flags, e.g. {"--parallel", "2"}.
  FakeServer(const std::string& flavor, const Json& script, const std::string& token = "",
             const std::vector<std::string>& arguments = {});
  // Stops it (SIGTERM, then SIGKILL) and reaps it.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  std::string url() const;  // http://127.0.0.1:<port>, no trailing "/"

  // The admin endpoints: live state, the request log after a sequence
  // number, a new script (resets models and instances).
  Json state() const;
  Json requests(std::uint64_t after = 0) const;
  void set_script(const Json& script) const;

  // For the fake `lms`: KORVANE_FAKE_INFERENCE_URL pointing here.
  Environment lms_environment() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A temporary HOME and XDG folders for one or more `opencode` runs, seeded
// so that the agent makes no connection except to 127.0.0.1.
class AgentHome {
 public:
  AgentHome();
  ~AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& path() const;
  // The environment of one run, with `config` as OPENCODE_CONFIG_CONTENT.
  Environment environment(const Json& config) const;
  // A provider "korvane" on the fake server's OpenAI-compatible root.
  static Json provider_config(const std::string& server_url, const std::vector<std::string>& models,
                              const std::string& api_key = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::fakes
