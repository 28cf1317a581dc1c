/*
 * Builds descriptions of how to install each tool on a given system; nothing here runs a command
 * or downloads a script. Each public builder takes a system name, and most also take a lookup that
 * tells which programs exist. It picks the first route that fits and returns none when no route
 * does. Two private helpers shape the result: one for a package manager's command, one for a
 * downloaded script that an interpreter runs. Both fill the readable text, the argument list and
 * the source together, so what is shown and what is stored come from the same values.
 */
#include "core/setup/actions.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/config/vendors.hpp"

namespace korvane::setup {
namespace {

// System names are compared exactly and with case: macOS is "Darwin", so "macOS" or "windows"
// would match no branch and get no action.
bool is_windows(std::string_view system) { return system == "Windows"; }
bool is_macos(std::string_view system) { return system == "Darwin"; }

InstallAction package_action(std::string component, std::vector<std::string> command, std::string explanation,
                             std::string source) {
  InstallAction action;
  action.component = std::move(component);
  // The text must be made before the next line moves `command` away; swapped, it would come out
  // empty.
  action.display_command = format_command(command);
  action.command = std::move(command);
  action.explanation = std::move(explanation);
  action.source = std::move(source);
  return action;
}

// Unlike a package action, this one also fills `remote`, which carries the script's checksum along
// with its address and interpreter.
InstallAction script_action(std::string component, RemoteScript script, std::string explanation) {
  InstallAction action;
  action.component = std::move(component);
  action.command = {script.interpreter, script.url};
  action.command.insert(action.command.end(), script.arguments.begin(), script.arguments.end());
  const std::string interpreter = script.interpreter == "powershell" ? "PowerShell" : script.interpreter;
  // Reads the name from `action` because the parameter was moved from above. With arguments the
  // text ends, for example, "run by bash with --no-modify-path"; without them it stops after the
  // interpreter.
  action.display_command = action.component + " installer script " + script.url + ", run by " + interpreter;
  if (!script.arguments.empty()) action.display_command += " with " + format_command(script.arguments);
  action.source = script.url;
  action.explanation = std::move(explanation);
  // Moving `script` comes last, since the address, interpreter and arguments are all read from it
  // above.
  action.remote = std::move(script);
  return action;
}

// `stat` follows symbolic links, so a link to a regular file counts. A missing path or a folder
// gives false.
bool regular_file(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// True only when `which` directly holds the `path_lookup` function. A lambda, even one that calls
// it, or an empty function gives false, so a caller's substitute lookup is never bypassed by
// probing the real disk.
bool is_real_path_lookup(const Which& which) {
  using Lookup = std::optional<std::string> (*)(const std::string&);
  const Lookup* held = which.target<Lookup>();
  return held && *held == &diagnostics::path_lookup;
}

}  // namespace

// Joins the items for reading, with quotes around those that contain whitespace: {"brew",
// "install", "a b"} becomes brew install "a b". Quotes inside an item are not escaped, so the
// result is display text and the argument list remains the command itself.
std::string format_command(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    const bool spaced = std::any_of(item.begin(), item.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
    out += spaced ? "\"" + item + "\"" : item;
  }
  return out;
}

// Needs no lookup, because the interpreter is chosen by system alone: PowerShell on Windows, bash
// on macOS and Linux.
std::optional<InstallAction> llmster_install_action(std::string_view system) {
  const config::VendorSettings vendors = config::vendor_settings();
  const std::string explanation = "Downloads and installs LM Studio's official headless llmster runtime and lms CLI.";
  if (is_windows(system)) {
    return script_action("LM Studio llmster",
                         {vendors.lmstudio_install_script_windows, "powershell", {},
                          vendors.lmstudio_install_script_windows_sha256},
                         explanation);
  }
  if (is_macos(system) || system == "Linux") {
    return script_action("LM Studio llmster",
                         {vendors.lmstudio_install_script, "bash", {}, vendors.lmstudio_install_script_sha256},
                         explanation);
  }
  return std::nullopt;
}

// Offered only on macOS with brew found; the command uses the path the lookup returned, not the
// bare name.
std::optional<InstallAction> lmstudio_desktop_install_action(std::string_view system, const Which& which) {
  if (!is_macos(system)) return std::nullopt;
  const auto brew = which("brew");
  if (!brew) return std::nullopt;
  return package_action("LM Studio Desktop", {*brew, "install", "--cask", "lm-studio"},
                        "Installs LM Studio Desktop via Homebrew Cask.", config::vendor_settings().lmstudio_download_page);
}

std::optional<InstallAction> ollama_install_action(std::string_view system) {
  const config::VendorSettings vendors = config::vendor_settings();
  if (is_macos(system)) {
    InstallAction action = script_action(
        "Ollama", {vendors.ollama_install_script, "sh", {}, vendors.ollama_install_script_sha256},
        "Downloads and installs Ollama using its official macOS installer.");
    // Replaces the script address that `script_action` set as the source with the download page.
    // The script's own address stays in `command`, `remote` and the display text.
    action.source = vendors.ollama_download_page;
    return action;
  }
  if (is_windows(system)) {
    InstallAction action = script_action(
        "Ollama",
        {vendors.ollama_install_script_windows, "powershell", {}, vendors.ollama_install_script_windows_sha256},
        "Downloads and installs Ollama using its official Windows installer.");
    action.source = vendors.ollama_windows_download_page;
    return action;
  }
  return std::nullopt;
}

// Package managers only, with no script to fall back on: macOS without brew, Windows without
// winget or choco, and other systems get none.
std::optional<InstallAction> llamacpp_install_action(std::string_view system, const Which& which) {
  const config::VendorSettings vendors = config::vendor_settings();
  if (is_macos(system)) {
    if (const auto brew = which("brew")) {
      return package_action("llama.cpp", {*brew, "install", "llama.cpp"}, "Installs llama.cpp via Homebrew.",
                            vendors.llamacpp_project_page);
    }
  } else if (is_windows(system)) {
    if (which("winget")) {
      return package_action("llama.cpp",
                            {"winget", "install", "--id", vendors.llamacpp_winget_id, "-e", "--source", "winget"},
                            "Installs llama.cpp via Windows Package Manager (winget).", vendors.llamacpp_project_page);
    }
    if (which("choco")) {
      return package_action("llama.cpp", {"choco", "install", "llama.cpp", "-y"}, "Installs llama.cpp via Chocolatey.",
                            vendors.llamacpp_project_page);
    }
  }
  return std::nullopt;
}

// The one builder here that never returns none: the system is ignored, python3 is preferred to
// python, and the bare name "python" is used when neither is found.
std::optional<InstallAction> vllm_install_action(std::string_view, const Which& which) {
  std::string python = "python";
  if (const auto found = which("python3")) {
    python = *found;
  } else if (const auto plain = which("python")) {
    python = *plain;
  }
  return package_action("vLLM", {python, "-m", "pip", "install", "vllm"}, "Installs vLLM Python package using pip.",
                        config::vendor_settings().vllm_documentation);
}

std::optional<InstallAction> opencode_install_action(std::string_view system, const Which& which) {
  const config::VendorSettings vendors = config::vendor_settings();
  if (is_macos(system)) {
    std::optional<std::string> brew = which("brew");
    // Covers a Homebrew that is installed but not on the process's PATH. The absolute path found
    // becomes the command's first item, so running it does not depend on PATH either.
    if (!brew && is_real_path_lookup(which)) {
      for (const char* folder : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
        if (regular_file(folder)) {
          brew = folder;
          break;
        }
      }
    }
    if (brew) {
      return package_action("OpenCode", {*brew, "install", "anomalyco/tap/opencode"},
                            "Installs stable OpenCode from its official Homebrew tap.", vendors.opencode_documentation);
    }
  }
  // macOS without Homebrew continues here and shares the Linux order: npm first, then the script.
  if (is_macos(system) || system == "Linux") {
    if (which("npm")) {
      return package_action("OpenCode", {"npm", "install", "-g", "opencode-ai"},
                            "Installs stable OpenCode globally with the already-installed npm.",
                            vendors.opencode_npm_page);
    }
    // curl is only a condition for offering the script; the command built below starts with bash
    // and does not name curl.
    if (which("curl")) {
      RemoteScript script{vendors.opencode_install_script, "bash", {"--no-modify-path"},
                          vendors.opencode_install_script_sha256, std::chrono::seconds(15), 3};
      return script_action("OpenCode", std::move(script), "Downloads and executes OpenCode's official installer.");
    }
    return std::nullopt;
  }
  if (is_windows(system)) {
    const std::string& docs = vendors.opencode_documentation;
    // The order decides when several are present: with both winget and npm, winget wins. npm comes
    // last here, though it is tried first on Linux.
    if (which("winget")) {
      return package_action("OpenCode", {"winget", "install", "--id", "SST.opencode", "-e", "--source", "winget"},
                            "Installs stable OpenCode through Windows Package Manager (winget).", docs);
    }
    if (which("choco")) {
      return package_action("OpenCode", {"choco", "install", "opencode", "-y"},
                            "Installs stable OpenCode with Chocolatey.", docs);
    }
    if (which("scoop")) {
      return package_action("OpenCode", {"scoop", "install", "opencode"}, "Installs stable OpenCode with Scoop.", docs);
    }
    if (which("npm")) {
      return package_action("OpenCode", {"npm", "install", "-g", "opencode-ai"},
                            "Installs stable OpenCode globally with npm.", docs);
    }
  }
  return std::nullopt;
}

std::optional<InstallAction> git_install_action(std::string_view system, const Which& which) {
  const config::VendorSettings vendors = config::vendor_settings();
  if (is_macos(system)) {
    // Only the lookup counts here, without the fixed Homebrew folders tried for OpenCode, so the
    // bare name is enough for the command.
    if (which("brew")) {
      return package_action("Git", {"brew", "install", "git"},
                            "Installs Git using the existing Homebrew package manager.",
                            vendors.git_macos_download_page);
    }
    return std::nullopt;
  }
  // Linux ends here with none, as no Linux package manager is tried for Git.
  if (!is_windows(system)) return std::nullopt;
  const std::string& page = vendors.git_windows_download_page;
  if (which("winget")) {
    return package_action("Git", {"winget", "install", "--id", "Git.Git", "-e", "--source", "winget"},
                          "Installs Git for Windows through Windows Package Manager.", page);
  }
  if (which("choco")) {
    return package_action("Git", {"choco", "install", "git", "-y"},
                          "Installs Git using the existing Chocolatey package manager.", page);
  }
  if (which("scoop")) {
    return package_action("Git", {"scoop", "install", "git"}, "Installs Git using Scoop.", page);
  }
  return std::nullopt;
}

}  // namespace korvane::setup
