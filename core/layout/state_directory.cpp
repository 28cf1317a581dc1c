#include "core/layout/state_directory.hpp"

#include <cstdlib>
#include <string>

#include "core/support/files.hpp"

namespace korvane::layout {
namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::filesystem::path user_state_directory() {
  namespace fs = std::filesystem;
  if (const std::string explicit_dir = variable("KORVANE_STATE_DIR"); !explicit_dir.empty()) {
    return files::expand_user(explicit_dir);
  }
  const fs::path home = files::home_directory();
#if defined(_WIN32)
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (const std::string value = variable(name); !value.empty()) return fs::path(value) / "Korvane";
  }
  return home / "Korvane";
#elif defined(__APPLE__)
  return home / "Library" / "Application Support" / "Korvane";
#else
  if (const std::string state = variable("XDG_STATE_HOME"); !state.empty()) return fs::path(state) / "korvane";
  return home / ".local" / "state" / "korvane";
#endif
}

std::filesystem::path machine_environment_folder() { return user_state_directory() / "environment"; }

std::filesystem::path machine_configuration_file() { return machine_environment_folder() / "korvane.toml"; }

}  // namespace korvane::layout
