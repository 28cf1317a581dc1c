#pragma once
// The folders LM Studio keeps downloaded models in: those its configuration
// names and its two default folders. One list serves the core's downloads,
// which go into the first of them, and the proof of a model's path before
// its files are deleted, which accepts any of them, so that a model the
// core downloaded can always be deleted again.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::lmstudio {

// What the list is read from; `home` also expands a leading "~".
struct ModelFolderSources {
  std::filesystem::path home;
  std::optional<std::string> models_dir;  // KORVANE_LMSTUDIO_MODELS_DIR
  std::optional<std::string> appdata;     // APPDATA, on Windows
};
// The user's home folder and the variables, as the core's environment has
// them (an empty variable counts as unset).
ModelFolderSources model_folder_sources();

struct ModelFolders {
  // In this order: KORVANE_LMSTUDIO_MODELS_DIR; the "downloadsFolder" of
  // each LM Studio settings file that can be read as a JSON object with
  // that key holding non-blank text: the platform's own
  // (~/Library/Application Support/LM Studio, %APPDATA%/LM Studio or
  // ~/.config/LM Studio), ~/.cache/lm-studio and ~/.lmstudio.
  std::vector<std::filesystem::path> configured;
  // ~/.cache/lm-studio/models, ~/.lmstudio/models.
  std::vector<std::filesystem::path> defaults;

  // Every folder, the configured ones first.
  std::vector<std::filesystem::path> all() const;
  // Where downloads go: the first configured folder; else the first default
  // folder that exists; else ~/.lmstudio/models.
  std::filesystem::path download_root() const;
};

ModelFolders model_folders(const ModelFolderSources& sources = model_folder_sources());

}  // namespace korvane::lmstudio
