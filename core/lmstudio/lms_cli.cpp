#include "core/lmstudio/lms_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "core/config/executable.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"

namespace korvane::lmstudio {
namespace {

bool usable_file(const std::string& path, bool need_execute) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !need_execute || ::access(path.c_str(), X_OK) == 0;
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
#ifdef __linux__
constexpr bool kLinux = true;
#else
constexpr bool kLinux = false;
#endif

// The usual install locations of each tool on non-Windows systems; "~" is
// the home folder.
std::vector<std::string> candidates(const std::string& key) {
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
    if (kLinux) {
      for (const char* extra : {"/bin/ollama", "/opt/ollama/bin/ollama", "/var/lib/ollama/bin/ollama"}) {
        list.emplace_back(extra);
      }
    }
    return list;
  }
  if (key == "llama-server" || key == "llamacpp") {
    return {"~/.local/bin/llama-server", "~/bin/llama-server", "/opt/homebrew/bin/llama-server",
            "/usr/local/bin/llama-server", "/usr/bin/llama-server"};
  }
  if (key == "vllm") {
    return {"~/.local/bin/vllm", "~/bin/vllm", "/opt/homebrew/bin/vllm", "/usr/local/bin/vllm", "/usr/bin/vllm"};
  }
  if (key == "hf" || key == "huggingface-cli") {
    return {"~/.local/bin/" + key, "~/bin/" + key, "/opt/homebrew/bin/" + key, "/usr/local/bin/" + key,
            "/usr/bin/" + key};
  }
  if (key == "git") return {"/usr/bin/git", "/usr/local/bin/git", "/opt/homebrew/bin/git"};
  return {};
}

}  // namespace

std::string resolve_executable(const std::string& executable) {
  if (executable.empty()) return executable;
  const std::string expanded = files::expand_user(executable).string();
  if (usable_file(expanded, !kWindows)) {
    if (expanded.find('/') != std::string::npos) return expanded;
    // A bare name that is a program in the working folder: make it absolute
    // so that launching it does not fall back to a PATH search.
    std::error_code ignored;
    return std::filesystem::absolute(expanded, ignored).string();
  }
  if (expanded.find('/') == std::string::npos) {
    const std::string hit = process::find_on_path(expanded, std::getenv("PATH"));
    if (!hit.empty()) return hit;
  }
  const std::string key = config::executable_stem(executable);
  for (const std::string& candidate : candidates(key)) {
    const std::string path = files::expand_user(candidate).string();
    if (usable_file(path, !kWindows)) return path;
  }
  return executable;
}

std::vector<std::string> normalize_subprocess_command(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::vector<std::string> out = args;
  out.front() = resolve_executable(args.front());
  if (kWindows) {
    const std::string lower = text::lower_ascii(out.front());
    if (lower.ends_with(".cmd") || lower.ends_with(".bat")) {
      out.insert(out.begin(), {"cmd.exe", "/c"});
    }
  }
  return out;
}

Task<CommandResult> run_command(std::vector<std::string> args, double timeout_seconds) {
  if (args.empty()) co_return CommandResult{};
  process::Options options;
  options.argv = normalize_subprocess_command(args);
  auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));

  std::exception_ptr failure;
  std::optional<process::Completed> completed;
  try {
    const auto limit = std::chrono::duration_cast<async::Clock::duration>(std::chrono::duration<double>(timeout_seconds));
    completed = co_await async::with_timeout(process::communicate(child), limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancelled (or failed) while waiting: terminate, then kill after 5 s.
    co_await async::begin_cleanup();
    co_await child.stop(std::chrono::seconds(5));
    std::rethrow_exception(failure);
  }
  if (!completed) {
    child.signal(SIGKILL);
    co_await child.wait();
    child.reap();
    co_return CommandResult{-1, "", "command timed out"};
  }
  co_return CommandResult{completed->status, text::repair_utf8(completed->out), text::repair_utf8(completed->err)};
}

}  // namespace korvane::lmstudio
