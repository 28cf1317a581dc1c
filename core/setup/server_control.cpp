// The setup manager's control of the selected inference server, LM Studio
// model loads, and the catalogue check of the coding agent.
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "core/agent/configuration.hpp"
#include "core/backends/backends.hpp"
#include "core/inference/backend.hpp"
#include "core/lmstudio/client.hpp"
#include "core/config_files/configuration.hpp"
#include "core/setup/manager.hpp"
#include "core/setup/started_servers.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::setup {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultLmStudioPort = 1234;

// The port an address names, or nullopt: "http://host:8080/x" gives 8080.
std::optional<int> port_of(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != rest.npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != rest.npos) rest.remove_prefix(at + 1);
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has its last colon before the
  // bracket and names no port, while "[::1]:8080" goes on to the digits.
  if (colon == rest.npos || (bracket != rest.npos && colon < bracket)) return std::nullopt;
  const std::string_view digits = rest.substr(colon + 1);
  // At most five digits are accepted, which also keeps the sum below far from overflowing an int.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

// An empty path gives an empty name, which `stop_server` relies on to fall back to a default.
std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// A command line built outside the coroutine frame: g++ 12 cannot keep the
// array behind a braced list alive across a co_await.
template <class... Items>
std::vector<std::string> command(const Items&... items) {
  return {std::string(items)...};
}

}  // namespace

// An override wins and is returned without a look at the disk; the configured path and the search
// come into play only without one. Nullopt means that no executable was found.
std::optional<std::string> SetupManager::lms_executable(const std::optional<std::string>& override_path) const {
  if (override_path) return override_path;
  return diagnostics::find_lms_executable(config_.lmstudio.lms_executable, system_, which_);
}

std::optional<std::string> SetupManager::ollama_executable(const std::optional<std::string>& override_path) const {
  if (override_path) return override_path;
  return diagnostics::find_ollama_executable(config_.ollama.executable, system_, which_);
}

// A diagnosis for the waits; its failures count as "no answer".
Task<std::optional<DiagnosticSnapshot>> SetupManager::quiet_diagnosis() const {
  try {
    co_return co_await probe().collect();
  } catch (const std::exception&) {
    // Has to come before the result: a cancellation caught here would otherwise count as "no
    // answer", and the calling loop would go on polling.
    rethrow_cancellation();
    co_return std::nullopt;
  }
}

// Asks the configured backend for its models and drops the list; any answer that does not throw
// counts. The timeout keeps one silent server from holding up a polling loop.
Task<bool> SetupManager::models_answer(double timeout_seconds) const {
  try {
    auto backend = backends::create_inference_backend(config_, timeout_seconds);
    co_await backend->models();
    co_return true;
  } catch (const std::exception&) {
    rethrow_cancellation();
    co_return false;
  }
}

// Either sign is enough: a diagnosis that reports the server reachable, or an answered model
// request. The first check runs at once and the delay falls only between checks, so 5 attempts
// sleep 4 times; the checks' own time comes on top.
Task<bool> SetupManager::wait_until_reachable(int attempts, std::chrono::milliseconds delay) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) co_await async::sleep_for(delay);
    const auto snapshot = co_await quiet_diagnosis();
    if (snapshot && snapshot->server_reachable) co_return true;
    if (co_await models_answer(1.0)) co_return true;
  }
  co_return false;
}

Task<bool> SetupManager::wait_until_stopped(int attempts, std::chrono::milliseconds delay) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const auto snapshot = co_await quiet_diagnosis();
    // A diagnosis that failed says nothing about the server, so only a snapshot that reports it
    // unreachable ends the wait here; otherwise the model request decides.
    if (snapshot && !snapshot->server_reachable) co_return true;
    if (!co_await models_answer(1.0)) co_return true;
    co_await async::sleep_for(delay);
  }
  co_return false;
}

Task<bool> SetupManager::start_backend_server(std::optional<std::string> executable) {
  const config::Backend backend = config_.inference.backend;
  if (backend == config::Backend::lmstudio) {
    const auto lms = lms_executable(executable);
    if (!lms) co_return false;
    // Passing the resolved path on makes `start_server` take it as its override, so the search is
    // not repeated.
    co_return co_await start_server(lms);
  }
  if (backend == config::Backend::ollama) co_return co_await start_ollama_server(executable);
  co_return co_await start_generic_server();
}

