// The setup manager's construction, its diagnosis and the safe repair pass.
// Server control, model loads and the catalogue check are in
// server_control.cpp; the log files in setup_log.cpp.
#include "core/setup/manager.hpp"

#include <algorithm>

#include "core/inference/backend.hpp"
#include "core/lmstudio/client.hpp"
#include "core/records/terms.hpp"
#include "core/config_files/configuration.hpp"
#include "core/setup/installer.hpp"
#include "core/config/vendors.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::setup {

using records::Role;
using records::Tier;

namespace {

// The text's lines, trimmed, with blank ones dropped; text holding only white space gives an empty
// list.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : text::split(text::trim(text), '\n')) {
    const std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  return lines;
}

// The backend's own section executable, as korvane.toml names it.
std::string own_executable(const config::Config& config) {
  // LM Studio shares the way out with Ollama, but the one caller asks only for the other backends.
  switch (config.inference.backend) {
    case config::Backend::llamacpp:
      return config.llamacpp.executable;
    case config::Backend::vllm:
      return config.vllm.executable;
    case config::Backend::ollama:
    case config::Backend::lmstudio:
      break;
  }
  return config.ollama.executable;
}

// What the wait for OpenCode depends on: GitHub for the official
// installer's download, else the package manager that fetches it.
std::string opencode_download_notice(const InstallAction& action) {
  // The test for an empty command also guards the call to front() below.
  if (action.remote_script() || action.command.empty()) {
    return "Downloading OpenCode\u2026 GitHub download speed can make this take a few minutes.";
  }
  // Only the file name is shown: "/opt/homebrew/bin/brew" reads as "brew".
  const std::string program = std::filesystem::path(action.command.front()).filename().string();
  return "Downloading OpenCode with " + program + "\u2026 the package download can take a few minutes.";
}

}  // namespace

Json SetupOutcome::to_json() const {
  Json required = Json::array();
  for (const auto& check : still_required) required.push_back(check.to_json());
  return Json{{"snapshot", snapshot.to_json()},
              {"messages", messages},
              {"failures", failures},
              {"still_required", std::move(required)}};
}

Json SmokeResult::to_json() const {
  return Json{{"success", success}, {"latency_seconds", latency_seconds}, {"detail", detail}};
}

