// The setup manager's construction, its diagnosis and the safe repair pass.
// Server control, model loads and the catalogue check are in
// server_control.cpp; the log files in setup_log.cpp.
#include "core/repair/manager.hpp"

#include <algorithm>

#include "core/inference/backend.hpp"
#include "core/lmstudio/client.hpp"
#include "core/setup/configuration.hpp"
#include "core/repair/installer.hpp"
#include "core/config/vendors.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::repair {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : text::split(text::trim(text), '\n')) {
    const std::string trimmed = text::trim(line);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  return lines;
}

std::string without_final_period(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The backend's own section executable, as korvane.toml names it.
std::string own_executable(const config::Config& config) {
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

Json ServerStatus::to_json() const {
  return Json{{"backend", backend},
              {"base_url", base_url},
              {"reachable", reachable},
              {"error", error ? Json(*error) : Json(nullptr)}};
}

std::string command_failure_reason(const CommandResult& result) {
  std::vector<std::string> lines = lines_of(result.stderr_text);
  if (lines.empty()) lines = lines_of(result.stdout_text);
  if (lines.empty()) return "exit code " + std::to_string(result.returncode);
  for (const char* word : {"permission denied", "error"}) {
    for (const auto& line : lines) {
      if (text::lower_ascii(line).find(word) != std::string::npos) return line;
    }
  }
  return lines.back();
}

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
    runner_ = std::make_shared<SetupCommandRunner>(
        logger_, [this](const std::string& line) { notice(line); }, false);
  }
}

SetupManager::~SetupManager() = default;

void SetupManager::notice(const std::string& text) const {
  if (hooks_.notice) hooks_.notice(text);
}

// A probe of the configuration as it stands now: the pass changes it.
diagnostics::SystemDiagnostics SetupManager::probe() const {
  return diagnostics::SystemDiagnostics(root_, config_, system_, which_);
}

Task<DiagnosticSnapshot> SetupManager::diagnose() {
  DiagnosticSnapshot snapshot = co_await probe().collect();
  logger_->debug("diagnostic snapshot: " + json::spaced(snapshot.to_json()));
  if (hooks_.snapshot_updated) hooks_.snapshot_updated(snapshot);
  co_return snapshot;
}

std::optional<LocalModel> SetupManager::default_select_model(const std::vector<LocalModel>& models) {
  if (models.size() == 1) return models.front();
  return std::nullopt;
}

