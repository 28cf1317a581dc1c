#include "core/lmstudio/model_folders.hpp"

#include <cstdlib>
#include <system_error>

#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::lmstudio {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) return std::string(value);
  return std::nullopt;
}

fs::path expand_home(std::string_view value, const fs::path& home) {
  if (value == "~") return home;
  if (value.starts_with("~/")) return home / std::string(value.substr(2));
  return fs::path(std::string(value));
}

// The folder a settings file names; nullopt for a file that is missing,
// unreadable, not a JSON object or without a non-blank "downloadsFolder".
std::optional<fs::path> downloads_folder_of(const fs::path& settings, const fs::path& home) {
  const auto text = files::read_text_if_exists(settings);
  if (!text) return std::nullopt;
  const auto document = json::try_parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  const auto folder = json::get_string(*document, "downloadsFolder");
  if (!folder || text::is_blank(*folder)) return std::nullopt;
  return expand_home(text::trim(*folder), home);
}

}  // namespace

ModelFolderSources model_folder_sources() {
  return {files::home_directory(), variable("KORVANE_LMSTUDIO_MODELS_DIR"), variable("APPDATA")};
}

ModelFolders model_folders(const ModelFolderSources& sources) {
  const fs::path& home = sources.home;
  ModelFolders folders;
  if (sources.models_dir) folders.configured.push_back(expand_home(*sources.models_dir, home));
  std::vector<fs::path> settings;
#if defined(__APPLE__)
  settings.push_back(home / "Library" / "Application Support" / "LM Studio" / "settings.json");
#elif defined(_WIN32)
  if (sources.appdata) settings.push_back(fs::path(*sources.appdata) / "LM Studio" / "settings.json");
#else
  settings.push_back(home / ".config" / "LM Studio" / "settings.json");
#endif
  settings.push_back(home / ".cache" / "lm-studio" / "settings.json");
  settings.push_back(home / ".lmstudio" / "settings.json");
  for (const fs::path& file : settings) {
    if (auto folder = downloads_folder_of(file, home)) folders.configured.push_back(std::move(*folder));
  }
  folders.defaults = {home / ".cache" / "lm-studio" / "models", home / ".lmstudio" / "models"};
  return folders;
}

std::vector<fs::path> ModelFolders::all() const {
  std::vector<fs::path> out = configured;
  out.insert(out.end(), defaults.begin(), defaults.end());
  return out;
}

fs::path ModelFolders::download_root() const {
  if (!configured.empty()) return configured.front();
  for (const fs::path& folder : defaults) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return folder;
  }
  return defaults.back();
}

}  // namespace korvane::lmstudio
