/*
 * Runs one install action and reports it as a CommandResult. A package-manager command goes
 * straight to the runner; a remote script is fetched, checked, written to a temporary file and
 * only then handed to the same runner. The fetch and check steps signal trouble by throwing
 * StepFailure, which run_remote_script turns into exit code 1, so the caller handles it like a
 * command that failed.
 */
#include "core/setup/installer.hpp"

#include <memory>
#include <optional>

#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/http.hpp"
#include "core/support/sha256.hpp"
#include "core/support/text.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A step of the remote procedure failed; its text is the failure reason.
struct StepFailure {
  // Starts with "fetch failed" or "check failed" and becomes the error output of the result.
  std::string reason;
};

// Request timeout, too many requests and server errors may pass with time. Another status, such as
// 404, ends the fetch at once.
bool transient_status(int status) { return status == 408 || status == 429 || status >= 500; }

// Shell quoting: the text in single quotes, each quote closed, escaped and
// reopened, so no character of a path can change the command line.
std::string shell_quoted(std::string_view value) {
  // For example it's becomes 'it'\''s', which the shell reads back as it's.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Step 1: the script's bytes. Transport failures and transient statuses are
// tried again when the script allows retries.
Task<std::string> fetch(const RemoteScript& script, Logger& logger) {
  if (!text::starts_with(text::lower_ascii(script.url), "https://")) {
    throw StepFailure{"fetch failed: the installer script address " + script.url + " is not an https address"};
  }
  http::Client client(http::ClientOptions{"", http::Limits{script.connect_limit, 300s}});
  // `retries` counts the further attempts: 3 gives attempts 0 to 3, four requests at most, and 0
  // gives a single one.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= script.retries;
    http::Request request;
    request.url = script.url;
    request.follow_redirects = true;
    request.https_only = true;
    std::optional<std::string> problem;
    try {
      const http::Response response = co_await client.send(request);
      if (response.ok()) co_return response.body;
      problem = "the server answered HTTP " + std::to_string(response.status) +
                (response.reason.empty() ? "" : " " + response.reason);
      if (!transient_status(response.status)) {
        // None of the handlers below takes a StepFailure, so this leaves the loop without another
        // attempt.
        throw StepFailure{"fetch failed: " + *problem + " for " + script.url};
      }
    } catch (const ConnectionError& error) {
      problem = error.what();
    } catch (const TimeoutError& error) {
      problem = error.what();
    } catch (const InvalidArgument&) {
      // The address, or a redirect, left https.
      throw StepFailure{"fetch failed: " + script.url + " did not lead to an https address"};
    }
    // Each path that gets here has set `problem`: a transient status, a lost connection or a
    // timeout.
    if (last) throw StepFailure{"fetch failed: " + *problem + " (" + script.url + ")"};
    logger.info("installer script fetch failed, trying again: " + *problem);
    co_await async::sleep_for(1s);
  }
}

// Step 2: complete (the transport checked the length it was told), not
// empty, and the pinned digest when there is one.
void check(const RemoteScript& script, std::string_view body, Logger& logger) {
  if (body.empty()) throw StepFailure{"check failed: the installer script from " + script.url + " is empty"};
  const std::string digest = sha256_hex(body);
  logger.info("installer script " + script.url + " sha256=" + digest + " (" + std::to_string(body.size()) + " bytes)");
  // Trimmed and put in lower case, so blanks around the pin or capitals in it do not count as a
  // difference. A pin that is empty after trimming skips the comparison.
  const std::string pinned = text::lower_ascii(text::trim(script.expected_sha256));
  if (!pinned.empty() && pinned != digest) {
    throw StepFailure{"check failed: the installer script from " + script.url + " has SHA-256 " + digest +
                      ", not the pinned " + pinned};
  }
}

std::vector<std::string> script_command(const RemoteScript& script, const fs::path& file, std::string_view system) {
  if (system == "Windows") {
    // Each argument stays an item of its own here, so none is shell-quoted.
    std::vector<std::string> command = {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass",
                                        "-File", file.string()};
    command.insert(command.end(), script.arguments.begin(), script.arguments.end());
    return command;
  }
  // Any interpreter other than "sh" is run as bash. The whole call becomes one string for `-c`,
  // which is why the path and every argument are quoted.
  std::string line = (script.interpreter == "sh" ? "sh " : "bash ") + shell_quoted(file.string());
  for (const auto& argument : script.arguments) line += " " + shell_quoted(argument);
  return {"/bin/bash", "-lc", line};
}

Task<CommandResult> run_remote_script(SetupCommandRunner& runner, const RemoteScript& script, std::string system,
                                      double time_limit_seconds) {
  Logger& logger = runner.logger();
  logger.info("fetching installer script " + script.url);
  // The folder belongs to this coroutine and lasts until the awaited run below has ended, so the
  // script is still there while the shell reads it.
  files::TemporaryDirectory folder("korvane-installer-");
  // PowerShell's -File wants a name ending in .ps1.
  const fs::path file = folder.path() / (system == "Windows" ? "install.ps1" : "install.sh");
  try {
    const std::string body = co_await fetch(script, logger);
    check(script, body, logger);
    files::write_text(file, body);
  } catch (const StepFailure& failure) {
    logger.error("installer script not run: " + failure.reason);
    co_return CommandResult{1, "", failure.reason};
  }
  co_return co_await runner.run(script_command(script, file, system), {}, time_limit_seconds);
}

}  // namespace

// The time limit covers the command or the script's run, not the fetch before it, which has limits
// of its own. `runner` and `action` are references, so both must outlive the task.
Task<CommandResult> run_install_action(SetupCommandRunner& runner, const InstallAction& action, std::string system,
                                       double time_limit_seconds) {
  if (action.remote) co_return co_await run_remote_script(runner, *action.remote, system, time_limit_seconds);
  co_return co_await runner.run(action.command, {}, time_limit_seconds);
}

}  // namespace korvane::setup
