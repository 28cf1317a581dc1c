/*
 * Finds command-line programs on disk and runs them. resolve_executable tries a name as a path or
 * on the PATH, then walks the install locations that tool_candidates lists for that tool and
 * system, and gives the name back unchanged when nothing fits. normalize_subprocess_command
 * applies this to the first argument of a command. run_command launches the result, collects its
 * output within a time limit, and stops the child if the wait fails or runs out.
 */
#include "core/support/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"

namespace korvane::tools {
namespace {

// stat follows links, so a link to a regular file counts. The type test matters because a folder
// can carry the execute bit too and would pass access().
bool usable_file(const std::string& path, bool need_execute) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !need_execute || ::access(path.c_str(), X_OK) == 0;
}

// The folders the Windows lists are built from.
struct WindowsFolders {
  std::string profile, local, roaming, program_files, program_files_x86;
};

WindowsFolders windows_folders(const Environment& environment) {
  WindowsFolders out;
  // The profile comes first because the next two fall back on it: with USERPROFILE at D:\me and no
  // LOCALAPPDATA, `local` is D:\me\AppData\Local.
  out.profile = variable(environment, "USERPROFILE").value_or(home_folder(environment));
  out.local = variable(environment, "LOCALAPPDATA").value_or(out.profile + "\\AppData\\Local");
  out.roaming = variable(environment, "APPDATA").value_or(out.profile + "\\AppData\\Roaming");
  out.program_files = variable(environment, "ProgramFiles").value_or("C:\\Program Files");
  out.program_files_x86 = variable(environment, "ProgramFiles(x86)").value_or("C:\\Program Files (x86)");
  return out;
}

// The per-user folder pip installs command-line tools under on Windows.
constexpr std::string_view PYTHON_RUNTIME = "Python\\Python312";

// `key` is a lower-case stem from executable_stem. The order of a list is its preference, since
// resolve_executable takes the first usable entry; an unknown key gives an empty list.
std::vector<std::string> windows_candidates(const std::string& key, const Environment& environment) {
  const WindowsFolders w = windows_folders(environment);
  const std::string runtime(PYTHON_RUNTIME);
  if (key == "lms") {
    // The last entry is a different program file from the others and is reached only when no
    // lms.exe was found.
    return {w.profile + "\\.cache\\lm-studio\\bin\\lms.exe", w.profile + "\\.lmstudio\\bin\\lms.exe",
            w.local + "\\Programs\\LM Studio\\resources\\app\\.webpack\\lms.exe",
            w.local + "\\Programs\\LM Studio\\LM Studio.exe"};
  }
  if (key == "opencode" || key == "opencode2") {
    // Both keys look for files named opencode. The paths spelled out under the profile repeat the
    // `roaming` and `local` ones by default and differ only when APPDATA or LOCALAPPDATA points
    // elsewhere.
    return {w.roaming + "\\npm\\opencode.cmd",
            w.roaming + "\\npm\\opencode.ps1",
            w.roaming + "\\npm\\opencode",
            w.profile + "\\AppData\\Roaming\\npm\\opencode.cmd",
            w.local + "\\Programs\\OpenCode\\bin\\opencode.exe",
            w.local + "\\Microsoft\\WinGet\\Links\\opencode.exe",
            w.profile + "\\AppData\\Local\\Microsoft\\WinGet\\Links\\opencode.exe",
            w.profile + "\\.opencode\\bin\\opencode.exe",
            w.profile + "\\.opencode\\bin\\opencode.cmd",
            w.profile + "\\scoop\\shims\\opencode.exe",
            w.profile + "\\scoop\\shims\\opencode.cmd",
            "C:\\ProgramData\\chocolatey\\bin\\opencode.exe",
            w.profile + "\\.local\\bin\\opencode.exe"};
  }
  if (key == "ollama") {
    return {w.local + "\\Programs\\Ollama\\ollama.exe",
            w.profile + "\\AppData\\Local\\Programs\\Ollama\\ollama.exe",
            w.program_files + "\\Ollama\\ollama.exe",
            w.program_files_x86 + "\\Ollama\\ollama.exe",
            w.local + "\\Microsoft\\WinGet\\Links\\ollama.exe",
            w.profile + "\\scoop\\shims\\ollama.exe",
            "C:\\ProgramData\\chocolatey\\bin\\ollama.exe",
            w.profile + "\\.ollama\\bin\\ollama.exe",
            w.profile + "\\.local\\bin\\ollama.exe"};
  }
  if (key == "llama-server" || key == "llamacpp") {
    // Either key leads to the same file, llama-server.exe; no file called llamacpp is looked for.
    return {w.local + "\\Programs\\llama.cpp\\llama-server.exe", w.program_files + "\\llama.cpp\\llama-server.exe",
            w.local + "\\Microsoft\\WinGet\\Links\\llama-server.exe", w.profile + "\\scoop\\shims\\llama-server.exe",
            "C:\\ProgramData\\chocolatey\\bin\\llama-server.exe", w.profile + "\\.local\\bin\\llama-server.exe"};
  }
  if (key == "vllm" || key == "hf" || key == "huggingface-cli") {
    // The file carries the key's own name here, so one list serves all three tools: "hf" looks for
    // hf.exe.
    const std::string name = key + ".exe";
    return {w.local + "\\Programs\\" + runtime + "\\Scripts\\" + name,
            w.profile + "\\AppData\\Roaming\\" + runtime + "\\Scripts\\" + name,
            w.profile + "\\.local\\bin\\" + name};
  }
  if (key == "git") {
    return {w.program_files + "\\Git\\cmd\\git.exe",
            w.program_files + "\\Git\\bin\\git.exe",
            w.program_files_x86 + "\\Git\\cmd\\git.exe",
            w.program_files_x86 + "\\Git\\bin\\git.exe",
            w.local + "\\Programs\\Git\\cmd\\git.exe",
            w.profile + "\\AppData\\Local\\Programs\\Git\\cmd\\git.exe",
            w.local + "\\Microsoft\\WinGet\\Links\\git.exe",
            w.profile + "\\scoop\\shims\\git.exe",
            w.profile + "\\scoop\\apps\\git\\current\\bin\\git.exe",
            "C:\\ProgramData\\chocolatey\\bin\\git.exe"};
  }
  return {};
}

// The other systems' lists; "~" is expanded by the caller.
std::vector<std::string> posix_candidates(const std::string& key, std::string_view system) {
  if (key == "lms") {
    return {"~/.cache/lm-studio/bin/lms", "~/.lmstudio/bin/lms", "/opt/homebrew/bin/lms", "/usr/local/bin/lms",
            "/Applications/LM Studio.app/Contents/Resources/app/.webpack/lms",
            "~/Applications/LM Studio.app/Contents/Resources/app/.webpack/lms"};
  }
  if (key == "opencode" || key == "opencode2") {
    return {"~/.opencode/bin/opencode", "~/.local/bin/opencode", "~/bin/opencode", "~/.cargo/bin/opencode",
            "~/.bun/bin/opencode", "~/.npm-global/bin/opencode", "/opt/homebrew/bin/opencode",
            "/usr/local/bin/opencode", "/usr/bin/opencode"};
  }
  if (key == "ollama") {
    std::vector<std::string> list = {"~/.ollama/bin/ollama",
                                     "~/.local/bin/ollama",
                                     "~/bin/ollama",
                                     "/opt/homebrew/bin/ollama",
                                     "/usr/local/bin/ollama",
                                     "/usr/bin/ollama",
                                     "/opt/local/bin/ollama",
                                     "/Applications/Ollama.app/Contents/Resources/ollama",
                                     "~/Applications/Ollama.app/Contents/Resources/ollama",
                                     "/Applications/Ollama.app/Contents/MacOS/Ollama",
                                     "~/Applications/Ollama.app/Contents/MacOS/Ollama"};
    // The one place where the system changes a list. The extra folders go at the end, so the
    // common locations still win.
    if (system == "Linux") list.insert(list.end(), {"/bin/ollama", "/opt/ollama/bin/ollama", "/var/lib/ollama/bin/ollama"});
    return list;
  }
  std::string name = key;
  // Only the file name is mapped; after this both keys share the list below.
  if (key == "llamacpp") name = "llama-server";
  if (name == "llama-server" || name == "vllm" || name == "hf" || name == "huggingface-cli") {
    return {"~/.local/bin/" + name, "~/bin/" + name, "/opt/homebrew/bin/" + name, "/usr/local/bin/" + name,
            "/usr/bin/" + name};
  }
  if (key == "git") return {"/usr/bin/git", "/usr/local/bin/git", "/opt/homebrew/bin/git"};
  if (key == "bwrap") return {"/usr/bin/bwrap", "/usr/local/bin/bwrap"};
  return {};
}

}  // namespace

