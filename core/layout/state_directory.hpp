#pragma once

#include <filesystem>

namespace korvane::layout {

// The per-user state folder: KORVANE_STATE_DIR when set (a leading "~"
// expanded); else "Korvane" in LOCALAPPDATA or APPDATA on Windows, in
// ~/Library/Application Support on macOS, and "korvane" in XDG_STATE_HOME or
// ~/.local/state elsewhere. Creates nothing.
std::filesystem::path user_state_directory();

// The machine-wide inference environment's folder in it, laid out like a
// project root (environment/environment.hpp), and its korvane.toml.
std::filesystem::path machine_environment_folder();
std::filesystem::path machine_configuration_file();

}  // namespace korvane::layout
