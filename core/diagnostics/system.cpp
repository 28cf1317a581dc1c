/*
 * Builds a snapshot of whether this machine can run the program: which tools are installed, what
 * the model server answers, and how the project folder is configured. Everything runs through
 * collect(), which first locates executables, then asks them for versions concurrently, then
 * queries the server while taking a telemetry sample, and last picks a model and checks the files
 * under the root. Each step feeds the next: a version probe needs the path found before it, and
 * the configuration check may need the model just selected. Failures to start a tool or get an
 * answer from the server mostly become empty fields or error text, so the snapshot can still be
 * built. required_ready() then reduces the snapshot to one verdict.
 */
#include "core/diagnostics/system.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <set>

#include "core/backends/backends.hpp"
#include "core/inference/backend.hpp"
#include "core/inference/gather.hpp"
#include "core/inference/models.hpp"
#include "core/layout/layout.hpp"
#include "core/lmstudio/telemetry.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::diagnostics {
namespace {

namespace fs = std::filesystem;

// Stands for a tool that was found but gave no usable version text, which keeps it distinct from
// the empty result for a tool that is absent or cannot be started.
constexpr std::string_view VERSION_UNAVAILABLE = "available (version unavailable)";

bool is_windows(std::string_view system) { return system == "Windows"; }

// stat follows symbolic links, so a link to a file counts as a file. A missing path, a folder or a
// failing stat gives false.
bool regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A regular file that, except on Windows, the current user may execute.
bool passes(const std::string& path, std::string_view system) {
  return regular_file(path) && (is_windows(system) || ::access(path.c_str(), X_OK) == 0);
}

using tools::variable;

std::string home(const Environment& environment) { return tools::home_folder(environment); }

// Only a lone "~" or a leading "~/" is replaced. The substr(1) keeps the slash, so "~/bin/git"
// becomes the home folder followed by "/bin/git". Forms such as "~name/bin" come back unchanged.
std::string expand(const std::string& path, const Environment& environment) {
  if (path == "~") return home(environment);
  if (path.rfind("~/", 0) == 0) return home(environment) + path.substr(1);
  return path;
}

// The order of the candidates is their priority, as the search stops at the first hit.
std::optional<std::string> first_passing(const std::vector<std::string>& candidates, std::string_view system) {
  for (const auto& candidate : candidates) {
    if (passes(candidate, system)) return candidate;
  }
  return std::nullopt;
}

// A configured path that passes. A bare name never counts as a file of the
// working folder: that is whatever folder the user started from.
std::optional<std::string> configured_file(const std::string& configured, std::string_view system,
                                           const Environment& environment) {
  const std::string path = expand(configured, environment);
  if (tools::names_a_path(path) && passes(path, system)) return path;
  return std::nullopt;
}

// PATH, then the name itself, then the tool's list.
std::optional<std::string> find_tool(const std::string& configured, std::string_view system, const Which& which,
                                     const std::vector<std::string>& candidates, const Environment& environment) {
  if (!configured.empty()) {
    // The lookup goes through the injected which, so a caller can replace the PATH search without
    // touching the rest of the order.
    if (auto hit = which(configured)) return hit;
    if (auto file = configured_file(configured, system, environment)) return file;
  }
  return first_passing(candidates, system);
}

// The order of the keys is their priority, for rows whose producers spell the same field
// differently. Presence is what counts: a string that is present but empty still ends the search,
// so a caller that needs text must check for that.
std::optional<std::string> first_text(const Json& row, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (auto value = json::get_string(row, key)) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> first_integer(const Json& row, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (auto value = json::get_integer(row, key)) return value;
  }
  return std::nullopt;
}

// Lets "/v1" be appended without doubling the slash: "host//" and "host" both give "host". An
// input of slashes alone ends up empty.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The version probes in the order they are tried for a server's tool.
std::vector<std::vector<std::string>> backend_version_arguments() { return {{"--version"}, {"version"}, {"--help"}}; }

// Fills the slot of a tool that was not found, so the list of probes keeps its length and results
// can be read by fixed index.
Task<std::optional<std::string>> no_version() { co_return std::nullopt; }

// What the server probe learned.
struct ServerProbe {
  bool native = false;
  bool openai = false;
  std::optional<std::string> error;
  std::vector<inference::Model> models;
  std::vector<LocalModel> listed;  // from `lms ls` when the server gave none
};

// The config and self are held by reference across suspensions, so both must outlive the task.
// collect() meets this by awaiting it at once with its own members.
Task<ServerProbe> probe_server(const config::Config& config, std::optional<std::string> lms, const SystemDiagnostics& self) {
  ServerProbe out;
  auto backend = backends::create_inference_backend(config, 5.0);
  try {
    out.models = co_await backend->models();
    // Set between the two requests so that a failure of the second leaves this flag and the models
    // already received in place.
    out.native = true;
    co_await backend->openai_models();
    out.openai = true;
  } catch (const inference::InferenceBackendError& error) {
    out.error = error.what();
  }
  // Closing comes after the try block, so it also runs when a request failed with a backend error.
  // It cannot move into the handler, because co_await is not allowed inside a catch block.
  co_await backend->close();
  // An empty model list triggers the listing both when the server failed and when it answered with
  // no models. Other backends never get here, since the tool belongs to LM Studio.
  if (config.inference.backend == config::Backend::lmstudio && out.models.empty() && lms) {
    try {
      std::vector<std::string> args{*lms, "ls", "--llm", "--json"};
      const auto listing = co_await self.command(std::move(args), 10.0);
      // A non-zero exit leaves the list empty, the same result as output that does not parse.
      if (listing.returncode == 0) out.listed = parse_local_models(listing.stdout_text);
    } catch (const Error&) {
      // A tool that cannot be started simply lists nothing.
    }
  }
  co_return out;
}

// Ends at once with nothing when there is no tool, which lets collect() await it unconditionally
// beside the server probe.
Task<std::optional<records::TelemetrySample>> pressure_sample(std::optional<std::string> lms) {
  if (!lms) co_return std::nullopt;
  co_return co_await lmstudio::sample_ps(*lms, 2.0);
}

// Describes the build rather than the running machine: both macros are fixed at compile time. With
// __cplusplus at 202002 the text starts "C++ 202002", followed by the compiler's own version
// string in brackets where it defines one.
std::string runtime_version_text() {
  std::string text = "C++ " + std::to_string(__cplusplus);
#ifdef __VERSION__
  text += " (" + std::string(__VERSION__) + ")";
#endif
  return text;
}

}  // namespace

