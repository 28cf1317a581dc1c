// Commands on the models on disk: downloading one for the selected backend,
// cancelling downloads, and deleting a model (into the environment's trash).
#include <algorithm>
#include <cctype>

#include "core/bridge/commands.hpp"
#include "core/bridge/model_downloads.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/config/config.hpp"
#include "core/downloads/huggingface.hpp"
#include "core/downloads/ollama_pull.hpp"
#include "core/downloads/registry.hpp"
#include "core/repair/runner.hpp"
#include "core/setup/setup_log.hpp"
#include "core/downloads/trash.hpp"
#include "core/fleet/discovery.hpp"
#include "core/support/tools.hpp"
#include "core/services/services.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultQuantization = "Q4_K_M";
constexpr std::size_t kMaxModelKey = 300;

// The trimmed key; refused when it could read as an option of a tool.
std::string download_key(const Json& payload) {
  std::string key = text::trim(json::get_string(payload, "model").value_or(""));
  if (key.empty() || key.front() == '-' || key.size() > kMaxModelKey) {
    throw InvalidArgument("Enter a valid model name, without command-line options.");
  }
  return key;
}

// Sends a download's progress to the window, without waiting.
struct Announcer {
  DesktopBridge& bridge;
  config::Backend backend;
  const std::string& model;

  void operator()(const std::string& detail, std::optional<double> percent) const {
    bridge.emit_nowait("setup.progress", Json{{"message", detail}});
    bridge.emit_nowait("model.download.progress", Json{{"backend", config::to_string(backend)},
                                                       {"model", model},
                                                       {"detail", detail},
                                                       {"percent", percent ? Json(*percent) : Json(nullptr)}});
  }
  // A line of a command-line tool, with the percentage it shows.
  void line(const std::string& text) const { (*this)(text, download_percent(text)); }
};

// The Hugging Face tool beside the vLLM executable, else on the PATH or in
// the usual install places.
std::string huggingface_cli(const std::string& vllm_executable) {
  std::error_code error;
  const fs::path vllm = tools::resolve_executable(vllm_executable);
  // A name that was not found comes back bare, and has no folder of its own.
  if (tools::names_a_path(vllm.string()) && fs::is_regular_file(vllm, error)) {
    for (const char* name : {"hf", "huggingface-cli"}) {
      const fs::path beside = vllm.parent_path() / name;
      if (fs::is_regular_file(beside, error)) return beside.string();
    }
  }
  for (const char* name : {"hf", "huggingface-cli"}) {
    const fs::path found = tools::resolve_executable(name);
    if (found.is_absolute() && fs::is_regular_file(found, error)) return found.string();
  }
  throw CoreError(
      "Hugging Face CLI (`hf`) is required for llama.cpp and vLLM model downloads. Install the `huggingface_hub` "
      "package, then retry.");
}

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
Task<void> stop_runner(std::shared_ptr<repair::SetupCommandRunner> runner) { co_await runner->terminate(); }

// The command-line road of llama.cpp and vLLM: the tool runs in a process
// group of its own through the setup command runner, which a cancel stops
// with everything the tool started.
Task<void> run_huggingface_cli(const std::vector<std::string>& command, const fs::path& cwd,
                               const setup::SetupLog& log, downloads::DownloadRegistry::Registration& registration,
                               const Announcer& announce) {
  auto runner = std::make_shared<repair::SetupCommandRunner>(
      log.logger, [announce](const std::string& line) { announce.line(line); }, true);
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
                             const Announcer& announce) {
  const config::Backend backend = config.inference.backend;
  const HuggingFaceSpec spec = huggingface_model_spec(key, backend);
  const std::string program = huggingface_cli(config.vllm.executable);
  const fs::path cache = fleet::huggingface_cache_root(backend);
  std::vector<std::string> command{program};
  for (auto& argument : huggingface_download_arguments(spec, backend, cache)) command.push_back(std::move(argument));
  co_await run_huggingface_cli(command, cwd, log, registration, announce);
  verify_huggingface_cache(spec, backend, fleet::huggingface_repo_path(spec.repository, backend, cache));
}

