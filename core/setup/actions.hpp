#pragma once
// The install actions: for each outside component setup can install, the
// one command that suits this operating system and the package managers it
// already has, or nothing. The setup manager asks the user's approval for an
// action by its `component`, then runs it with `run_install_action`
// (installer.hpp).
//
// `system` is "Darwin" (macOS), "Windows" or "Linux"; `which` is the PATH
// lookup (the setup manager passes its probe's).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/system.hpp"
#include "core/support/tools.hpp"

namespace korvane::setup {

// An installer script fetched from its vendor and run as a file; see
// installer.hpp for how it is fetched and checked.
struct RemoteScript {
  std::string url;                     // https only
  std::string interpreter;             // "bash", "sh" or "powershell"
  std::vector<std::string> arguments;  // passed to the script after its path
  std::string expected_sha256;         // the pinned digest; empty: not pinned
  std::chrono::seconds connect_limit{30};
  int retries = 0;  // further attempts after a failed transfer
};

struct InstallAction {
  // Matched against the user's approvals: "LM Studio llmster", "LM Studio
  // Desktop", "Ollama", "llama.cpp", "vLLM", "OpenCode" or "Git".
  std::string component;
  // The program and its arguments; for a remote script, the interpreter,
  // the address and the script's arguments, as a description.
  std::vector<std::string> command;
  // Shown to the user and in notices. A remote script's names its address
  // and its component, so the consent and the progress card both say what
  // will run.
  std::string display_command;
  std::string source;  // the vendor page named when the install fails
  std::string explanation;
  std::optional<RemoteScript> remote;

  bool remote_script() const { return remote.has_value(); }
};

// The items joined by single blanks, each item holding white space wrapped
// in double quotes (quotes inside are not escaped): for display only.
std::string format_command(const std::vector<std::string>& items);

using diagnostics::Which;

// LM Studio's headless runtime and its lms CLI, from LM Studio's installer
// script (macOS, Linux: bash; Windows: PowerShell).
std::optional<InstallAction> llmster_install_action(std::string_view system = tools::current_system());
inline std::optional<InstallAction> lms_install_action(std::string_view system = tools::current_system()) {
  return llmster_install_action(system);
}
// Ollama's installer script on macOS (sh) and Windows (PowerShell); none on
// Linux.
std::optional<InstallAction> ollama_install_action(std::string_view system = tools::current_system());
// Homebrew on macOS; winget, else Chocolatey, on Windows; none on Linux.
std::optional<InstallAction> llamacpp_install_action(std::string_view system = tools::current_system(),
                                                     const Which& which = diagnostics::path_lookup);
// pip of python3, else python, on every system.
std::optional<InstallAction> vllm_install_action(std::string_view system = tools::current_system(),
                                                 const Which& which = diagnostics::path_lookup);
// macOS: Homebrew (also found in its two usual folders when `which` is the
// real PATH lookup), else npm, else the installer script when curl is
// there; Linux: npm, else the installer script; Windows: winget, choco,
// scoop, npm.
std::optional<InstallAction> opencode_install_action(std::string_view system = tools::current_system(),
                                                     const Which& which = diagnostics::path_lookup);
// Homebrew on macOS; winget, choco, scoop on Windows; none on Linux.
std::optional<InstallAction> git_install_action(std::string_view system = tools::current_system(),
                                                const Which& which = diagnostics::path_lookup);
// Homebrew Cask on macOS only.
std::optional<InstallAction> lmstudio_desktop_install_action(std::string_view system = tools::current_system(),
                                                             const Which& which = diagnostics::path_lookup);

}  // namespace korvane::setup
