/*
 * Keeps one inference setup for the machine and copies it into projects. The setup is a
 * korvane.toml and a capacity profile in a folder that environment_root creates on demand, and the
 * other functions find both through it. Control runs through apply_to_project, which merges
 * backend, section models and fleet into a project's korvane.toml and then writes or removes its
 * profile. adopt_from_project runs the same steps the other way, with the environment's folder as
 * the target, and only while that folder has no korvane.toml.
 */
#include "core/environment/environment.hpp"

#include <system_error>

#include "core/inference/backend.hpp"
#include "core/layout/layout.hpp"
#include "core/layout/state_directory.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::environment {

namespace fs = std::filesystem;

namespace {

// A backend alone does not count: a file with only an [inference] backend leaves this false, so
// adopt_from_project will not seed from it.
bool chooses_something(const config::Config& config) {
  return !config.fleet.models.empty() || config.lmstudio.model || config.ollama.model || config.llamacpp.model ||
         config.vllm.model;
}

// The environment's own measured profile, or nullopt when it has none usable.
std::optional<Json> environment_capacity(const Directory& directory) {
  const auto content = files::read_text_if_exists(layout::capacity_file(environment_root(directory)));
  if (!content) return std::nullopt;
  // Text that does not parse, or parses to something other than an object, counts as no profile; a
  // plain apply_to_project then removes the project's copy.
  auto value = json::try_parse(*content);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Sorted keys at every level, two-space indent, final LF.
std::string sorted_document(const Json& value) {
  // nlohmann's plain json keeps keys sorted.
  return nlohmann::json::parse(value.dump()).dump(2) + "\n";
}

// Returns the path only when the file was written or removed. No profile means removing the file,
// and an equal text is not rewritten, which works because sorted_document gives the same text
// whatever the order of the keys.
std::optional<fs::path> write_capacity(const fs::path& root, const std::optional<Json>& profile) {
  const fs::path path = layout::capacity_file(root);
  if (!profile) return files::remove_file(path) ? std::optional<fs::path>(path) : std::nullopt;
  const std::string text = sorted_document(*profile);
  if (files::read_text_if_exists(path) == text) return std::nullopt;
  files::atomic_write(path, text);
  return path;
}

}  // namespace

fs::path environment_root(const Directory& directory) {
  const fs::path root = directory ? *directory / "environment" : layout::machine_environment_folder();
  std::error_code error;
  fs::create_directories(root, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", root);
  return root;
}

fs::path environment_config_path(const Directory& directory) { return environment_root(directory) / "korvane.toml"; }

config::Config load_environment(const Directory& directory) {
  return config::load_config(environment_root(directory), environment_config_path(directory));
}

bool machine_unconfined(const Directory& directory) {
  const fs::path file = environment_config_path(directory);
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return false;
  const Json document = config::parse_toml(files::read_text(file), file.string());
  const Json* worker = document.contains("worker") ? &document["worker"] : nullptr;
  if (!worker || !worker->is_object() || !worker->contains("unconfined")) return false;
  const Json& value = (*worker)["unconfined"];
  // A value of the wrong type is an error, while a missing file, section or key means false.
  if (!value.is_boolean()) {
    throw ValidationError("worker.unconfined in " + file.string() + " must be true or false.");
  }
  return value.get<bool>();
}

bool is_configured(const Directory& directory) {
  std::error_code error;
  if (!fs::is_regular_file(environment_config_path(directory), error)) return false;
  return chooses_something(load_environment(directory));
}

// capacity has two layers: an empty outer optional means not given, while a given but empty inner
// one means there is no profile and so removes the project's file.
std::vector<fs::path> apply_to_project(const fs::path& root, const std::optional<config::Config>& given,
                                       const Directory& directory, const std::optional<config::FleetConfig>& fleet,
                                       const std::optional<std::optional<Json>>& capacity) {
  const config::Config environment = given ? *given : load_environment(directory);
  const config::FleetConfig& applied_fleet = fleet ? *fleet : environment.fleet;
  const fs::path toml = root / "korvane.toml";
  std::error_code error;
  // A korvane.toml this call creates is new to the caller: the backups its
  // later steps make of it are not replaced files.
  const bool toml_existed = fs::exists(toml, error);
  std::vector<fs::path> written;
  auto keep = [&](const std::optional<fs::path>& path) {
    if (path) written.push_back(*path);
  };
  auto keep_toml = [&](const std::optional<fs::path>& path) {
    if (toml_existed) keep(path);
  };
  keep_toml(config_files::merge_inference_selection(toml, config::to_string(environment.inference.backend)));
  // configured_model goes by the selected backend, so a copy of the configuration is switched to
  // each backend in turn to carry over every section's model, not just the active one's.
  for (const config::BackendTraits& backend : config::BACKENDS) {
    config::Config section_of = environment;
    section_of.inference.backend = backend.kind;
    keep_toml(config_files::merge_inference_model(toml, backend.word, inference::configured_model(section_of)));
  }
  keep_toml(config_files::merge_fleet_config(toml, applied_fleet));
  if (!applied_fleet.models.empty()) {
    std::vector<std::string> keys;
    for (const auto& entry : applied_fleet.models) keys.push_back(entry.model);
    keep(config_files::merge_opencode_models_config(root, environment.worker.executable, keys, inference::configured_base_url(environment),
                                             config::to_string(environment.inference.backend))
             .backup);
  }
  // A pinned combination brings its own profile, possibly none; otherwise
  // the given profile, else the environment's own.
  std::optional<Json> profile;
  // A fleet given without capacity removes the project's profile instead of falling back to the
  // environment's.
  if (fleet) {
    profile = capacity ? *capacity : std::nullopt;
  } else {
    profile = capacity ? *capacity : environment_capacity(directory);
  }
  keep(write_capacity(root, profile));
  return written;
}

std::optional<config::Config> adopt_from_project(const fs::path& root, const Directory& directory) {
  std::error_code error;
  // The mere existence of the file stops the adoption, even if it chooses nothing.
  if (fs::is_regular_file(environment_config_path(directory), error)) return std::nullopt;
  const config::Config project = config::load_config(root, root / "korvane.toml");
  if (!chooses_something(project)) return std::nullopt;
  // The environment's own profile stays; the project's is not copied.
  apply_to_project(environment_root(directory), project, directory, std::nullopt, environment_capacity(directory));
  return load_environment(directory);
}

}  // namespace korvane::environment
