#pragma once
// Where setup sends the user and what it downloads: vendor pages, the
// vendors' installer scripts with the digests pinned for them, and the
// winget identifier of the llama.cpp package.
//
// Each value is a setting. Its default is written beside it below; the
// variable named beside it replaces it when set to a non-empty value (a
// packager pins digests this way, a test points an installer at its own
// server). Every address must be https: an installer address that is not is
// refused before anything is fetched.
//
// A pinned digest is the installer script's SHA-256 as 64 hexadecimal
// digits (any case). Empty, the default, means "not pinned": the script is
// still checked to be complete and not empty, and its digest is logged with
// its address, so the run can be audited afterwards.

#include <string>

namespace korvane::config {

struct VendorSettings {
  // LM Studio's headless runtime (llmster) and its lms CLI.
  std::string lmstudio_install_script = "https://lmstudio.ai/install.sh";           // KORVANE_LMSTUDIO_INSTALL_SCRIPT
  std::string lmstudio_install_script_sha256;                                      // KORVANE_LMSTUDIO_INSTALL_SCRIPT_SHA256
  std::string lmstudio_install_script_windows = "https://lmstudio.ai/install.ps1";  // KORVANE_LMSTUDIO_INSTALL_SCRIPT_WINDOWS
  std::string lmstudio_install_script_windows_sha256;                      // KORVANE_LMSTUDIO_INSTALL_SCRIPT_WINDOWS_SHA256
  std::string lmstudio_download_page = "https://lmstudio.ai/download";      // KORVANE_LMSTUDIO_DOWNLOAD_PAGE

  std::string ollama_install_script = "https://ollama.com/install.sh";            // KORVANE_OLLAMA_INSTALL_SCRIPT
  std::string ollama_install_script_sha256;                                       // KORVANE_OLLAMA_INSTALL_SCRIPT_SHA256
  std::string ollama_install_script_windows = "https://ollama.com/install.ps1";   // KORVANE_OLLAMA_INSTALL_SCRIPT_WINDOWS
  std::string ollama_install_script_windows_sha256;                        // KORVANE_OLLAMA_INSTALL_SCRIPT_WINDOWS_SHA256
  std::string ollama_download_page = "https://ollama.com/download";               // KORVANE_OLLAMA_DOWNLOAD_PAGE
  std::string ollama_windows_download_page = "https://ollama.com/download/windows";  // KORVANE_OLLAMA_WINDOWS_DOWNLOAD_PAGE

  std::string llamacpp_project_page = "https://github.com/ggml-org/llama.cpp";  // KORVANE_LLAMACPP_PROJECT_PAGE
  std::string llamacpp_winget_id = "ggml.llamacpp";                             // KORVANE_LLAMACPP_WINGET_ID
  std::string vllm_documentation = "https://docs.vllm.ai/";                     // KORVANE_VLLM_DOCUMENTATION

  std::string opencode_install_script = "https://opencode.ai/install";      // KORVANE_OPENCODE_INSTALL_SCRIPT
  std::string opencode_install_script_sha256;                              // KORVANE_OPENCODE_INSTALL_SCRIPT_SHA256
  std::string opencode_documentation = "https://opencode.ai/docs/";         // KORVANE_OPENCODE_DOCUMENTATION
  std::string opencode_npm_page = "https://www.npmjs.com/package/opencode-ai";  // KORVANE_OPENCODE_NPM_PAGE

  std::string git_home_page = "https://git-scm.com/";                              // KORVANE_GIT_HOME_PAGE
  std::string git_download_page = "https://git-scm.com/downloads";                 // KORVANE_GIT_DOWNLOAD_PAGE
  std::string git_macos_download_page = "https://git-scm.com/download/mac";        // KORVANE_GIT_MACOS_DOWNLOAD_PAGE
  std::string git_windows_download_page = "https://git-scm.com/download/win";      // KORVANE_GIT_WINDOWS_DOWNLOAD_PAGE
};

// The defaults with the variables above applied; read on every call, so a
// changed variable counts from the next command on.
VendorSettings vendor_settings();

}  // namespace korvane::config