Json LocalModel::to_json() const {
  // A generic lambda, because the optional fields hold both strings and integers. Absent values
  // are written as null, so every key is present in the output whatever is known.
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  return Json{{"key", key},
              {"display_name", opt(display_name)},
              {"architecture", opt(architecture)},
              {"size_bytes", opt(size_bytes)},
              {"max_context_length", opt(max_context_length)},
              {"loaded", loaded},
              {"instance_id", opt(instance_id)},
              {"context_length", opt(context_length)},
              {"parallel", opt(parallel)},
              {"format", opt(format)},
              {"inference_ready", inference_ready},
              {"size_vram_bytes", opt(size_vram_bytes)}};
}

// An enabled fleet with a planner decides the model. If the fleet is off or has no planner, the
// model of the inference settings is used, which may itself be empty.
std::optional<std::string> named_model(const config::Config& config) {
  if (config.fleet.enabled) {
    if (const auto* planner = config.fleet.planner()) return planner->model;
  }
  return inference::configured_model(config);
}

// The lms tool is demanded only for the LM Studio backend; for others a missing backend executable
// does not count against readiness, since a reachable server is what matters. Telemetry, the git
// repository and the capacity profile are reported but not required. The selected model is tested
// for presence before ready() is called on it.
bool DiagnosticSnapshot::required_ready() const {
  return runtime_ready && git_executable && opencode_executable && (backend_kind != config::Backend::lmstudio || lms_executable) &&
         server_reachable && native_api_usable && openai_api_usable && selected_model && selected_model->ready() &&
         opencode_configured && korvane_config;
}