std::optional<LocalModel> SetupManager::configured_or_single_model(const DiagnosticSnapshot& snapshot,
                                                                   bool allow_ready_fallback) const {
  const std::optional<std::string> wanted = diagnostics::named_model(config_);
  std::optional<LocalModel> configured;
  if (wanted) {
    for (const auto& model : snapshot.models) {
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
    if (ready.size() == 1) return ready.front();
  }
  if (configured) return configured;
  if (allow_ready_fallback) return default_select_model(snapshot.models);
  return std::nullopt;
}

bool SetupManager::align_fleet_planner(const LocalModel& selected) {
  config::FleetConfig& fleet = config_.fleet;
  if (!fleet.enabled) return false;
  auto& models = fleet.models;
  const auto entry = std::find_if(models.begin(), models.end(),
                                  [&](const config::FleetModelConfig& model) { return model.model == selected.key; });
  bool changed = false;
  for (auto it = models.begin(); it != models.end(); ++it) {
    if (it == entry || !it->has_role("planner")) continue;
    std::erase(it->roles, "planner");
    if (it->roles.empty()) it->roles = {"worker"};
    changed = true;
  }
  if (entry == models.end()) {
    const auto taken = [&](const std::string& name) {
      return std::any_of(models.begin(), models.end(), [&](const config::FleetModelConfig& m) { return m.name == name; });
    };
    std::string name = "setup-strong";
    for (int counter = 2; taken(name); ++counter) name = "setup-strong-" + std::to_string(counter);
    config::FleetModelConfig added;
    added.name = name;
    added.model = selected.key;
    added.tier = "strong";
    added.roles = {"planner", "worker", "reviewer"};
    added.instances = 1;
    if (selected.context_length) added.context_length = static_cast<int>(*selected.context_length);
    if (selected.parallel) added.parallel_limit = static_cast<int>(*selected.parallel);
    models.push_back(std::move(added));
    return true;
  }
  if (!entry->has_role("planner")) {
    entry->roles.insert(entry->roles.begin(), "planner");
    changed = true;
  }
  for (const char* role : {"worker", "reviewer"}) {
    if (!entry->has_role(role)) {
      entry->roles.emplace_back(role);
      changed = true;
    }
  }
  if (entry->tier != "strong") {
    entry->tier = "strong";
    changed = true;
  }
  return changed;
}

Task<void> SetupManager::install_or_explain(std::optional<InstallAction> action, std::string fallback,
                                            std::vector<std::string>& messages, std::vector<std::string>& failures) {
  if (!action) {
    messages.push_back(fallback);
    co_return;
  }
  if (!hooks_.confirm_install || !hooks_.confirm_install(*action)) {
    messages.push_back("Cancelled " + action->component + " installation. " + fallback);
    co_return;
  }
  if (action->component == "OpenCode") {
    notice("Downloading OpenCode\u2026 GitHub download speed can make this take a few minutes.");
  }
  notice("Running: " + action->display_command);
  const CommandResult result = co_await run_install_action(*runner_, *action, system_);
  if (result.returncode == 0) {
    messages.push_back(action->component + " installer completed.");
  } else {
    failures.push_back(action->component + " installation failed: " + without_final_period(command_failure_reason(result)) +
                       ". Korvane tried: " + action->display_command + ". Try the official source: " + action->source);
  }
}

Task<SetupOutcome> SetupManager::fix_all(bool automatic) {
  const config::VendorSettings vendors = config::vendor_settings();
  std::vector<std::string> messages, failures;

  notice("Inspecting the local toolchain and project configuration\u2026");
  DiagnosticSnapshot snapshot = co_await diagnose();
  const config::Backend backend = config_.inference.backend;
  const bool lmstudio = backend == config::Backend::lmstudio;

  // Git.
  if (!snapshot.git_executable) {
    notice("Git is missing; checking for a safe installation path\u2026");
    co_await install_or_explain(git_install_action(system_, which_),
                                "Git is required. Install it from " + vendors.git_download_page + " and re-run setup.",
                                messages, failures);
    snapshot = co_await diagnose();
  }

  // LM Studio's command-line tool.
  if (lmstudio && !snapshot.lms_executable) {
    notice("LM Studio CLI is unavailable; checking the installed desktop runtime\u2026");
    const bool desktop = snapshot.lmstudio_desktop.has_value();
    if (desktop) {
      if (hooks_.confirm && hooks_.confirm("Launch LM Studio Desktop once to initialize its bundled lms CLI?")) {
        std::vector<std::string> launch = system_ == "Darwin"
                                              ? std::vector<std::string>{"open", *snapshot.lmstudio_desktop}
                                              : std::vector<std::string>{*snapshot.lmstudio_desktop};
        co_await runner_->run(std::move(launch), {}, 30);
      }
    } else {
      co_await install_or_explain(llmster_install_action(system_),
                                  "Install LM Studio Desktop from " + vendors.lmstudio_download_page +
                                      " or download the official lms CLI (headless).",
                                  messages, failures);
    }
    snapshot = co_await diagnose();
    if (!snapshot.lms_executable) {
      messages.push_back(desktop ? "LM Studio Desktop is installed, but lms is still unavailable. Open LM Studio once, "
                                   "then restart this terminal and choose Re-check."
                                 : "lms CLI is still unavailable. Download the official lms CLI via Safe Repairs or "
                                   "install LM Studio Desktop from " + vendors.lmstudio_download_page + ".");
    }
  }

  // The runtime of the other backends.
  if (!lmstudio && !snapshot.backend_executable && !snapshot.server_reachable) {
    if (backend == config::Backend::ollama) {
      notice("Ollama is unavailable; installing the selected local runtime\u2026");
      co_await install_or_explain(ollama_install_action(system_),
                                  "Install Ollama from " + vendors.ollama_download_page + ", then re-run setup.",
                                  messages, failures);
    } else if (backend == config::Backend::llamacpp) {
      notice("llama.cpp is unavailable; checking for a supported installation path\u2026");
      co_await install_or_explain(llamacpp_install_action(system_, which_),
                                  "Install llama.cpp or llama-server from " + vendors.llamacpp_project_page +
                                      ", then re-run setup.",
                                  messages, failures);
    } else {
      notice("vLLM is unavailable; installing the vllm Python package\u2026");
      co_await install_or_explain(vllm_install_action(system_, which_),
                                  "Install vLLM (e.g. 'pip install vllm'), then re-run setup.", messages, failures);
    }
    snapshot = co_await diagnose();
  }

  // The server.
  if (!snapshot.server_reachable) {
    const std::string& b = snapshot.backend_display_name;
    if (lmstudio && snapshot.lms_executable) {
      notice("Starting the LM Studio server on the configured local endpoint\u2026");
      if (co_await start_server(snapshot.lms_executable)) {
        messages.push_back("LM Studio server started on the configured loopback endpoint.");
      } else {
        failures.push_back("LM Studio server did not start. Korvane tried lms server start, then lms daemon up and "
                           "retried. Open LM Studio or inspect the setup log.");
      }
      snapshot = co_await diagnose();
    } else if (backend == config::Backend::ollama && snapshot.backend_executable) {
      notice("Starting the Ollama server on the configured local endpoint\u2026");
      if (co_await start_ollama_server(snapshot.backend_executable)) {
        messages.push_back("Ollama server started on the configured loopback endpoint.");
      } else {
        failures.push_back("Ollama server did not start or respond. Start Ollama using the desktop app or 'ollama "
                           "serve'.");
      }
      snapshot = co_await diagnose();
    } else if (backend == config::Backend::llamacpp || backend == config::Backend::vllm) {
      notice("Checking for a running " + b + " server\u2026");
      if (co_await start_generic_server()) {
        messages.push_back(b + " server is reachable.");
      } else {
        failures.push_back(b + " server is not reachable on the configured endpoint. Start " + b +
                           " server and confirm it is listening.");
      }
      snapshot = co_await diagnose();
    }
  }

  // The model.
  std::optional<LocalModel> chosen = configured_or_single_model(snapshot, !automatic);
  std::optional<std::string> downloaded;
  const std::optional<std::string> tool = lmstudio ? snapshot.lms_executable : snapshot.backend_executable;
  if (!chosen && snapshot.models.empty() && tool) {
    notice("No downloaded " + snapshot.backend_display_name + " model was found; a model choice is required.");
    const std::optional<std::string> identifier =
        hooks_.request_model_identifier ? hooks_.request_model_identifier() : std::nullopt;
    if (!identifier) {
      messages.push_back("No local LLM is installed. Use 'lms get --gguf' in LM Studio or 'ollama pull <model>' in "
                         "Ollama, then re-check.");
    } else {
      InstallAction download;
      download.component = "model " + *identifier;
      download.command = lmstudio ? std::vector<std::string>{*tool, "get", *identifier, "--gguf"}
                                  : std::vector<std::string>{*tool, "pull", *identifier};
      download.display_command = lmstudio ? "lms get \"" + *identifier + "\" --gguf" : "ollama pull \"" + *identifier + "\"";
      download.source = lmstudio ? "LM Studio model catalog / Hugging Face" : "Ollama model library";
      download.explanation = "Searches for and downloads the selected GGUF model. Model downloads can be many gigabytes.";
      co_await install_or_explain(download,
                                  "No model was downloaded; enter a model identifier for " +
                                      snapshot.backend_display_name + ".",
                                  messages, failures);
      snapshot = co_await diagnose();
      for (const auto& model : snapshot.models) {
        if (model.key == *identifier || model.instance_id == *identifier) {
          chosen = model;
          downloaded = *identifier;
          break;
        }
      }
    }
  }
  if (!chosen && !automatic && !snapshot.models.empty()) {
    chosen = hooks_.select_model ? hooks_.select_model(snapshot.models) : default_select_model(snapshot.models);
  }
  if (lmstudio && chosen && !chosen->loaded && snapshot.server_reachable) {
    const bool load = automatic ? downloaded.has_value()
                                : hooks_.confirm && hooks_.confirm("Load local model " + chosen->key + " now?");
    if (load) {
      notice("Loading existing local model: " + chosen->key);
      std::optional<std::int64_t> length = hooks_.request_context_length ? hooks_.request_context_length(*chosen)
                                                                          : std::nullopt;
      if (!length && automatic) {
        length = std::min<std::int64_t>(chosen->max_context_length.value_or(config::AGENT_CONTEXT_LENGTH),
                                        config::AGENT_CONTEXT_LENGTH);
      }
      std::optional<std::string> load_error;
      try {
        co_await load_model(chosen->key, length);
        messages.push_back("Loaded " + chosen->key + ".");
      } catch (const lmstudio::LMStudioError& error) {
        load_error = error.what();
      } catch (const InvalidArgument& error) {
        load_error = error.what();
      }
      if (load_error) {
        failures.push_back("Model load failed: " + without_final_period(*load_error) +
                           ". Korvane used LM Studio's native model-load API.");
      }
      snapshot = co_await diagnose();
      for (const auto& model : snapshot.models) {
        if (model.key == chosen->key) {
          chosen = model;
          break;
        }
      }
    }
  }

  // The coding agent.
  if (!snapshot.opencode_executable) {
    notice("OpenCode is missing; checking for a supported installation path\u2026");
    co_await install_or_explain(opencode_install_action(system_, which_),
                                "Install OpenCode from " + vendors.opencode_documentation + " and re-run setup.",
                                messages, failures);
    snapshot = co_await diagnose();
  }

  // The configuration.
  if (configure(chosen, snapshot, messages, failures)) snapshot = co_await diagnose();

  // Closing. What is left is named with the step that clears it: a pass
  // that says only that something remains reads as a success.
  std::vector<diagnostics::Check> unmet = diagnostics::unmet_requirements(
      snapshot, root_, diagnostics::named_model(config_).has_value(), project_root_);
  if (snapshot.selected_model && lmstudio) {
    messages.push_back("Model concurrency is managed automatically within LM Studio's reported ceiling.");
  }
  if (automatic && !unmet.empty() && failures.empty()) {
    std::vector<std::string> names;
    for (const auto& check : unmet) names.push_back(check.name);
    messages.push_back("Automatic setup completed every safe available action. Still required: " +
                       text::join(names, ", ") + ".");
    for (const auto& check : unmet) {
      messages.push_back(check.name + ": " + (check.remedy ? *check.remedy : check.detail));
    }
  }
  if (!failures.empty()) {
    notice("Safe repair finished with " + std::to_string(failures.size()) + " item(s) needing attention.");
  } else if (unmet.empty()) {
    notice("Safe repair finished; all required checks are ready.");
  } else {
    notice("Safe repair finished; a user choice is still required.");
  }
  co_return SetupOutcome{std::move(snapshot), std::move(messages), std::move(failures), std::move(unmet)};
}

bool SetupManager::configure(const std::optional<LocalModel>& chosen, const DiagnosticSnapshot& snapshot,
                             std::vector<std::string>& messages, std::vector<std::string>& failures) {
  const bool lmstudio = config_.inference.backend == config::Backend::lmstudio;
  const std::optional<std::string> configured = inference::configured_model(config_);
  const std::optional<std::string> key = chosen ? std::optional<std::string>(chosen->key) : configured;
  const config::FleetModelConfig* planner = config_.fleet.planner();
  const bool model_changed =
      key && (configured != key || (config_.fleet.enabled && (!planner || planner->model != *key)));
  const bool needed = !snapshot.opencode_configured || !snapshot.korvane_config || model_changed;
  const bool reachable = lmstudio ? snapshot.lms_executable.has_value() : snapshot.server_reachable;
  if (!needed || !key || !snapshot.opencode_executable || !reachable) return false;

  notice("Writing project-local Korvane and OpenCode configuration\u2026");
  const std::string agent = *snapshot.opencode_executable;
  inference::set_configured_model(config_, key);
  config_.worker.executable = agent;
  if (snapshot.lms_executable) config_.lmstudio.lms_executable = *snapshot.lms_executable;
  config_.worker.max_agents =
      std::max(1, hooks_.request_max_agents ? hooks_.request_max_agents(config_.worker.max_agents) : config_.worker.max_agents);
  const bool fleet_changed = chosen && align_fleet_planner(*chosen);

  std::string address = inference::inference_connection(config_).openai_base_url;
  if (text::ends_with(address, "/v1")) address.resize(address.size() - 3);
  const fs::path toml = root_ / "korvane.toml";
  std::vector<std::string> backups;
  try {
    const setup::AgentFileWrite agent_file =
        setup::merge_opencode_config(root_, agent, *key, address, config::to_string(config_.inference.backend));
    messages.push_back("Configured OpenCode locally at " + agent_file.path.string() + ".");
    if (agent_file.backup) backups.push_back("OpenCode backup: " + agent_file.backup->string());
    setup::SetupKeys keys;
    keys.base_url = address;
    keys.model = *key;
    keys.lms_executable = snapshot.lms_executable.value_or(config_.lmstudio.lms_executable);
    keys.opencode_executable = agent;
    keys.max_agents = config_.worker.max_agents;
    keys.scheduler = config_.worker.default_scheduler;
    keys.backend = std::string(config::to_string(config_.inference.backend));
    if (!lmstudio) keys.backend_executable = own_executable(config_);
    const auto toml_backup = setup::merge_korvane_config(toml, keys);
    messages.push_back("Updated " + toml.string() + ".");
    if (toml_backup) backups.push_back("Korvane config backup: " + toml_backup->string());
    if (fleet_changed) {
      if (const auto fleet_backup = setup::merge_fleet_config(toml, config_.fleet)) {
        backups.push_back("Fleet config backup: " + fleet_backup->string());
      }
    }
  } catch (const std::exception& error) {
    logger_->error(std::string("configuration update failed: ") + error.what());
    failures.push_back(std::string("Configuration update failed: ") + without_final_period(error.what()) +
                       ". Existing unrelated settings were not replaced.");
  }
  messages.insert(messages.end(), backups.begin(), backups.end());
  return true;
}

}  // namespace korvane::repair
