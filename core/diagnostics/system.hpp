#pragma once
// One picture of the machine and the project for setup, the doctor and the
// verification: which tools are installed and where, which versions they
// report, whether the selected inference server answers on both of its
// interfaces, which models it has and which one the configuration selects,
// whether pressure telemetry can be read, and which project files exist.
//
// The finders here are a second family beside the program-wide locator
// (`tools::resolve_executable`): they answer "is it installed where setup
// expects it" rather than "what should be launched", so their order and
// path lists differ and a tool that is nowhere comes back as nullopt.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"
#include "core/support/tools.hpp"

namespace korvane::inference {
struct Model;
}

namespace korvane::diagnostics {

// One model as diagnostics see it.
struct LocalModel {
  std::string key;
  std::optional<std::string> display_name;
  std::optional<std::string> architecture;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> max_context_length;
  bool loaded = false;
  std::optional<std::string> instance_id;  // the first loaded instance
  std::optional<std::int64_t> context_length;
  std::optional<std::int64_t> parallel;
  std::optional<std::string> format;
  bool inference_ready = false;
  std::optional<std::int64_t> size_vram_bytes;

  bool ready() const { return inference_ready || loaded; }
  Json to_json() const;
};

struct DiagnosticSnapshot {
  std::string operating_system;  // system name, a blank and its release
  std::string architecture;      // or "unknown"
  std::string runtime_version;
  bool runtime_ready = false;
  std::optional<std::string> git_executable;
  std::optional<std::string> git_version;
  std::optional<std::string> opencode_executable;
  std::optional<std::string> opencode_version;
  std::optional<std::string> lms_executable;  // LM Studio only
  std::optional<std::string> lms_version;
  std::optional<std::string> lmstudio_desktop;  // LM Studio only
  bool server_reachable = false;                // the native model list answered
  std::optional<std::string> server_error;
  bool native_api_usable = false;
  bool openai_api_usable = false;
  config::Backend backend_kind = config::Backend::lmstudio;  // sent as its word
  std::string backend_display_name = "LM Studio";
  std::optional<std::string> backend_executable;
  std::optional<std::string> backend_version;
  std::vector<LocalModel> models;
  std::optional<LocalModel> selected_model;
  bool telemetry_usable = false;
  std::optional<std::string> telemetry_source;  // "lms_ps" or "native"
  bool git_repository = false;
  bool capacity_profile = false;
  bool korvane_config = false;
  bool opencode_configured = false;
  std::optional<std::string> lms_bootstrap_executable;  // the lms inside LM Studio's application

  bool lmstudio_installed() const { return lmstudio_desktop.has_value() || lms_executable.has_value(); }
  // Everything a run needs is in place.
  bool required_ready() const;
  // The fields in declared order; the computed values are never sent.
  Json to_json() const;
};

// A PATH lookup: the path of the program, or nullopt. A name with a slash is
// taken as a path and must be an executable file.
using Which = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> path_lookup(const std::string& name);

using Environment = tools::Environment;

// Where LM Studio's desktop application, and the lms inside it, may be.
std::vector<std::string> desktop_candidates(std::string_view system, const Environment& environment = {});
std::vector<std::string> desktop_lms_candidates(const std::string& desktop, std::string_view system);

// Finders: the path found, or nullopt.
std::optional<std::string> find_git_executable(const std::string& configured = "git", std::string_view system = "Darwin",
                                               const Which& which = path_lookup, const Environment& environment = {});
std::optional<std::string> find_ollama_executable(const std::string& configured, std::string_view system,
                                                  const Which& which = path_lookup, const Environment& environment = {});
std::optional<std::string> find_llamacpp_executable(const std::string& configured, std::string_view system,
                                                    const Which& which = path_lookup,
                                                    const Environment& environment = {});
std::optional<std::string> find_vllm_executable(const std::string& configured, std::string_view system,
                                                const Which& which = path_lookup, const Environment& environment = {});
std::optional<std::string> find_opencode_executable(const std::string& configured, std::string_view system,
                                                    const Which& which = path_lookup,
                                                    const Environment& environment = {});
std::optional<std::string> find_lms_executable(const std::string& configured, std::string_view system,
                                               const Which& which = path_lookup, const Environment& environment = {});
std::optional<std::string> find_lmstudio_desktop(std::string_view system, const Environment& environment = {});

// The model a configuration names for its snapshot: the fleet's planner
// when the fleet is on and names one, else the selected backend's model.
std::optional<std::string> named_model(const config::Config& config);

// With a configured model (even empty text): the first model whose key or
// instance id equals it, ready or not. Without one: the first ready model.
std::optional<LocalModel> select_local_model(const std::vector<LocalModel>& models,
                                             const std::optional<std::string>& configured_model);
// The models of `lms ls --llm --json` output; never fails.
std::vector<LocalModel> parse_local_models(std::string_view text);
// The language models of a server's model list, with their first instance.
std::vector<LocalModel> from_api_models(const std::vector<inference::Model>& models);

// Whether the project's opencode.json (then opencode.jsonc) has the
// provider entry `provider_id` with the address `base_url` + "/v1" (any
// address when nullopt) and the model `model` (any when nullopt).
bool opencode_provider_configured(const std::filesystem::path& root, const std::string& executable,
                                  const std::optional<std::string>& model,
                                  const std::optional<std::string>& base_url = std::nullopt,
                                  const std::string& provider_id = "lmstudio");

// One probe of the machine and the project at `root` for `config`.
class SystemDiagnostics {
 public:
  SystemDiagnostics(std::filesystem::path root, config::Config config,
                    std::optional<std::string> system = std::nullopt, Which which = path_lookup);

  Task<tools::CommandResult> command(std::vector<std::string> args, double timeout_seconds = 10.0) const;
  // The first line the tool prints for the first argument list that
  // succeeds; "available (version unavailable)" when none does; nullopt when
  // the tool is not there or cannot be started.
  Task<std::optional<std::string>> version(std::string executable,
                                           std::vector<std::vector<std::string>> alternatives) const;
  // The snapshot. A server that does not answer is recorded, not raised; a
  // model list that does not fit the records fails with ValidationError.
  Task<DiagnosticSnapshot> collect() const;

  // The system name and PATH lookup this probe uses, which setup also uses
  // to choose its install actions.
  const std::string& system() const { return system_; }
  const Which& which() const { return which_; }

 private:
  std::filesystem::path root_;
  config::Config config_;
  std::string system_;
  Which which_;
};

}  // namespace korvane::diagnostics