// Tries a plain start first. If the command fails, or succeeds without the server answering, it
// brings the LM Studio daemon up and tries the same start once more. Commands that time out (-1)
// or cannot be started (127) count as failures too, since only exit code 0 passes.
Task<bool> SetupManager::start_server(std::optional<std::string> lms) {
  const auto tool = lms_executable(lms);
  if (!tool) co_return false;
  // The port comes from the configured address, so the server listens where the core's own
  // requests will go.
  const int port = port_of(config_.lmstudio.base_url).value_or(kDefaultLmStudioPort);
  const std::vector<std::string> start = {*tool, "server", "start", "--port", std::to_string(port), "--bind",
                                          "127.0.0.1"};
  if ((co_await runner_->run(start, {}, 60)).returncode == 0 && co_await wait_until_reachable(5)) co_return true;
  if ((co_await runner_->run(command(*tool, "daemon", "up"), {}, 60)).returncode != 0) co_return false;
  co_return (co_await runner_->run(start, {}, 60)).returncode == 0 && co_await wait_until_reachable(5);
}

// On macOS the installed application is preferred, and the command-line server is the fallback;
// elsewhere only the latter is tried. A missing executable is therefore no failure until the
// application has had its turn.
Task<bool> SetupManager::start_ollama_server(std::optional<std::string> ollama) {
  const auto tool = ollama_executable(ollama);
  bool launched = false;
  if (system_ == "Darwin") {
    std::error_code error;
    const std::vector<fs::path> applications = {"/Applications/Ollama.app",
                                                files::expand_user("~") / "Applications" / "Ollama.app"};
    for (const fs::path& app : applications) {
      if (!fs::exists(app, error)) continue;
      // Exit code 0 tells only that `open` accepted the request; whether the server answers is
      // left to the wait at the end.
      launched = (co_await runner_->run(command("open", "-a", app.string()), {}, 10)).returncode == 0;
      break;  // only the first application found is tried
    }
  }
  // `spawn` and not `run`: "serve" does not end by itself, and `run` would wait for it and stop it
  // at the time limit.
  if (!launched && tool) launched = co_await runner_->spawn(command(*tool, "serve"));
  if (!launched) co_return false;
  co_return co_await wait_until_reachable(10);
}

// Launches nothing: for the backends other than LM Studio and Ollama it only waits for a server
// started elsewhere to answer.
Task<bool> SetupManager::start_generic_server() { co_return co_await wait_until_reachable(5); }

// Never a match over whole command lines: the processes this core started
// for the server, else the user's own processes of exactly the server's name.
Task<void> SetupManager::stop_processes_named(std::string name) {
  // Once a remembered server has been signalled, other processes of the same name are left alone.
  if (stop_started_servers(name) > 0) {
    logger_->info("asked the " + name + " server this core started to stop");
    co_return;
  }
  if (can_list_processes()) {
    const int signalled = stop_own_processes_named(name);
    logger_->info("asked " + std::to_string(signalled) + " process(es) named " + name + " to stop");
    co_return;
  }
  // For systems without a readable /proc, such as macOS. "-x" demands the whole name and "-U" the
  // user's real id, the same two conditions `stop_own_processes_named` checks.
  co_await runner_->run(command("pkill", "-x", "-U", std::to_string(::getuid()), name), {}, 10);
}

// Image names are matched exactly, and only the user's own processes.
Task<void> SetupManager::stop_own_windows_image(std::string image) {
  const char* user = std::getenv("USERNAME");
  const std::string filter = "USERNAME eq " + std::string(user ? user : "");
  // "/T" takes the child processes along and "/F" ends them without asking.
  co_await runner_->run(command("taskkill", "/F", "/FI", filter, "/IM", image, "/T"), {}, 10);
}

// The exit codes of the stop commands are ignored, since a server that was not running makes them
// fail as well. The result comes from the wait at the end, which checks whether the server still
// answers.
Task<bool> SetupManager::stop_server(std::optional<std::string> executable) {
  const config::Backend backend = config_.inference.backend;
  const bool windows = system_ == "Windows";
  switch (backend) {
    case config::Backend::lmstudio: {
      const auto lms = lms_executable(executable);
      if (!lms) co_return false;
      co_await runner_->run(command(*lms, "server", "stop"), {}, 30);
      co_await runner_->run(command(*lms, "daemon", "down"), {}, 30);
      break;
    }
    case config::Backend::ollama: {
      const auto tool = ollama_executable(executable);
      if (windows) {
        co_await stop_own_windows_image("ollama.exe");
        co_await stop_own_windows_image("ollama app.exe");
        break;
      }
      if (system_ == "Darwin") co_await runner_->run(command("osascript", "-e", "quit app \"Ollama\""), {}, 10);
      // A named value: g++ 12 destroys a conditional's temporary twice
      // when it is handed to a coroutine inside co_await.
      const std::string name = tool ? file_name(*tool) : std::string("ollama");
      co_await stop_processes_named(name);
      // Names are compared with case, so the application's process "Ollama" needs a pass of its
      // own after "ollama".
      if (system_ == "Darwin") co_await stop_processes_named("Ollama");
      break;
    }
    case config::Backend::llamacpp:
    case config::Backend::vllm: {
      const bool llamacpp = backend == config::Backend::llamacpp;
      std::string name = file_name(llamacpp ? config_.llamacpp.executable : config_.vllm.executable);
      if (name.empty()) name = llamacpp ? "llama-server" : "vllm";
      if (windows) {
        // Image names carry the extension: "vllm" becomes "vllm.exe", while "llama-server.exe"
        // stays as it is.
        co_await stop_own_windows_image(name.ends_with(".exe") ? name : name + ".exe");
      } else {
        co_await stop_processes_named(name);
      }
      break;
    }
  }
  co_return co_await wait_until_stopped(8);
}

