#include "core/services/model_files.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/downloads/huggingface.hpp"
#include "core/downloads/huggingface_cli.hpp"
#include "core/downloads/ollama_pull.hpp"
#include "core/downloads/progress.hpp"
#include "core/downloads/trash.hpp"
#include "core/fleet/discovery.hpp"
#include "core/setup/runner.hpp"
#include "core/setup/setup_log.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::services {

namespace fs = std::filesystem;

namespace {

// What a download reports as it goes: a line for the user, with its
// percentage when one is known. Called on the loop, without waiting.
using DownloadAnnounce = std::function<void(const std::string& detail, std::optional<double> percent)>;

constexpr double kCliDownloadLimitSeconds = 21600.0;
constexpr double kOllamaRemoveLimitSeconds = 120.0;

// The last non-blank line of the tool's error output, else of its standard
// output; empty when both are blank.
std::string last_output_line(const tools::CommandResult& result) {
  for (const std::string* stream : {&result.stderr_text, &result.stdout_text}) {
    const std::vector<std::string> lines = text::split(*stream, '\n');
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      const std::string trimmed = text::trim(*line);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return {};
}

// A coroutine of its own, so the stop keeps the runner alive by value
// whatever happens to the function object that started it.
Task<void> stop_runner(std::shared_ptr<setup::SetupCommandRunner> runner) { co_await runner->terminate(); }

// The command-line road of llama.cpp and vLLM: the tool runs in a process
// group of its own through the setup command runner, which a cancel stops
// with everything the tool started.
Task<void> run_huggingface_cli(const std::vector<std::string>& command, const fs::path& cwd, const setup::SetupLog& log,
                               downloads::DownloadRegistry::Registration& registration,
                               const DownloadAnnounce& announce) {
  // A line of the tool, with the percentage it shows.
  auto runner = std::make_shared<setup::SetupCommandRunner>(
      log.logger, [announce](const std::string& line) { announce(line, downloads::download_percent(line)); }, true);
  registration.attach_tool([runner] { return stop_runner(runner); });
  const tools::CommandResult result = co_await runner->run(command, cwd, kCliDownloadLimitSeconds);
  if (result.returncode != 0) {
    std::string reason = last_output_line(result);
    if (reason.empty()) reason = command.front() + " exited with " + std::to_string(result.returncode);
    throw downloads::DownloadError(reason);
  }
}

Task<void> download_with_cli(const config::Config& config, const std::string& key, const fs::path& cwd,
                             const setup::SetupLog& log, downloads::DownloadRegistry::Registration& registration,
                             const DownloadAnnounce& announce) {
  const config::Backend backend = config.inference.backend;
  const downloads::HuggingFaceSpec spec = downloads::huggingface_model_spec(key, backend);
  const std::string program = tools::resolve_huggingface_cli(config.vllm.executable);
  const fs::path cache = fleet::huggingface_cache_root(backend);
  std::vector<std::string> command{program};
  for (auto& argument : downloads::huggingface_download_arguments(spec, backend, cache)) {
    command.push_back(std::move(argument));
  }
  co_await run_huggingface_cli(command, cwd, log, registration, announce);
  downloads::verify_huggingface_cache(spec, backend, fleet::huggingface_repo_path(spec.repository, backend, cache));
}

bool names_model(const Json& rows, const char* field, const std::string& key) {
  if (!rows.is_array()) return false;
  return std::any_of(rows.begin(), rows.end(),
                     [&](const Json& row) { return row.is_object() && json::get_string(row, field) == key; });
}

// A model that a configured row, a loaded instance or a saved combination
// names must not lose its files.
bool in_use(const Json& status, const std::string& key) {
  if (names_model(status.value("configured_models", Json::array()), "model", key)) return true;
  if (names_model(status.value("loaded_instances", Json::array()), "model_key", key)) return true;
  for (const Json& combination : status.value("combinations", Json::array())) {
    if (combination.is_object() && names_model(combination.value("models", Json::array()), "model", key)) return true;
  }
  return false;
}

std::optional<std::string> reported_path(const Json& status, const std::string& key) {
  for (const Json& row : status.value("downloaded_models", Json::array())) {
    if (row.is_object() && json::get_string(row, "model_key") == key) return json::get_string(row, "local_path");
  }
  return std::nullopt;
}

// `ollama rm <key>` through the setup command runner, logged to a setup log
// of its own.
Task<void> remove_ollama_model(const config::Config& config, const std::string& key, const fs::path& root) {
  const setup::SetupLog log = setup::create_setup_logger(root);
  setup::SetupCommandRunner runner(log.logger);
  const std::string program = tools::resolve_executable(config.ollama.executable);
  std::vector<std::string> command{program, "rm", key};
  const tools::CommandResult result = co_await runner.run(std::move(command), root, kOllamaRemoveLimitSeconds);
  if (result.returncode == 0) co_return;
  std::string detail = text::trim(result.stderr_text.empty() ? result.stdout_text : result.stderr_text);
  if (detail.empty()) detail = "ollama rm failed";
  log.logger->error(detail);
  throw CoreError("Could not delete " + key + ": " + detail);
}

// Downloads `key` with `config`'s backend: Ollama pulls it through its
// server; llama.cpp and vLLM run the Hugging Face tool in a process group of
// its own (attached to `registration`, so that a cancel stops it with
// everything it started) and then check the cache it filled; LM Studio
// fetches the repository into its models folder. Failures of the download
// are DownloadError, a key the backend cannot take InvalidArgument.
Task<void> fetch_model(const config::Config& config, const std::string& key, const fs::path& root,
                       const setup::SetupLog& log, downloads::DownloadRegistry::Registration& registration,
                       const DownloadAnnounce& announce) {
  const config::Backend backend = config.inference.backend;
  // Byte progress comes for every chunk; the window gets about four a second.
  downloads::ProgressThrottle throttle;
  const downloads::ProgressCallback on_progress = [&](const downloads::DownloadProgress& progress) {
    if (auto shown = throttle.offer(progress)) announce(shown->detail, shown->percent());
  };
  if (backend == config::Backend::ollama) {
    log.logger->info("Pulling " + key + " through Ollama at " + config.ollama.base_url);
    co_await downloads::pull_ollama_model(key, config.ollama.base_url, on_progress);
  } else if (backend == config::Backend::llamacpp || backend == config::Backend::vllm) {
    co_await download_with_cli(config, key, root, log, registration, announce);
  } else {
    // Not a structured binding: g++ 12 destroys those twice in a coroutine.
    const std::pair<std::string, std::optional<std::string>> parsed = downloads::parse_repository(key);
    const std::string& repository = parsed.first;
    const fs::path root = downloads::lmstudio_models_root();
    log.logger->info("Downloading " + repository + " into " + root.string());
    const fs::path folder = co_await downloads::download_repository(repository, root, parsed.second, on_progress);
    log.logger->info("Downloaded " + repository + " to " + folder.string());
  }
}

// A download's progress for the window: each line is a "setup.progress" and
// a "model.download.progress".
DownloadAnnounce progress_events(const Emit& emit, config::Backend backend, const std::string& model) {
  return [emit, backend, model](const std::string& detail, std::optional<double> percent) {
    emit(records::BridgeEvent::setup_progress, Json{{"message", detail}});
    emit(records::BridgeEvent::model_download_progress,
         Json{{"backend", config::to_string(backend)},
              {"model", model},
              {"detail", detail},
              {"percent", percent ? Json(*percent) : Json(nullptr)}});
  };
}

}  // namespace

Task<fs::path> download_model(const config::Config& config, const std::string& key, const fs::path& root,
                              downloads::DownloadRegistry& registry, const std::string& request_id,
                              std::function<void()> cancel_request, Emit emit) {
  using records::BridgeEvent;
  const Json backend(config::to_string(config.inference.backend));
  if (registry.busy(key)) throw CoreError("A download of " + key + " is already running.");
  const setup::SetupLog log = setup::create_setup_logger(root);
  auto registration = registry.add(key, request_id, std::move(cancel_request));
  emit(BridgeEvent::model_download_started, Json{{"backend", backend}, {"model", key}});
  const DownloadAnnounce announce = progress_events(emit, config.inference.backend, key);
  std::exception_ptr failure;
  try {
    co_await fetch_model(config, key, root, log, registration, announce);
  } catch (...) {
    failure = std::current_exception();
  }
  if (registration.cancelled() || (failure && is_cancellation(failure))) {
    log.logger->info("Download of " + key + " cancelled");
    emit(BridgeEvent::model_download_cancelled, Json{{"backend", backend}, {"model", key}});
    if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
    async::throw_cancelled();
  }
  if (failure) {
    // A failure of the download itself, or a key the backend cannot take,
    // is the download's to report; anything else passes as it is.
    std::string message;
    try {
      std::rethrow_exception(failure);
    } catch (const downloads::DownloadError& error) {
      message = error.what();
    } catch (const InvalidArgument& error) {
      message = error.what();
    }
    log.logger->error(message);
    emit(BridgeEvent::model_download_failed, Json{{"backend", backend}, {"model", key}, {"message", message}});
    throw CoreError("Could not download " + key + ": " + message);
  }
  co_return log.path;
}

Task<void> delete_model(const config::Config& config, const std::string& key, const fs::path& root,
                        const Json& status) {
  if (in_use(status, key)) {
    throw CoreError("Remove this model from every active combination and unload it before deleting its files.");
  }
  const config::Backend backend = config.inference.backend;
  if (backend == config::Backend::ollama) {
    co_await remove_ollama_model(config, key, root);
    co_return;
  }
  // The status already carries proven paths; the proof is made again here,
  // on the path as it is now, because this is the step that moves files.
  const std::optional<std::string> reported = reported_path(status, key);
  std::optional<std::string> proven;
  if (backend == config::Backend::llamacpp || backend == config::Backend::vllm) {
    if (reported) proven = fleet::resolve_huggingface_model_path(*reported, backend);
    if (!proven) throw CoreError("Hugging Face did not expose a verified cache entry for this model.");
  } else {
    if (reported) proven = fleet::resolve_lmstudio_model_path(*reported);
    if (!proven) {
      throw CoreError(
          "LM Studio did not expose a verified local path for this model. Delete it from LM Studio's My Models "
          "screen.");
    }
  }
  co_await downloads::move_to_trash(*proven, root);
}

}  // namespace korvane::services