Task<void> download_by_backend(const config::Config& config, const std::string& key, const fs::path& root,
                               const setup::SetupLog& log,
                               downloads::DownloadRegistry::Registration& registration, const Announcer& announce) {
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
  repair::SetupCommandRunner runner(log.logger);
  const std::string program = tools::resolve_executable(config.ollama.executable);
  std::vector<std::string> command{program, "rm", key};
  const tools::CommandResult result = co_await runner.run(std::move(command), root, kOllamaRemoveLimitSeconds);
  if (result.returncode == 0) co_return;
  std::string detail = text::trim(result.stderr_text.empty() ? result.stdout_text : result.stderr_text);
  if (detail.empty()) detail = "ollama rm failed";
  log.logger->error(detail);
  throw CoreError("Could not delete " + key + ": " + detail);
}

}  // namespace

Task<Json> model_download(CommandContext& context) {
  DesktopBridge& bridge = context.bridge;
  services::ApplicationServices& services = bridge.services();
  if (services.has_live_runs()) throw CoreError("A run is active. Stop it before downloading a model.");
  const std::string key = download_key(context.payload);
  const config::Config config = services.load_config(context.root);
  const config::Backend backend = config.inference.backend;
  if (bridge.downloads().busy(key)) throw CoreError("A download of " + key + " is already running.");
  const setup::SetupLog log = setup::create_setup_logger(context.root);

  {
    auto registration = bridge.downloads().add(key, context.request_id, [&bridge, id = context.request_id] {
      if (!id.empty()) bridge.cancel_request(id);
    });
    bridge.emit("model.download.started", Json{{"backend", config::to_string(backend)}, {"model", key}});
    const Announcer announce{bridge, backend, key};
    std::exception_ptr failure;
    try {
      co_await download_by_backend(config, key, context.root, log, registration, announce);
    } catch (...) {
      failure = std::current_exception();
    }
    if (registration.cancelled() || (failure && is_cancellation(failure))) {
      log.logger->info("Download of " + key + " cancelled");
      bridge.emit("model.download.cancelled", Json{{"backend", config::to_string(backend)}, {"model", key}});
      if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
      async::throw_cancelled();
    }
    if (failure) {
      std::string message;
      try {
        std::rethrow_exception(failure);
      } catch (const downloads::DownloadError& error) {
        message = error.what();
      } catch (const InvalidArgument& error) {
        message = error.what();
      }
      log.logger->error(message);
      bridge.emit("model.download.failed", Json{{"backend", config::to_string(backend)}, {"model", key}, {"message", message}});
      throw CoreError("Could not download " + key + ": " + message);
    }
  }

  Json status = co_await services.fleet_status(context.root);
  bridge.emit("model.download.completed",
              Json{{"backend", config::to_string(backend)}, {"model", key}, {"log_path", log.path.string()}});
  co_return Json{{"model", key}, {"status", std::move(status)}, {"log_path", log.path.string()}};
}

Task<Json> model_download_cancel(CommandContext& context) {
  std::optional<std::string> key = json::get_string(context.payload, "model");
  if (key) key = text::trim(*key);
  if (key && key->empty()) key.reset();
  const std::vector<std::string> stopped = co_await context.bridge.downloads().cancel(key, context.request_id);
  co_return Json{{"cancelled", true}, {"models", stopped}};
}