// The outcome of the stop is not consulted, so a server that was not running is still started; the
// result is that of the start alone.
Task<bool> SetupManager::restart_server(std::optional<std::string> executable) {
  co_await stop_server(executable);
  co_await async::sleep_for(1s);
  co_return co_await start_backend_server(executable);
}

// An unreachable server is a result here, not a failure: the error's text goes into the status.
// Only a cancellation leaves as an exception.
Task<ServerStatus> SetupManager::server_status() {
  ServerStatus status;
  status.backend = std::string(config::to_string(config_.inference.backend));
  status.base_url = inference::configured_base_url(config_);
  try {
    auto backend = backends::create_inference_backend(config_, 1.5);
    co_await backend->models();
    status.reachable = true;
  } catch (const std::exception& error) {
    rethrow_cancellation();
    status.error = error.what();
  }
  co_return status;
}

Task<void> SetupManager::load_model(std::string model, std::optional<std::int64_t> context_length) {
  // Checked before the client exists, so a zero or negative length never reaches the server.
  if (context_length && *context_length <= 0) throw InvalidArgument("context length must be positive");
  // Loading a large model can take minutes, hence a limit of 600 s against the 1 to 1.5 s of the
  // status requests.
  lmstudio::LMStudioClient client(config_.lmstudio.base_url, config_.lmstudio.api_token, 600.0);
  Json options = Json::object();
  if (context_length) options["context_length"] = *context_length;
  co_await client.load(std::move(model), std::move(options));
}

// Checks that OpenCode lists the selected model when given the configuration the core generates.
// It sends the model no prompt, so a pass says nothing about its answers.
Task<SmokeResult> SetupManager::smoke_test(std::optional<DiagnosticSnapshot> given) {
  DiagnosticSnapshot snapshot;
  if (given) {
    snapshot = std::move(*given);
  } else {
    snapshot = co_await diagnose();
  }
  const auto& selected = snapshot.selected_model;
  if (!snapshot.opencode_executable || !selected || !selected->ready()) {
    co_return SmokeResult{false, 0.0, "OpenCode and an inference-ready model are required."};
  }
  // A loaded instance is addressed by its own id; without one the model's key stands in.
  const std::string destination = selected->instance_id.value_or(selected->key);
  const auto started = async::Clock::now();
  CommandResult result;
  {
    // The configuration is written to a temporary folder that is also the command's working
    // folder, so the user's project file is not touched. The block removes the folder as soon as
    // the command has ended, or when something throws.
    files::TemporaryDirectory folder("korvane-smoke-");
    const Json document = agent::opencode_config(config_, destination);
    files::write_text(folder.path() / config_files::project_opencode_path(root_).filename(),
                      json::document(document, true));
    result = co_await runner_->run(command(*snapshot.opencode_executable, "models", std::string(agent::PROVIDER_ID)),
                                   folder.path(), 30);
  }
  // Covers writing the configuration and removing the folder as well as the command itself.
  const double latency = std::chrono::duration<double>(async::Clock::now() - started).count();
  // Both outputs are searched. The line break between them keeps the end of one and the start of
  // the other from forming a match.
  const bool listed = result.returncode == 0 &&
                      (result.stdout_text + "\n" + result.stderr_text).find(destination) != std::string::npos;
  std::string detail;
  if (listed) {
    // `run` reports a passed time limit as -1; other codes, 127 for a program that could not be
    // started among them, go into the message below.
    detail = "OpenCode recognizes the selected project-local " + snapshot.backend_display_name + " model.";
  } else if (result.returncode == -1) {
    detail = "OpenCode did not list the project-local model within 30 seconds.";
  } else {
    detail = "OpenCode model-catalog check failed with exit code " + std::to_string(result.returncode) +
             "; see the setup log.";
  }
  co_return SmokeResult{listed, latency, detail};
}

}  // namespace korvane::setup