Json DiagnosticSnapshot::to_json() const {
  auto opt = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  Json model_rows = Json::array();
  for (const auto& model : models) model_rows.push_back(model.to_json());
  return Json{{"operating_system", operating_system},
              {"architecture", architecture},
              {"runtime_version", runtime_version},
              {"runtime_ready", runtime_ready},
              {"git_executable", opt(git_executable)},
              {"git_version", opt(git_version)},
              {"opencode_executable", opt(opencode_executable)},
              {"opencode_version", opt(opencode_version)},
              {"lms_executable", opt(lms_executable)},
              {"lms_version", opt(lms_version)},
              {"lmstudio_desktop", opt(lmstudio_desktop)},
              {"server_reachable", server_reachable},
              {"server_error", opt(server_error)},
              {"native_api_usable", native_api_usable},
              {"openai_api_usable", openai_api_usable},
              {"backend_kind", std::string(config::to_string(backend_kind))},
              {"backend_display_name", backend_display_name},
              {"backend_executable", opt(backend_executable)},
              {"backend_version", opt(backend_version)},
              {"models", model_rows},
              {"selected_model", selected_model ? selected_model->to_json() : Json(nullptr)},
              {"telemetry_usable", telemetry_usable},
              {"telemetry_source", opt(telemetry_source)},
              {"git_repository", git_repository},
              {"capacity_profile", capacity_profile},
              {"korvane_config", korvane_config},
              {"opencode_configured", opencode_configured},
              {"lms_bootstrap_executable", opt(lms_bootstrap_executable)}};
}

std::optional<std::string> path_lookup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path, so it is checked where it stands and PATH is not searched, as a
  // shell would do. It comes back unchanged, relative or not.
  if (name.find('/') != std::string::npos) {
    if (passes(name, tools::current_system())) return name;
    return std::nullopt;
  }
  std::string hit = process::find_on_path(name, std::getenv("PATH"));
  if (hit.empty()) return std::nullopt;
  return hit;
}

std::vector<std::string> desktop_candidates(std::string_view system, const Environment& environment) {
  if (system == "Darwin") return {"/Applications/LM Studio.app", home(environment) + "/Applications/LM Studio.app"};
  // Systems other than macOS and Windows have no known install location here, so the desktop
  // application is reported as absent.
  if (!is_windows(system)) return {};
  std::vector<std::string> out;
  for (const char* name : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    // An unset variable adds nothing, so the list holds between zero and six paths, two for each
    // root that is set.
    if (auto root = variable(environment, name)) {
      out.push_back(*root + "\\Programs\\LM Studio\\LM Studio.exe");
      out.push_back(*root + "\\LM Studio\\LM Studio.exe");
    }
  }
  return out;
}

std::vector<std::string> desktop_lms_candidates(const std::string& desktop, std::string_view system) {
  // On macOS the desktop path is the application bundle, a folder, so the tool's path is appended
  // to it directly.
  if (system == "Darwin") return {desktop + "/Contents/Resources/app/.webpack/lms"};
  if (is_windows(system)) {
    // On Windows the desktop path is the program file, so its name is cut off first: "C:\LM
    // Studio\LM Studio.exe" gives "C:\LM Studio\resources\app\.webpack\lms.exe". A path with no
    // separator is taken to lie in the current folder.
    const auto cut = desktop.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string(".") : desktop.substr(0, cut);
    return {folder + "\\resources\\app\\.webpack\\lms.exe"};
  }
  return {};
}