// Both kinds of slash separate folders on every system, so a Windows path can be read anywhere:
// C:\Tools\Git.EXE gives "git". Only ".exe" is dropped; "opencode.cmd" keeps its ending and so
// matches no list of candidates.
std::string executable_stem(std::string_view value) {
  std::string path(value);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  std::string name = text::lower_ascii(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string> variable(const Environment& environment, const std::string& name) {
  // A map with entries replaces the process's environment entirely: a name it lacks is unset, even
  // if the process has it. Only an empty map means the process's own.
  if (!environment.empty()) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  }
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

std::string home_folder(const Environment& environment) {
  // An empty HOME counts as unset; otherwise "~/bin" would turn into "/bin".
  if (auto value = variable(environment, "HOME"); value && !value->empty()) return *value;
  return files::home_directory();
}

// Fixed when the program is built. tool_candidates and the callers below compare these exact
// words, so a change here must be made there too.
std::string current_system() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

// The system is a parameter, so the list of another system than the running one can be asked for.
// Nothing here checks that the files exist.
std::vector<std::string> tool_candidates(std::string_view executable, std::string_view system,
                                         const Environment& environment) {
  const std::string key = executable_stem(executable);
  if (system == "Windows") return windows_candidates(key, environment);
  std::vector<std::string> list = posix_candidates(key, system);
  for (std::string& path : list) {
    // substr(1) drops the tilde and keeps the slash: "~/bin/ollama" under /home/me becomes
    // "/home/me/bin/ollama".
    if (path.starts_with("~/")) path = home_folder(environment) + path.substr(1);
  }
  return list;
}

bool names_a_path(std::string_view executable) {
  return executable.find('/') != std::string_view::npos || executable.find('\\') != std::string_view::npos;
}

// Never reports a failure: a caller that must know whether the program exists has to test the
// result, as resolve_huggingface_cli does. The execute bit is asked for everywhere but on Windows.
std::string resolve_executable(const std::string& executable) {
  if (executable.empty()) return executable;
  const bool windows = current_system() == "Windows";
  const std::string expanded = files::expand_user(executable).string();
  if (names_a_path(expanded)) {
    // A path that is not usable does not end the search. Its stem is still looked up below, so a
    // stale /old/bin/git can resolve to /usr/bin/git.
    if (usable_file(expanded, !windows)) return expanded;
  } else {
    // A bare name is only ever looked up on the PATH: a file of that name in
    // the working folder is whatever the folder the user started from holds.
    const std::string hit = process::find_on_path(expanded, std::getenv("PATH"));
    if (!hit.empty()) return hit;
  }
  for (const std::string& path : tool_candidates(executable, current_system())) {
    if (usable_file(path, !windows)) return path;
  }
  return executable;
}

// Prefers a CLI in the same folder as the vLLM program, which is likely to belong to the same
// Python installation, over one found elsewhere. In both rounds "hf" goes before
// "huggingface-cli".
std::string resolve_huggingface_cli(const std::string& vllm_executable) {
  namespace fs = std::filesystem;
  // Given this, is_regular_file answers false for a path it cannot examine instead of throwing,
  // and the search goes on.
  std::error_code error;
  const fs::path vllm = resolve_executable(vllm_executable);
  // A name that was not found comes back bare, and has no folder of its own.
  if (names_a_path(vllm.string()) && fs::is_regular_file(vllm, error)) {
    for (const char* name : {"hf", "huggingface-cli"}) {
      const fs::path beside = vllm.parent_path() / name;
      if (fs::is_regular_file(beside, error)) return beside.string();
    }
  }
  for (const char* name : {"hf", "huggingface-cli"}) {
    const fs::path found = resolve_executable(name);
    // resolve_executable returns the bare name when it finds nothing. Without the absolute test, a
    // file called "hf" in the working folder would be taken for the tool.
    if (found.is_absolute() && fs::is_regular_file(found, error)) return found.string();
  }
  throw CoreError(
      "Hugging Face CLI (`hf`) is required for llama.cpp and vLLM model downloads. Install the `huggingface_hub` "
      "package, then retry.");
}

std::vector<std::string> normalize_subprocess_command(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::vector<std::string> out = args;
  // Only the program is resolved; the other arguments pass as they are.
  out.front() = resolve_executable(args.front());
  if (current_system() == "Windows") {
    const std::string lower = text::lower_ascii(out.front());
    if (lower.ends_with(".cmd") || lower.ends_with(".bat")) {
      // Batch files are scripts that need their interpreter, so {"x.cmd", "a"} becomes {"cmd.exe",
      // "/c", "x.cmd", "a"}.
      out.insert(out.begin(), {"cmd.exe", "/c"});
    }
  }
  return out;
}

// Takes the arguments by value so that they live in the coroutine's frame, even if the caller's
// own are gone when it resumes. An empty command starts nothing and returns a default result.
Task<CommandResult> run_command(std::vector<std::string> args, double timeout_seconds) {
  if (args.empty()) co_return CommandResult{};
  process::Options options;
  options.argv = normalize_subprocess_command(args);
  auto child = co_await process::Process::launch(std::move(options));

  // Stays empty unless the child finished in time, which is how the clean-up and the final return
  // recognise a timeout. It lives outside the lambdas because both use it by reference.
  std::optional<process::Completed> completed;
  co_await async::with_cleanup(
      [&]() -> Task<void> {
        const auto limit =
            std::chrono::duration_cast<async::Clock::duration>(std::chrono::duration<double>(timeout_seconds));
        completed = co_await async::with_timeout(process::communicate(child), limit);
      },
      [&](const std::exception_ptr& failure) -> Task<void> {
        if (failure) {
          // Cancelled (or failed) while waiting: terminate, then kill after 5 s.
          co_await child.stop(std::chrono::seconds(5));
        } else if (!completed) {
          // A timeout gives no grace period. SIGKILL cannot be caught or ignored, and it must
          // precede the wait, which could otherwise last as long as the child does.
          child.signal(SIGKILL);
          co_await child.wait();
          child.reap();
        }
      });
  // Output gathered before the timeout is not passed on; the status of -1 and this text stand in
  // for it.
  if (!completed) co_return CommandResult{-1, "", "command timed out"};
  // A child may write any bytes, so both streams are made valid UTF-8 here. A failing exit status
  // is returned like any other and throws nothing.
  co_return CommandResult{completed->status, text::repair_utf8(completed->out), text::repair_utf8(completed->err)};
}

}  // namespace korvane::tools