// A missing error is written as null, so the key is present in either case.
Json ServerStatus::to_json() const {
  return Json{{"backend", backend},
              {"base_url", base_url},
              {"reachable", reachable},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

// Picks the one line of a failed command's output that best tells the reason. The error output is
// used if it has any text, else the standard output, else the exit code alone.
std::string command_failure_reason(const CommandResult& result) {
  std::vector<std::string> lines = lines_of(result.stderr_text);
  if (lines.empty()) lines = lines_of(result.stdout_text);
  if (lines.empty()) return "exit code " + std::to_string(result.returncode);
  // The outer loop runs over the words, so "permission denied" on any line beats "error" on an
  // earlier one. With "error: cannot link" followed by "Permission denied: /usr/local", the second
  // line is returned.
  for (const char* word : {"permission denied", "error"}) {
    for (const auto& line : lines) {
      if (text::lower_ascii(line).find(word) != std::string::npos) return line;
    }
  }
  // With neither word present the last line is taken; the list is known not to be empty here.
  return lines.back();
}

// Whatever the options leave out gets a default: the shared logger, the current system and the
// real PATH lookup. A caller who gives a runner also decides where that runner's output goes.
SetupManager::SetupManager(fs::path root, config::Config config, SetupOptions options)
    : root_(std::move(root)),
      config_(std::move(config)),
      hooks_(std::move(options.hooks)),
      logger_(options.logger ? std::move(options.logger) : shared_setup_logger()),
      runner_(std::move(options.runner)),
      system_(options.system.value_or(tools::current_system())),
      which_(options.which ? std::move(options.which) : diagnostics::Which(diagnostics::path_lookup)),
      project_root_(options.project_root) {
  if (!runner_) {
    // Built in the body, once logger_ is set. The callback holds `this`, so this runner may report
    // lines only while the manager exists.
    runner_ = std::make_shared<SetupCommandRunner>(
        logger_, [this](const std::string& line) { notice(line); }, false);
  }
}

SetupManager::~SetupManager() = default;

void SetupManager::notice(const std::string& text) const {
  // Every hook may be unset, so each is tested before it is called.
  if (hooks_.notice) hooks_.notice(text);
}

// A probe of the configuration as it stands now: the pass changes it.
diagnostics::SystemDiagnostics SetupManager::probe() const {
  return diagnostics::SystemDiagnostics(root_, config_, system_, which_);
}

// Takes a new snapshot, logs it and shows it to the hook before returning it. The manager keeps no
// copy; a repair pass stores the result in its outcome.
Task<DiagnosticSnapshot> SetupManager::diagnose() {
  DiagnosticSnapshot snapshot = co_await probe().collect();
  logger_->debug("diagnostic snapshot: " + json::spaced(snapshot.to_json()));
  if (hooks_.snapshot_updated) hooks_.snapshot_updated(snapshot);
  co_return snapshot;
}

// Chooses only where there is no choice to make: no model, or two and more, give nothing.
std::optional<LocalModel> SetupManager::default_select_model(const std::vector<LocalModel>& models) {
  if (models.size() == 1) return models.front();
  return std::nullopt;
}

// The order is: the configured model if ready, the only ready model, the configured model though
// not ready, the only model listed. The second and fourth need `allow_ready_fallback`. With "a"
// configured but not loaded and "b" the only ready one, the result is "b" with the fallback and
// "a" without it.
std::optional<LocalModel> SetupManager::configured_or_single_model(const DiagnosticSnapshot& snapshot,
                                                                   bool allow_ready_fallback) const {
  const std::optional<std::string> wanted = diagnostics::named_model(config_);
  std::optional<LocalModel> configured;
  if (wanted) {
    for (const auto& model : snapshot.models) {
      // The configured name may be a model's key or the identifier of an instance; the first match
      // in the snapshot's order wins.
      if (model.key == *wanted || model.instance_id == *wanted) {
        configured = model;
        break;
      }
    }
  }
  if (configured && configured->ready()) return configured;
  if (allow_ready_fallback) {
    std::vector<LocalModel> ready;
    std::copy_if(snapshot.models.begin(), snapshot.models.end(), std::back_inserter(ready),
                 [](const LocalModel& model) { return model.ready(); });
    // Two or more ready models are no answer, so the search goes on below.
    if (ready.size() == 1) return ready.front();
  }
  if (configured) return configured;
  if (allow_ready_fallback) return default_select_model(snapshot.models);
  return std::nullopt;
}

// Makes the selected model the fleet's one planner, in memory only, and tells whether anything
// changed, so that the caller knows whether the fleet has to be written. A fleet that is switched
// off is left as it is.
bool SetupManager::align_fleet_planner(const LocalModel& selected) {
  config::FleetConfig& fleet = config_.fleet;
  if (!fleet.enabled) return false;
  auto& models = fleet.models;
  // The first entry with this model is the one kept as planner. The iterator holds only until
  // something is added to `models`, and the branch that adds an entry returns straight after.
  const auto entry = std::find_if(models.begin(), models.end(),
                                  [&](const config::FleetModelConfig& model) { return model.model == selected.key; });
  bool changed = false;
  // Every other entry loses the planner role. If the model has no entry, `entry` is the end and no
  // entry is spared.
  for (auto it = models.begin(); it != models.end(); ++it) {
    if (it == entry || !it->has_role(to_string(Role::planner))) continue;
    std::erase(it->roles, to_string(Role::planner));
    // An entry that was only a planner would be left without a role, so it becomes a worker.
    if (it->roles.empty()) it->roles = records::words({Role::worker});
    changed = true;
  }
  if (entry == models.end()) {
    const auto taken = [&](const std::string& name) {
      return std::any_of(models.begin(), models.end(), [&](const config::FleetModelConfig& m) { return m.name == name; });
    };
    // Names must not clash within the fleet: with "setup-strong" taken the next tried is
    // "setup-strong-2", then "setup-strong-3".
    std::string name = "setup-strong";
    for (int counter = 2; taken(name); ++counter) name = "setup-strong-" + std::to_string(counter);
    config::FleetModelConfig added;
    added.name = name;
    added.model = selected.key;
    added.tier = word(Tier::strong);
    added.roles = records::words({Role::planner, Role::worker, Role::reviewer});
    added.instances = 1;
    // Limits the model does not report stay at the defaults of FleetModelConfig.
    if (selected.context_length) added.context_length = static_cast<int>(*selected.context_length);
    if (selected.parallel) added.parallel_limit = static_cast<int>(*selected.parallel);
    models.push_back(std::move(added));
    return true;
  }
  if (!entry->has_role(to_string(Role::planner))) {
    // Planner goes to the front of the roles, while the roles added below go to the end.
    entry->roles.insert(entry->roles.begin(), word(Role::planner));
    changed = true;
  }
  for (const Role role : {Role::worker, Role::reviewer}) {
    if (!entry->has_role(to_string(role))) {
      entry->roles.push_back(word(role));
      changed = true;
    }
  }
  if (entry->tier != to_string(Tier::strong)) {
    entry->tier = word(Tier::strong);
    changed = true;
  }
  return changed;
}

// The one way by which a repair pass installs something. With no action, or without the user's
// consent, the fallback advice becomes a message; a command that ran and failed becomes a failure.
// `messages` and `failures` are references and must last until the task ends.
Task<void> SetupManager::install_or_explain(std::optional<InstallAction> action, std::string fallback,
                                            std::vector<std::string>& messages, std::vector<std::string>& failures) {
  if (!action) {
    messages.push_back(fallback);
    co_return;
  }
  // A missing hook counts as a refusal, so nothing is installed unless someone has answered yes.
  if (!hooks_.confirm_install || !hooks_.confirm_install(*action)) {
    messages.push_back("Cancelled " + action->component + " installation. " + fallback);
    co_return;
  }
  if (action->component == "OpenCode") {
    notice(opencode_download_notice(*action));
  }
  notice("Running: " + action->display_command);
  const CommandResult result = co_await run_install_action(*runner_, *action, system_);
  if (result.returncode == 0) {
    messages.push_back(action->component + " installer completed.");
  } else {
    // The entry holds the reason, the command tried and the vendor page, so it can be understood
    // without the log.
    failures.push_back(action->component + " installation failed: " + text::full_stop(command_failure_reason(result)) +
                       " Korvane tried: " + action->display_command + ". Try the official source: " + action->source);
  }
}

// One safe repair pass: what it has found and said so far, and its steps. A
// member of the manager, so the steps reach its hooks, runner and
// configuration. Each step decides from the snapshot whether it has anything
// to do; one that acts diagnoses again before it returns.
class SetupManager::RepairPass {
 public:
  using Step = Task<void> (RepairPass::*)();

  // The backend and the vendor settings are read once, so the whole pass works from the values it
  // began with.
  RepairPass(SetupManager& manager, bool automatic)
      : manager_(manager),
        automatic_(automatic),
        lmstudio_(manager.config_.inference.backend == config::Backend::lmstudio),
        vendors_(config::vendor_settings()) {}

  Task<void> inspect();
  Task<void> install_git();
  Task<void> ready_lms();
  Task<void> install_runtime();
  Task<void> start_server();
  Task<void> choose_model();
  Task<void> download_named_model();
  Task<void> ask_for_model();
  Task<void> load_chosen_model();
  Task<void> install_agent();
  Task<void> write_configuration();
  Task<void> close();

  // fix_all moves this out after the last step, so nothing may read it from the pass afterwards.
  SetupOutcome outcome;

 private:
  // What install_runtime needs for one backend: the line to show first, the action if there is
  // one, and the advice for when it is not run.
  struct Install {
    std::string notice;
    std::optional<InstallAction> action;
    std::string fallback;
  };
  Install runtime_install() const;

  DiagnosticSnapshot& snapshot() { return outcome.snapshot; }
  void notice(const std::string& text) const { manager_.notice(text); }
  // Replaces the whole snapshot, so a reference into the former one must not be used after this.
  // Steps that need an old value take a copy first.
  Task<void> diagnose() { outcome.snapshot = co_await manager_.diagnose(); }
  Task<void> install(std::optional<InstallAction> action, std::string fallback) {
    co_await manager_.install_or_explain(std::move(action), std::move(fallback), outcome.messages, outcome.failures);
  }
  void report_start(bool started, std::string success, std::string failure);
  bool configuration_due(const std::optional<std::string>& key) const;
  bool update_configuration(const std::string& key);
  void write_configuration_files(const std::string& key, bool fleet_changed);
  std::string closing_notice() const;

  SetupManager& manager_;
  const bool automatic_;
  const bool lmstudio_;
  const config::VendorSettings vendors_;
  // A copy, so it survives a new diagnosis. The steps that download or load a model set it again
  // from the new snapshot.
  std::optional<LocalModel> chosen_;
  std::optional<std::string> downloaded_;  // the identifier this pass downloaded
};

// The order carries the pass: the tool or runtime has to be there before the server can start, the
// server before a model can be loaded, and the model and agent must be known before the
// configuration names them. A step with nothing to do returns early, and a recorded failure does
// not stop the later ones.
Task<SetupOutcome> SetupManager::fix_all(bool automatic) {
  static constexpr RepairPass::Step steps[] = {
      &RepairPass::inspect,
      &RepairPass::install_git,
      &RepairPass::ready_lms,         // LM Studio's command-line tool
      &RepairPass::install_runtime,   // the other backends' runtime
      &RepairPass::start_server,
      &RepairPass::choose_model,
      &RepairPass::download_named_model,
      &RepairPass::ask_for_model,
      &RepairPass::load_chosen_model,
      &RepairPass::install_agent,
      &RepairPass::write_configuration,
      &RepairPass::close,
  };
  RepairPass pass(*this, automatic);
  // Each step is awaited before the next begins, so the steps share the pass's state without
  // locking.
  for (const RepairPass::Step step : steps) co_await (pass.*step)();
  co_return std::move(pass.outcome);
}

void SetupManager::RepairPass::report_start(bool started, std::string success, std::string failure) {
  if (started) {
    outcome.messages.push_back(std::move(success));
  } else {
    outcome.failures.push_back(std::move(failure));
  }
}

Task<void> SetupManager::RepairPass::inspect() {
  notice("Inspecting the local toolchain and project configuration\u2026");
  co_await diagnose();
}

Task<void> SetupManager::RepairPass::install_git() {
  if (snapshot().git_executable) co_return;
  notice("Git is missing; checking for a safe installation path\u2026");
  co_await install(git_install_action(manager_.system_, manager_.which_),
                   "Git is required. Install it from " + vendors_.git_download_page + " and re-run setup.");
  // Diagnosed again whatever came of the install, since the snapshot and not the exit code decides
  // what later steps see.
  co_await diagnose();
}

// LM Studio's desktop application brings its own lms; without it the
// headless runtime does.
Task<void> SetupManager::RepairPass::ready_lms() {
  if (!lmstudio_ || snapshot().lms_executable) co_return;
  notice("LM Studio CLI is unavailable; checking the installed desktop runtime\u2026");
  // Copied before the new diagnosis, because the closing message depends on whether the desktop
  // application was there when the step began.
  const std::optional<std::string> desktop = snapshot().lmstudio_desktop;
  if (!desktop) {
    co_await install(llmster_install_action(manager_.system_),
                     "Install LM Studio Desktop from " + vendors_.lmstudio_download_page +
                         " or download the official lms CLI (headless).");
  } else if (manager_.hooks_.confirm &&
             manager_.hooks_.confirm("Launch LM Studio Desktop once to initialize its bundled lms CLI?")) {
    // macOS starts an application bundle through `open`; elsewhere the path is run directly.
    std::vector<std::string> launch = manager_.system_ == "Darwin" ? std::vector<std::string>{"open", *desktop}
                                                                   : std::vector<std::string>{*desktop};
    // The result is not looked at: the diagnosis below shows whether lms has turned up. The 30 is
    // this run's time limit in seconds.
    co_await manager_.runner_->run(std::move(launch), {}, 30);
  }
  co_await diagnose();
  if (snapshot().lms_executable) co_return;
  outcome.messages.push_back(desktop ? "LM Studio Desktop is installed, but lms is still unavailable. Open LM Studio "
                                       "once, then restart this terminal and choose Re-check."
                                     : "lms CLI is still unavailable. Download the official lms CLI via Safe Repairs "
                                       "or install LM Studio Desktop from " + vendors_.lmstudio_download_page + ".");
}

// The runtime of a backend other than LM Studio, by backend.
SetupManager::RepairPass::Install SetupManager::RepairPass::runtime_install() const {
  // The fallback text goes with the action because a system may have no action at all: Ollama and
  // llama.cpp have none on Linux.
  const std::string& system = manager_.system_;
  switch (manager_.config_.inference.backend) {
    case config::Backend::ollama:
      return {"Ollama is unavailable; installing the selected local runtime\u2026", ollama_install_action(system),
              "Install Ollama from " + vendors_.ollama_download_page + ", then re-run setup."};
    case config::Backend::llamacpp:
      return {"llama.cpp is unavailable; checking for a supported installation path\u2026",
              llamacpp_install_action(system, manager_.which_),
              "Install llama.cpp or llama-server from " + vendors_.llamacpp_project_page + ", then re-run setup."};
    case config::Backend::vllm:
    case config::Backend::lmstudio:
      // vLLM takes the return after the switch. LM Studio does not get here, since install_runtime
      // returns first for it.
      break;
  }
  return {"vLLM is unavailable; installing the vllm Python package\u2026", vllm_install_action(system, manager_.which_),
          "Install vLLM (e.g. 'pip install vllm'), then re-run setup."};
}

Task<void> SetupManager::RepairPass::install_runtime() {
  // A server that already answers is enough, even if no executable was found here.
  if (lmstudio_ || snapshot().backend_executable || snapshot().server_reachable) co_return;
  Install runtime = runtime_install();
  notice(runtime.notice);
  co_await install(std::move(runtime.action), std::move(runtime.fallback));
  co_await diagnose();
}

// LM Studio and Ollama are started through their own tools; llama.cpp and
// vLLM servers are the user's to start, so the pass only waits for them.
Task<void> SetupManager::RepairPass::start_server() {
  if (snapshot().server_reachable) co_return;
  const config::Backend backend = manager_.config_.inference.backend;
  const std::string b = snapshot().backend_display_name;
  // When the tool is missing, LM Studio and Ollama both fall through to the last branch, and no
  // start is tried.
  if (lmstudio_ && snapshot().lms_executable) {
    notice("Starting the LM Studio server on the configured local endpoint\u2026");
    const bool started = co_await manager_.start_server(snapshot().lms_executable);
    report_start(started, "LM Studio server started on the configured loopback endpoint.",
                 "LM Studio server did not start. Korvane tried lms server start, then lms daemon up and retried. "
                 "Open LM Studio or inspect the setup log.");
  } else if (backend == config::Backend::ollama && snapshot().backend_executable) {
    notice("Starting the Ollama server on the configured local endpoint\u2026");
    const bool started = co_await manager_.start_ollama_server(snapshot().backend_executable);
    report_start(started, "Ollama server started on the configured loopback endpoint.",
                 "Ollama server did not start or respond. Start Ollama using the desktop app or 'ollama serve'.");
  } else if (backend == config::Backend::llamacpp || backend == config::Backend::vllm) {
    notice("Checking for a running " + b + " server\u2026");
    const bool reachable = co_await manager_.start_generic_server();
    report_start(reachable, b + " server is reachable.",
                 b + " server is not reachable on the configured endpoint. Start " + b +
                     " server and confirm it is listening.");
  } else {
    // Nothing was started or waited for, so the snapshot still holds and no new diagnosis is
    // needed.
    co_return;
  }
  co_await diagnose();
}

Task<void> SetupManager::RepairPass::choose_model() {
  // An automatic pass takes only the configured model here. With a single model listed and none
  // configured it chooses nothing, where an interactive pass would take that model.
  chosen_ = manager_.configured_or_single_model(snapshot(), !automatic_);
  co_return;
}

// With no model at all the user is asked for one to download; the system
// as built never answers, so the pass says how to get one.
Task<void> SetupManager::RepairPass::download_named_model() {
  const std::optional<std::string> tool = lmstudio_ ? snapshot().lms_executable : snapshot().backend_executable;
  // A download is offered only if the snapshot lists no model at all and the tool to fetch one was
  // found.
  if (chosen_ || !snapshot().models.empty() || !tool) co_return;
  const std::string b = snapshot().backend_display_name;
  notice("No downloaded " + b + " model was found; a model choice is required.");
  const SetupHooks& hooks = manager_.hooks_;
  const std::optional<std::string> identifier =
      hooks.request_model_identifier ? hooks.request_model_identifier() : std::nullopt;
  if (!identifier) {
    outcome.messages.push_back("No local LLM is installed. Use 'lms get --gguf' in LM Studio or 'ollama pull <model>' "
                               "in Ollama, then re-check.");
    co_return;
  }
  // Put together here rather than by a builder, but sent through the same install step, so a
  // download needs the user's consent too. `remote` stays unset, so `command` is run as it stands.
  InstallAction download;
  download.component = "model " + *identifier;
  download.command = lmstudio_ ? std::vector<std::string>{*tool, "get", *identifier, "--gguf"}
                               : std::vector<std::string>{*tool, "pull", *identifier};
  download.display_command = lmstudio_ ? "lms get \"" + *identifier + "\" --gguf" : "ollama pull \"" + *identifier + "\"";
  download.source = lmstudio_ ? "LM Studio model catalog / Hugging Face" : "Ollama model library";
  download.explanation = "Searches for and downloads the selected GGUF model. Model downloads can be many gigabytes.";
  co_await install(download, "No model was downloaded; enter a model identifier for " + b + ".");
  co_await diagnose();
  // The new snapshot decides whether the download counts. If it was refused or failed, or the
  // model is listed under another name, both members stay empty.
  for (const auto& model : snapshot().models) {
    if (model.key == *identifier || model.instance_id == *identifier) {
      chosen_ = model;
      downloaded_ = *identifier;
      break;
    }
  }
}

// Only an interactive pass lets the user pick among the listed models.
Task<void> SetupManager::RepairPass::ask_for_model() {
  if (chosen_ || automatic_ || snapshot().models.empty()) co_return;
  const SetupHooks& hooks = manager_.hooks_;
  // The hook may also return nothing, which leaves the pass without a model. Without a hook only a
  // single listed model is taken.
  chosen_ = hooks.select_model ? hooks.select_model(snapshot().models) : default_select_model(snapshot().models);
}

// The automatic pass loads only the model it has just downloaded; an
// interactive one asks first.
Task<void> SetupManager::RepairPass::load_chosen_model() {
  // Only LM Studio loads models here, and only through a server that answers; a model already
  // loaded is left alone.
  if (!lmstudio_ || !chosen_ || chosen_->loaded || !snapshot().server_reachable) co_return;
  const SetupHooks& hooks = manager_.hooks_;
  const std::string key = chosen_->key;
  // In an interactive pass a missing confirm hook means no.
  const bool load = automatic_ ? downloaded_.has_value() : hooks.confirm && hooks.confirm("Load local model " + key + " now?");
  if (!load) co_return;
  notice("Loading existing local model: " + key);
  std::optional<std::int64_t> length = hooks.request_context_length ? hooks.request_context_length(*chosen_) : std::nullopt;
  // The automatic pass caps the length at AGENT_CONTEXT_LENGTH, and lower if the model's own
  // maximum is lower. An interactive pass without an answer hands load_model no length.
  if (!length && automatic_) {
    length = std::min<std::int64_t>(chosen_->max_context_length.value_or(config::AGENT_CONTEXT_LENGTH),
                                    config::AGENT_CONTEXT_LENGTH);
  }
  // These two kinds of error become one failure entry and the pass goes on; another exception
  // would leave the step.
  std::optional<std::string> load_error;
  try {
    co_await manager_.load_model(key, length);
    outcome.messages.push_back("Loaded " + key + ".");
  } catch (const lmstudio::LMStudioError& error) {
    load_error = error.what();
  } catch (const InvalidArgument& error) {
    load_error = error.what();
  }
  if (load_error) {
    outcome.failures.push_back("Model load failed: " + text::full_stop(*load_error) +
                               " Korvane used LM Studio's native model-load API.");
  }
  co_await diagnose();
  // Taken again from the new snapshot, so that the copy shows the loaded state. If the key is no
  // longer listed, the former copy stays.
  for (const auto& model : snapshot().models) {
    if (model.key == key) {
      chosen_ = model;
      break;
    }
  }
}

Task<void> SetupManager::RepairPass::install_agent() {
  if (snapshot().opencode_executable) co_return;
  notice("OpenCode is missing; checking for a supported installation path\u2026");
  co_await install(opencode_install_action(manager_.system_, manager_.which_),
                   "Install OpenCode from " + vendors_.opencode_documentation + " and re-run setup.");
  co_await diagnose();
}

// Configuration is written when something is missing or the model changed,
// and only once the agent and the server's tool (LM Studio) or the server
// itself (the others) are there to name.
bool SetupManager::RepairPass::configuration_due(const std::optional<std::string>& key) const {
  const config::Config& config = manager_.config_;
  const DiagnosticSnapshot& found = outcome.snapshot;
  const std::optional<std::string> configured = inference::configured_model(config);
  // May be null when no entry of the fleet is a planner, hence the test before it is read.
  const config::FleetModelConfig* planner = config.fleet.planner();
  const bool model_changed =
      key && (configured != key || (config.fleet.enabled && (!planner || planner->model != *key)));
  const bool needed = !found.opencode_configured || !found.korvane_config || model_changed;
  const bool reachable = lmstudio_ ? found.lms_executable.has_value() : found.server_reachable;
  // A true result promises that the key and the OpenCode executable exist. The two functions that
  // follow read both without testing them again.
  return needed && key && found.opencode_executable && reachable;
}

// The configuration in memory, as the files will say it; whether the
// fleet's planner moved.
bool SetupManager::RepairPass::update_configuration(const std::string& key) {
  config::Config& config = manager_.config_;
  const SetupHooks& hooks = manager_.hooks_;
  inference::set_configured_model(config, key);
  config.worker.executable = *snapshot().opencode_executable;
  if (snapshot().lms_executable) config.lmstudio.lms_executable = *snapshot().lms_executable;
  // Never below 1: an answer of 0 from the hook becomes 1. Without a hook the present value is
  // kept under the same floor.
  config.worker.max_agents =
      std::max(1, hooks.request_max_agents ? hooks.request_max_agents(config.worker.max_agents) : config.worker.max_agents);
  // When the key came from the configuration and no model was chosen, the fleet is not touched.
  return chosen_ && manager_.align_fleet_planner(*chosen_);
}

// A write that fails leaves the ones before it in place and becomes a
// failure; backups are named after what was written.
void SetupManager::RepairPass::write_configuration_files(const std::string& key, bool fleet_changed) {
  const config::Config& config = manager_.config_;
  const std::string agent = *snapshot().opencode_executable;
  std::string address = inference::inference_connection(config).openai_base_url;
  // The files get the address without its version path, so a base ending in ":1234/v1" is cut by
  // three characters to end in ":1234".
  if (text::ends_with(address, "/v1")) address.resize(address.size() - 3);
  const fs::path toml = manager_.root_ / "korvane.toml";
  std::vector<std::string> backups;
  try {
    const config_files::AgentFileWrite agent_file =
        config_files::merge_opencode_config(manager_.root_, agent, key, address,
                                            config::to_string(config.inference.backend));
    outcome.messages.push_back("Configured OpenCode locally at " + agent_file.path.string() + ".");
    if (agent_file.backup) backups.push_back("OpenCode backup: " + agent_file.backup->string());
    config_files::SetupKeys keys;
    keys.base_url = address;
    keys.model = key;
    // If lms was not found, the value already configured is written back.
    keys.lms_executable = snapshot().lms_executable.value_or(config.lmstudio.lms_executable);
    keys.opencode_executable = agent;
    keys.max_agents = config.worker.max_agents;
    keys.scheduler = config.worker.default_scheduler;
    keys.backend = std::string(config::to_string(config.inference.backend));
    // LM Studio has no executable of its own kind here; its tool goes into `lms_executable` above.
    if (!lmstudio_) keys.backend_executable = own_executable(config);
    const auto toml_backup = config_files::merge_korvane_config(toml, keys);
    outcome.messages.push_back("Updated " + toml.string() + ".");
    if (toml_backup) backups.push_back("Korvane config backup: " + toml_backup->string());
    // Written to the same korvane.toml after the general keys, and only if the planner alignment
    // changed something.
    if (fleet_changed) {
      if (const auto fleet_backup = config_files::merge_fleet_config(toml, config.fleet)) {
        backups.push_back("Fleet config backup: " + fleet_backup->string());
      }
    }
  } catch (const std::exception& error) {
    manager_.logger_->error(std::string("configuration update failed: ") + error.what());
    outcome.failures.push_back("Configuration update failed: " + text::full_stop(error.what()) +
                               " Existing unrelated settings were not replaced.");
  }
  // Outside the try block, so backups made before a failed write are still named to the user.
  outcome.messages.insert(outcome.messages.end(), backups.begin(), backups.end());
}

Task<void> SetupManager::RepairPass::write_configuration() {
  // The model chosen in this pass comes first; otherwise the configured one is kept, so missing
  // files can be written even when no model was chosen.
  const std::optional<std::string> key =
      chosen_ ? std::optional<std::string>(chosen_->key) : inference::configured_model(manager_.config_);
  if (!configuration_due(key)) co_return;
  notice("Writing project-local Korvane and OpenCode configuration\u2026");
  // Memory first, then the files: the writer reads the agent limit, the connection and the fleet
  // from the configuration this call has just changed.
  const bool fleet_changed = update_configuration(*key);
  write_configuration_files(*key, fleet_changed);
  co_await diagnose();
}

std::string SetupManager::RepairPass::closing_notice() const {
  // Failures come before everything else, so a pass with a failure never reports itself ready,
  // even if all checks pass by now.
  if (!outcome.failures.empty()) {
    return "Safe repair finished with " + std::to_string(outcome.failures.size()) + " item(s) needing attention.";
  }
  // Ready only when the snapshot is: a machine-wide pass leaves the project
  // files out of what it asks for, not out of what "ready" means.
  if (outcome.still_required.empty() && outcome.snapshot.required_ready()) {
    return "Safe repair finished; all required checks are ready.";
  }
  return "Safe repair finished; a user choice is still required.";
}

// What is left is named with the step that clears it: a pass that says only
// that something remains reads as a success.
Task<void> SetupManager::RepairPass::close() {
  // Worked out from the last snapshot, and before the closing notice, which reads it.
  outcome.still_required = diagnostics::unmet_requirements(
      snapshot(), manager_.root_, diagnostics::named_model(manager_.config_).has_value(), manager_.project_root_);
  const std::vector<diagnostics::Check>& unmet = outcome.still_required;
  if (snapshot().selected_model && lmstudio_) {
    outcome.messages.push_back("Model concurrency is managed automatically within LM Studio's reported ceiling.");
  }
  // With failures on record this list is left out of the messages, though `still_required` holds
  // it all the same. An interactive pass does not add it either.
  if (automatic_ && !unmet.empty() && outcome.failures.empty()) {
    std::vector<std::string> names;
    for (const auto& check : unmet) names.push_back(check.name);
    outcome.messages.push_back("Automatic setup completed every safe available action. Still required: " +
                               text::join(names, ", ") + ".");
    for (const auto& check : unmet) {
      // A check without a remedy is explained by its detail.
      outcome.messages.push_back(check.name + ": " + (check.remedy ? *check.remedy : check.detail));
    }
  }
  notice(closing_notice());
  co_return;
}

}  // namespace korvane::setup
