#pragma once
// SetupManager: brings one root (a project or the environment root) to the
// point where a run can start. It diagnoses the toolchain, installs what is
// missing once the user approved it, starts or waits for the inference
// server, and writes the project-local configuration of the core and of the
// coding agent; it also controls the selected server on its own, loads a
// model into LM Studio, and checks that the agent lists the selected model.
//
// Each command builds its own manager with a freshly loaded configuration;
// the repair pass changes that configuration in memory. Install steps,
// server starts and configuration writes never raise out of the pass: they
// become messages or failures. Errors of the probe itself propagate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/diagnostics/doctor.hpp"
#include "core/diagnostics/system.hpp"
#include "core/setup/actions.hpp"
#include "core/setup/runner.hpp"
#include "core/setup/setup_log.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::setup {

namespace fs = std::filesystem;
using diagnostics::DiagnosticSnapshot;
using diagnostics::LocalModel;

// The result of one repair pass, sent whole to the interface.
struct SetupOutcome {
  DiagnosticSnapshot snapshot;        // the pass's last diagnosis
  std::vector<std::string> messages;  // what was done or what the user can do
  std::vector<std::string> failures;  // what was tried and failed
  // What the pass left for the user, as the doctor's checks with their
  // remedies (unmet_requirements); empty when a run can start.
  std::vector<diagnostics::Check> still_required;

  Json to_json() const;
};

// The result of the catalogue check.
struct SmokeResult {
  bool success = false;
  double latency_seconds = 0.0;
  std::string detail;

  Json to_json() const;
};

// {backend, base_url, reachable, error}.
struct ServerStatus {
  std::string backend;
  std::string base_url;
  bool reachable = false;
  std::optional<std::string> error;  // the backend client's message when unreachable

  Json to_json() const;
};

// The caller's hooks; each default is what the system uses when none is
// given. The last five serve interactive front ends.
struct SetupHooks {
  std::function<void(const std::string& text)> notice;             // does nothing
  std::function<bool(const InstallAction& action)> confirm_install;  // refuses every action
  std::function<bool(const std::string& question)> confirm;        // answers no
  std::function<void(const DiagnosticSnapshot&)> snapshot_updated;  // does nothing
  std::function<std::optional<LocalModel>(const std::vector<LocalModel>&)> select_model;  // default_select_model
  std::function<std::optional<std::string>()> request_model_identifier;                   // none
  std::function<std::optional<std::int64_t>(const LocalModel&)> request_context_length;  // none
  std::function<int(int current)> request_max_agents;                                     // current
};

struct SetupOptions {
  SetupHooks hooks;
  // The shared "korvane.setup" logger when none is given.
  std::shared_ptr<Logger> logger;
  // A runner on the logger whose output goes to `notice`, not verbose (so
  // only its heartbeat lines reach `notice`), when none is given.
  std::shared_ptr<SetupCommandRunner> runner;
  // The probe's system name and PATH lookup, also used to choose install
  // actions; the running system and the real PATH lookup by default.
  std::optional<std::string> system;
  diagnostics::Which which;
  // False when the root stands for the machine (the environment root): what
  // the pass reports as still required leaves out a project's own files.
  bool project_root = true;
};

// The most telling line of a failed command: of its error output (else its
// standard output), the first line mentioning "permission denied", else
// the first mentioning "error", else the last; "exit code <n>" without any.
std::string command_failure_reason(const CommandResult& result);

class SetupManager {
 public:
  SetupManager(fs::path root, config::Config config, SetupOptions options = {});
  ~SetupManager();
  // Its default runner reports to this manager's notice hook.
  SetupManager(const SetupManager&) = delete;
  SetupManager& operator=(const SetupManager&) = delete;

  const config::Config& config() const { return config_; }
  SetupCommandRunner& runner() { return *runner_; }

  // A fresh snapshot, also written to the log at debug level and passed to
  // `snapshot_updated`.
  Task<DiagnosticSnapshot> diagnose();

  // The ordered safe repair pass: git, LM Studio's CLI or the backend's
  // runtime, the server, the model choice, the agent, the configuration.
  // After each step that acts the manager diagnoses again and works on what
  // the new snapshot shows. `automatic` (the bridge's pass) never loads a
  // model and never falls back to a model the configuration does not name.
  Task<SetupOutcome> fix_all(bool automatic = false);