std::optional<std::string> find_git_executable(const std::string& configured, std::string_view system,
                                               const Which& which, const Environment& environment) {
  return find_tool(configured, system, which, tools::tool_candidates("git", system, environment), environment);
}

std::optional<std::string> find_ollama_executable(const std::string& configured, std::string_view system,
                                                  const Which& which, const Environment& environment) {
  return find_tool(configured, system, which, tools::tool_candidates("ollama", system, environment), environment);
}

std::optional<std::string> find_llamacpp_executable(const std::string& configured, std::string_view system,
                                                    const Which& which, const Environment& environment) {
  return find_tool(configured, system, which, tools::tool_candidates("llama-server", system, environment), environment);
}

std::optional<std::string> find_vllm_executable(const std::string& configured, std::string_view system,
                                                const Which& which, const Environment& environment) {
  return find_tool(configured, system, which, tools::tool_candidates("vllm", system, environment), environment);
}

std::optional<std::string> find_opencode_executable(const std::string& configured, std::string_view system,
                                                    const Which& which, const Environment& environment) {
  std::set<std::string> tried;
  for (const std::string& name : {configured, std::string("opencode"), std::string("opencode2")}) {
    // The set stops a configured name from being searched twice. With "opencode" configured, the
    // second entry is skipped and only "opencode2" remains; an empty setting leaves just the two
    // default names.
    if (name.empty() || !tried.insert(name).second) continue;
    if (auto hit = which(name)) return hit;
    if (auto file = configured_file(name, system, environment)) return file;
  }
  return first_passing(tools::tool_candidates("opencode", system, environment), system);
}