Task<Json> model_delete(CommandContext& context) {
  services::ApplicationServices& services = context.bridge.services();
  if (services.has_live_runs()) throw CoreError("A run is active. Stop it before deleting a model.");
  const std::string key = payload_string(context.payload, "model");
  const config::Config config = services.load_config(context.root);
  const config::Backend backend = config.inference.backend;
  const Json before = co_await services.fleet_status(context.root);
  if (in_use(before, key)) {
    throw CoreError("Remove this model from every active combination and unload it before deleting its files.");
  }

  if (backend == config::Backend::ollama) {
    co_await remove_ollama_model(config, key, context.root);
    Json status = co_await services.fleet_status(context.root);
    context.bridge.emit("model.deleted", Json{{"backend", config::to_string(backend)}, {"model", key}});
    co_return Json{{"model", key}, {"status", std::move(status)}};
  }
  // The status already carries proven paths; the proof is made again here,
  // on the path as it is now, because this is the step that moves files.
  const std::optional<std::string> reported = reported_path(before, key);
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
  co_await downloads::move_to_trash(*proven, context.root);

  Json status = co_await services.fleet_status(context.root);
  context.bridge.emit("model.deleted", Json{{"backend", config::to_string(backend)}, {"model", key}});
  co_return Json{{"model", key}, {"status", std::move(status)}};
}

// ------------------------------------------------------------------ pieces

HuggingFaceSpec huggingface_model_spec(std::string_view value, config::Backend backend) {
  HuggingFaceSpec spec{std::string(value), std::nullopt};
  if (backend == config::Backend::llamacpp) {
    if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
      spec.repository = std::string(value.substr(0, colon));
      spec.quantization = std::string(value.substr(colon + 1));
    }
  }
  if (!downloads::is_repository_id(spec.repository)) {
    throw InvalidArgument("Enter a Hugging Face model ID in owner/repository format.");
  }
  if (spec.quantization && !downloads::is_quantization(*spec.quantization)) {
    throw InvalidArgument("Enter a quantization such as Q4_K_M after the model ID.");
  }
  return spec;
}

std::vector<std::string> huggingface_download_arguments(const HuggingFaceSpec& spec, config::Backend backend,
                                                        const fs::path& cache) {
  std::vector<std::string> arguments{"download", spec.repository};
  if (backend == config::Backend::llamacpp) {
    arguments.push_back("--include");
    arguments.push_back("*" + spec.quantization.value_or(kDefaultQuantization) + "*.gguf");
  }
  arguments.push_back("--cache-dir");
  arguments.push_back(cache.string());
  return arguments;
}

void verify_huggingface_cache(const HuggingFaceSpec& spec, config::Backend backend, const fs::path& repository_folder) {
  std::error_code error;
  if (!fs::is_directory(repository_folder, error)) {
    throw downloads::DownloadError("Hugging Face finished without creating a cache entry for " + spec.repository +
                                   ".");
  }
  if (backend != config::Backend::llamacpp) return;
  const std::string quantization = spec.quantization.value_or(kDefaultQuantization);
  const std::string wanted = text::lower_ascii(quantization);
  fs::recursive_directory_iterator it(repository_folder / "snapshots", fs::directory_options::skip_permission_denied,
                                      error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = text::lower_ascii(it->path().filename().string());
    if (text::ends_with(name, ".gguf") && name.find(wanted) != std::string::npos) return;
  }
  throw downloads::DownloadError("No GGUF files matching " + quantization + " were found in " + spec.repository +
                                 ". Specify another quantization after a colon.");
}

std::optional<double> download_percent(std::string_view line) {
  const auto digit = [&](std::size_t i) { return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); };
  for (std::size_t start = 0; start < line.size(); ++start) {
    if (!digit(start) || (start > 0 && digit(start - 1))) continue;
    // One to three digits, an optional fraction, optional blanks, "%".
    for (std::size_t length = 3; length > 0; --length) {
      std::size_t end = start;
      while (end < start + length && digit(end)) ++end;
      if (end != start + length) continue;
      const auto percent_after = [&](std::size_t at) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        return at < line.size() && line[at] == '%';
      };
      std::size_t number_end = end;
      if (end < line.size() && line[end] == '.' && digit(end + 1)) {
        std::size_t fraction = end + 1;
        while (digit(fraction)) ++fraction;
        if (percent_after(fraction)) number_end = fraction;
      }
      if (number_end == end && !percent_after(end)) continue;
      const double value = std::stod(std::string(line.substr(start, number_end - start)));
      return std::clamp(value, 0.0, 100.0);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::bridge