  // One install step: the fallback text when there is no action, a
  // "Cancelled ..." message when it is not approved, else the action's run.
  Task<void> install_or_explain(std::optional<InstallAction> action, std::string fallback,
                                std::vector<std::string>& messages, std::vector<std::string>& failures);

  // The model the pass works on: the configured one (the fleet's planner
  // when the fleet names one) when it is ready; with the fallback allowed,
  // the only ready model; else the configured one even when not ready; else,
  // with the fallback, `default_select_model`.
  std::optional<LocalModel> configured_or_single_model(const DiagnosticSnapshot& snapshot,
                                                       bool allow_ready_fallback) const;
  // The only model when there is exactly one.
  static std::optional<LocalModel> default_select_model(const std::vector<LocalModel>& models);
  // Gives `selected` the fleet's planner role (taking it from every other
  // entry) and the strong tier, adding an entry "setup-strong" (or
  // "-2", "-3", ...) when the fleet has none for it. Nothing when the fleet
  // is disabled. Whether the fleet changed.
  bool align_fleet_planner(const LocalModel& selected);

  // LM Studio's CLI and Ollama's executable: the override, else the
  // configured one as the probe finds it.
  std::optional<std::string> lms_executable(const std::optional<std::string>& override_path = std::nullopt) const;
  std::optional<std::string> ollama_executable(const std::optional<std::string>& override_path = std::nullopt) const;

  // Server control of the selected backend. They answer false rather than
  // raise; probe errors are swallowed.
  Task<bool> start_backend_server(std::optional<std::string> executable = std::nullopt);
  // `lms server start --port <port of lmstudio.base_url, else 1234> --bind
  // 127.0.0.1`; when it fails or the server stays away for 5 probes, `lms
  // daemon up` and one more start.
  Task<bool> start_server(std::optional<std::string> lms = std::nullopt);
  // macOS: Ollama.app (the first of /Applications and ~/Applications); else
  // `ollama serve` started detached. Then up to 10 probes.
  Task<bool> start_ollama_server(std::optional<std::string> ollama = std::nullopt);
  // llama.cpp and vLLM servers are started by the user: up to 5 probes.
  Task<bool> start_generic_server();
  // LM Studio: `lms server stop`, `lms daemon down`. The others: the server
  // processes this core started, else the user's own processes whose
  // executable name is exactly the server's (started_servers.hpp). Then up
  // to 8 probes for the server to be gone.
  Task<bool> stop_server(std::optional<std::string> executable = std::nullopt);
  // Stop (its result ignored), 1 s, start; the start's result.
  Task<bool> restart_server(std::optional<std::string> executable = std::nullopt);
  // One model listing with a 1.5 s limit; never raises.
  Task<ServerStatus> server_status();

  Task<bool> wait_until_reachable(int attempts, std::chrono::milliseconds delay = std::chrono::seconds(1));
  Task<bool> wait_until_stopped(int attempts, std::chrono::milliseconds delay = std::chrono::milliseconds(500));

  // Loads `model` into LM Studio (600 s), with `context_length` when given;
  // InvalidArgument "context length must be positive" for 0 or less, before
  // any request. LM Studio's errors pass through.
  Task<void> load_model(std::string model, std::optional<std::int64_t> context_length = std::nullopt);

  // Whether the agent lists the selected model: `<agent> models korvane`
  // (30 s) in a new folder holding only the agent configuration for it.
  Task<SmokeResult> smoke_test(std::optional<DiagnosticSnapshot> snapshot = std::nullopt);

 private:
  void notice(const std::string& text) const;
  diagnostics::SystemDiagnostics probe() const;
  Task<std::optional<DiagnosticSnapshot>> quiet_diagnosis() const;
  Task<bool> models_answer(double timeout_seconds) const;
  Task<void> stop_processes_named(std::string name);
  Task<void> stop_own_windows_image(std::string image);
  // One pass of fix_all: its state and its steps, in manager.cpp.
  class RepairPass;

  fs::path root_;
  config::Config config_;
  SetupHooks hooks_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<SetupCommandRunner> runner_;
  std::string system_;
  diagnostics::Which which_;
  bool project_root_;
};

}  // namespace korvane::setup