// The tool's usual places come before the copy inside the desktop application, so that copy is
// returned only when nothing else was found. collect() compares against it to tell the two apart.
std::optional<std::string> find_lms_executable(const std::string& configured, std::string_view system,
                                               const Which& which, const Environment& environment) {
  if (!configured.empty()) {
    if (auto hit = which(configured)) return hit;
  }
  for (const auto& candidate : tools::tool_candidates("lms", system, environment)) {
    if (regular_file(candidate)) return candidate;
  }
  if (auto desktop = find_lmstudio_desktop(system, environment)) {
    for (const auto& candidate : desktop_lms_candidates(*desktop, system)) {
      if (regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_lmstudio_desktop(std::string_view system, const Environment& environment) {
  for (const auto& candidate : desktop_candidates(system, environment)) {
    std::error_code error;
    // Tests for existence instead of a regular file, because on macOS the application is a folder.
    // The error code form keeps an unreadable location from throwing; it counts as absent.
    if (fs::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// A configured name is matched against the key or the loaded instance's id, and the match is
// returned even if it is not ready, which is why required_ready() asks again. If no row matches,
// the result is empty; another ready model is not put in its place. Without a name, the first
// ready model wins.
std::optional<LocalModel> select_local_model(const std::vector<LocalModel>& models,
                                             const std::optional<std::string>& configured_model) {
  for (const auto& model : models) {
    if (configured_model) {
      if (model.key == *configured_model || model.instance_id == configured_model) return model;
    } else if (model.ready()) {
      return model;
    }
  }
  return std::nullopt;
}

// Accepts a bare array of rows or an object that wraps one, and turns unusable text into an empty
// list instead of an error. Only descriptive fields are filled; the load state and instance fields
// keep their defaults, since they are not read from the listing.
std::vector<LocalModel> parse_local_models(std::string_view text) {
  std::vector<LocalModel> out;
  const auto document = json::try_parse(text);
  if (!document) return out;
  const Json* rows = nullptr;
  if (document->is_array()) {
    rows = &*document;
  } else if (document->is_object()) {
    for (const char* key : {"models", "data", "items", "llms"}) {
      // The assignment inside the condition is intended: the loop stops at the first key that
      // holds an array and leaves rows null if none does.
      if ((rows = json::get_array(*document, key))) break;
    }
  }
  if (!rows) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const auto key = first_text(row, {"key", "modelKey", "model_key", "id", "path", "identifier"});
    // The key is what selection matches on, so a row without one is useless and is dropped.
    if (!key || key->empty()) continue;
    // Embedding models cannot serve as the selected model. A row with no type is kept, because
    // nothing says it is one.
    if (const auto type = json::get_string(row, "type")) {
      const std::string lowered = text::lower_ascii(*type);
      if (lowered == "embedding" || lowered == "embeddings") continue;
    }
    LocalModel model;
    model.key = *key;
    model.display_name = first_text(row, {"display_name", "displayName", "name"});
    model.architecture = first_text(row, {"architecture", "arch"});
    model.size_bytes = first_integer(row, {"size_bytes", "sizeBytes", "size"});
    model.max_context_length = first_integer(row, {"max_context_length", "maxContextLength", "contextLength"});
    model.format = first_text(row, {"format", "compatibility_type", "compatibilityType"});
    out.push_back(std::move(model));
  }
  return out;
}

// Narrows the server's rows to those of type "llm", so the result can be empty although the server
// listed models.
std::vector<LocalModel> from_api_models(const std::vector<inference::Model>& models) {
  std::vector<LocalModel> out;
  for (const auto& source : models) {
    if (source.type != "llm") continue;
    LocalModel model;
    model.key = source.key;
    model.display_name = source.display_name;
    model.architecture = source.architecture;
    model.size_bytes = source.size_bytes;
    model.max_context_length = source.max_context_length;
    model.loaded = source.loaded();
    // Guarded by loaded because front() on an empty vector is undefined. With several instances,
    // only the first one's id is kept and can be matched by name.
    if (model.loaded) model.instance_id = source.loaded_instances.front().id;
    model.context_length = source.effective_context_length();
    model.parallel = source.effective_parallel_limit();
    model.format = source.format;
    model.inference_ready = source.ready();
    model.size_vram_bytes = source.size_vram_bytes;
    out.push_back(std::move(model));
  }
  return out;
}

// True when a single file holds the provider with a matching address and, if a model is given,
// lists that model. The files are judged one by one: an address in one and a model in the other do
// not add up. Leaving out base_url or model drops that condition.
bool opencode_provider_configured(const std::filesystem::path& root, const std::string& executable,
                                  const std::optional<std::string>& model, const std::optional<std::string>& base_url,
                                  const std::string& provider_id) {
  // The two programs name their sections differently: "providers" with "settings" for opencode2,
  // "provider" with "options" otherwise. The choice rests on the executable's name, not on the
  // file's content.
  const bool second_shape = tools::executable_stem(executable) == "opencode2";
  for (const char* name : {"opencode.json", "opencode.jsonc"}) {
    const fs::path path = root / name;
    std::error_code error;
    if (!fs::exists(path, error)) continue;
    Json document;
    try {
      document = config_files::read_json_config(path);
    } catch (const std::exception&) {
      continue;  // an unreadable file does not settle it; the next one may
    }
    const Json* providers = json::get_object(document, second_shape ? "providers" : "provider");
    const Json* entry = providers ? json::get_object(*providers, provider_id) : nullptr;
    if (!entry) continue;
    bool address_matches = !base_url.has_value();
    if (!address_matches) {
      const Json* settings = json::get_object(*entry, second_shape ? "settings" : "options");
      const auto configured = settings ? json::get_string(*settings, "baseURL") : std::nullopt;
      // The comparison is exact text after the trailing slashes of the expected address are
      // removed: "host/" is expected as "host/v1". A missing or non-string baseURL does not match.
      address_matches = configured && *configured == strip_trailing_slashes(*base_url) + "/v1";
    }
    if (!address_matches) continue;
    if (!model) return true;
    const Json* listed = json::get_object(*entry, "models");
    if (listed && listed->contains(*model)) return true;
  }
  return false;
}

SystemDiagnostics::SystemDiagnostics(std::filesystem::path root, config::Config config, std::optional<std::string> system,
                                     Which which)
    : root_(std::move(root)),
      config_(std::move(config)),
      system_(system.value_or(tools::current_system())),
      which_(which ? std::move(which) : Which(path_lookup)) {}

Task<tools::CommandResult> SystemDiagnostics::command(std::vector<std::string> args, double timeout_seconds) const {
  co_return co_await tools::run_command(std::move(args), timeout_seconds);
}

// Empty means not found or not startable; otherwise the result is a version line or the
// placeholder. The arguments are taken by value because collect() stores the task and awaits it
// later, when references to temporaries would dangle.
Task<std::optional<std::string>> SystemDiagnostics::version(std::string executable,
                                                            std::vector<std::vector<std::string>> alternatives) const {
  std::error_code error;
  // A bare name must be found by the lookup. Only something that names a path may pass by merely
  // existing, so a file of the same name in the working folder does not count.
  if (!which_(executable) && !(tools::names_a_path(executable) && fs::exists(executable, error))) {
    co_return std::nullopt;
  }
  for (auto& arguments : alternatives) {
    std::vector<std::string> line{executable};
    line.insert(line.end(), arguments.begin(), arguments.end());
    tools::CommandResult result;
    try {
      result = co_await command(std::move(line), 10.0);
    } catch (const Error&) {
      co_return std::nullopt;  // the operating system refused to start it
    }
    // A failing exit suggests that the tool does not know this argument, so the next form is
    // tried. If "--version" exits with 1 and "version" with 0, the second one's output is used.
    if (result.returncode != 0) continue;
    std::string output = text::trim(result.stdout_text);
    // Some tools print their version to the error stream. It is read only when standard output is
    // blank.
    if (output.empty()) output = text::trim(result.stderr_text);
    if (output.empty()) co_return std::string(VERSION_UNAVAILABLE);
    // Keeps the first line. Without a line break find returns npos, and substr then takes the
    // whole text.
    co_return output.substr(0, output.find('\n'));
  }
  co_return std::string(VERSION_UNAVAILABLE);
}

Task<DiagnosticSnapshot> SystemDiagnostics::collect() const {
  using namespace asio::experimental::awaitable_operators;
  const bool lmstudio = config_.inference.backend == config::Backend::lmstudio;
  DiagnosticSnapshot snapshot;
  snapshot.backend_kind = config_.inference.backend;
  snapshot.backend_display_name = std::string(config::traits(config_.inference.backend).display_name);

  if (lmstudio) snapshot.lmstudio_desktop = find_lmstudio_desktop(system_);
  snapshot.git_executable = find_git_executable("git", system_, which_);
  snapshot.opencode_executable = find_opencode_executable(config_.worker.executable, system_, which_);
  if (lmstudio) {
    snapshot.lms_executable = find_lms_executable(config_.lmstudio.lms_executable, system_, which_);
    if (snapshot.lmstudio_desktop && snapshot.lms_executable) {
      for (const auto& own : desktop_lms_candidates(*snapshot.lmstudio_desktop, system_)) {
        // Set only when the lms that was found is the desktop application's own copy; a separately
        // installed one leaves the field empty.
        if (own == *snapshot.lms_executable) snapshot.lms_bootstrap_executable = own;
      }
    }
    snapshot.backend_executable = snapshot.lms_executable;
  } else if (config_.inference.backend == config::Backend::ollama) {
    snapshot.backend_executable = find_ollama_executable(config_.ollama.executable, system_, which_);
  } else if (config_.inference.backend == config::Backend::llamacpp) {
    snapshot.backend_executable = find_llamacpp_executable(config_.llamacpp.executable, system_, which_);
  } else {
    snapshot.backend_executable = find_vllm_executable(config_.vllm.executable, system_, which_);
  }

  // The three version probes at once.
  std::vector<Task<std::optional<std::string>>> probes;
  // Adds exactly one task per call, found or not. The order of the calls below must match the
  // indexes used on the results.
  const auto probe = [&](const std::optional<std::string>& executable, std::vector<std::vector<std::string>> args) {
    probes.push_back(executable ? version(*executable, std::move(args)) : no_version());
  };
  probe(snapshot.git_executable, {{"--version"}});
  probe(snapshot.opencode_executable, {{"--version"}});
  probe(snapshot.backend_executable, backend_version_arguments());
  auto versions = co_await inference::gather(std::move(probes));
  snapshot.git_version = versions[0];
  snapshot.opencode_version = versions[1];
  snapshot.backend_version = versions[2];
  // For LM Studio the backend executable is the lms tool, so its version is reused instead of
  // starting it again.
  if (lmstudio) snapshot.lms_version = snapshot.backend_version;

  // The pressure sample alongside the server probe and the fallback listing.
  const std::optional<std::string> lms = lmstudio ? snapshot.lms_executable : std::nullopt;
  // The operator waits for both tasks and returns their results in operand order. An exception
  // from either cancels the other and is passed on to the caller.
  auto [sample, server] = co_await (pressure_sample(lms) && probe_server(config_, lms, *this));
  snapshot.native_api_usable = server.native;
  snapshot.server_reachable = server.native;
  snapshot.openai_api_usable = server.openai;
  snapshot.server_error = server.error;
  // The test looks at the server's unfiltered list, so a server that offers only other types of
  // model gives an empty list here, not the fallback. server.models is not moved from, as the
  // telemetry fallback still reads it.
  snapshot.models = server.models.empty() ? std::move(server.listed) : from_api_models(server.models);

  const std::optional<std::string> configured_model = named_model(config_);
  snapshot.selected_model = select_local_model(snapshot.models, configured_model);

  // When the tool gave no sample, one is derived from the models the server already returned, so
  // no further request is needed.
  if (!sample && lmstudio && !server.models.empty()) {
    Json rows = Json::array();
    for (const auto& model : server.models) rows.push_back(model.to_json());
    sample = lmstudio::sample_from_models(rows);
  }
  if (sample) {
    snapshot.telemetry_usable = true;
    snapshot.telemetry_source = sample->source;
  }

  // The reported system comes from the kernel, not from system_, which a caller may have
  // overridden and which serves only as the fallback.
  struct utsname names {};
  if (::uname(&names) == 0) {
    snapshot.operating_system = std::string(names.sysname) + " " + names.release;
    snapshot.architecture = names.machine[0] ? names.machine : "unknown";
  } else {
    snapshot.operating_system = system_;
    snapshot.architecture = "unknown";
  }
  snapshot.runtime_version = runtime_version_text();
  // 202002L is the value the C++20 standard assigns to this macro, so the answer is settled when
  // the program is built.
  snapshot.runtime_ready = __cplusplus >= 202002L;

  // Passing an error code makes a failed check count as absent instead of throwing. The value is
  // shared by the three checks and not read.
  std::error_code error;
  snapshot.git_repository = fs::exists(root_ / ".git", error);
  snapshot.capacity_profile = fs::exists(layout::capacity_file(root_), error);
  snapshot.korvane_config = fs::exists(root_ / "korvane.toml", error);
  std::optional<std::string> agent_model = configured_model;
  // With no configured model, the one selected automatically must be listed in the agent's
  // configuration, so this has to follow the selection. If neither exists, only the provider and
  // its address are checked.
  if (!agent_model && snapshot.selected_model) agent_model = snapshot.selected_model->key;
  snapshot.opencode_configured =
      opencode_provider_configured(root_, snapshot.opencode_executable.value_or(config_.worker.executable), agent_model,
                                   inference::configured_base_url(config_), std::string(config::to_string(config_.inference.backend)));
  co_return snapshot;
}

}  // namespace korvane::diagnostics
