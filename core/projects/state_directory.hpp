#pragma once

#include <filesystem>

namespace korvane::projects {

// The per-user state folder: KORVANE_STATE_DIR when set (a leading "~"
// expanded); else "Korvane" in LOCALAPPDATA or APPDATA on Windows, in
// ~/Library/Application Support on macOS, and "korvane" in XDG_STATE_HOME or
// ~/.local/state elsewhere. Creates nothing.
std::filesystem::path user_state_directory();

}  // namespace korvane::projects
