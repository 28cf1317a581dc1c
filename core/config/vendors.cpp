/*
 * Builds the vendor settings by starting from the struct's defaults and overwriting single fields
 * from environment variables, using one table that pairs each variable name with the field it
 * replaces.
 */
#include "core/config/vendors.hpp"

#include <cstdlib>
#include <utility>

namespace korvane::config {

VendorSettings vendor_settings() {
  VendorSettings settings;
  // Each row points into the local settings object, so a new setting needs only its field and a
  // row here; the pointers are used before settings is returned and must not be kept beyond that.
  const std::pair<const char*, std::string*> overrides[] = {
      {"KORVANE_LMSTUDIO_INSTALL_SCRIPT", &settings.lmstudio_install_script},
      {"KORVANE_LMSTUDIO_INSTALL_SCRIPT_SHA256", &settings.lmstudio_install_script_sha256},
      {"KORVANE_LMSTUDIO_INSTALL_SCRIPT_WINDOWS", &settings.lmstudio_install_script_windows},
      {"KORVANE_LMSTUDIO_INSTALL_SCRIPT_WINDOWS_SHA256", &settings.lmstudio_install_script_windows_sha256},
      {"KORVANE_LMSTUDIO_DOWNLOAD_PAGE", &settings.lmstudio_download_page},
      {"KORVANE_OLLAMA_INSTALL_SCRIPT", &settings.ollama_install_script},
      {"KORVANE_OLLAMA_INSTALL_SCRIPT_SHA256", &settings.ollama_install_script_sha256},
      {"KORVANE_OLLAMA_INSTALL_SCRIPT_WINDOWS", &settings.ollama_install_script_windows},
      {"KORVANE_OLLAMA_INSTALL_SCRIPT_WINDOWS_SHA256", &settings.ollama_install_script_windows_sha256},
      {"KORVANE_OLLAMA_DOWNLOAD_PAGE", &settings.ollama_download_page},
      {"KORVANE_OLLAMA_WINDOWS_DOWNLOAD_PAGE", &settings.ollama_windows_download_page},
      {"KORVANE_LLAMACPP_PROJECT_PAGE", &settings.llamacpp_project_page},
      {"KORVANE_LLAMACPP_WINGET_ID", &settings.llamacpp_winget_id},
      {"KORVANE_VLLM_DOCUMENTATION", &settings.vllm_documentation},
      {"KORVANE_OPENCODE_INSTALL_SCRIPT", &settings.opencode_install_script},
      {"KORVANE_OPENCODE_INSTALL_SCRIPT_SHA256", &settings.opencode_install_script_sha256},
      {"KORVANE_OPENCODE_DOCUMENTATION", &settings.opencode_documentation},
      {"KORVANE_OPENCODE_NPM_PAGE", &settings.opencode_npm_page},
      {"KORVANE_GIT_HOME_PAGE", &settings.git_home_page},
      {"KORVANE_GIT_DOWNLOAD_PAGE", &settings.git_download_page},
      {"KORVANE_GIT_MACOS_DOWNLOAD_PAGE", &settings.git_macos_download_page},
      {"KORVANE_GIT_WINDOWS_DOWNLOAD_PAGE", &settings.git_windows_download_page},
  };
  for (const auto& [name, value] : overrides) {
    const char* set = std::getenv(name);
    // An unset variable and one set to an empty text both keep the default, so a default cannot be
    // cleared through the environment. The assignment copies the text, which getenv's buffer need
    // not keep.
    if (set && *set) *value = set;
  }
  return settings;
}

}  // namespace korvane::config
