/*
 * Decides whether tasks can be confined on this machine and turns a process's options into ones
 * that run inside the sandbox. TaskSandbox::open first awaits require_confinement, which asks
 * readiness and throws if the answer is no, so open builds a confined TaskSandbox only after a
 * successful check. The constructor then creates the private folders and records the host, and
 * confine combines that host with the task's place into a fresh view for each process. The folders
 * are removed with the object, so processes started through it must not outlive it.
 */
#include "core/sandbox/sandbox.hpp"

#include <cstdlib>
#include <system_error>

#include "core/sandbox/bubblewrap.hpp"
#include "core/sandbox/seatbelt.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr double kProbeSeconds = 20.0;
constexpr const char* kUnconfinedRemedy =
    "or, to run agents unconfined knowingly, set unconfined = true under [worker] in the machine-wide korvane.toml.";

// Cuts a program's output down to a phrase that fits inside a sentence: "bwrap: No permissions."
// becomes "No permissions". Empty output gives an empty string, for which probe_problem puts the
// exit code instead.
std::string first_line(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::string line = trimmed.substr(0, trimmed.find('\n'));
  if (line.starts_with("bwrap: ")) line.erase(0, 7);
  while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.pop_back();
  return line;
}

#if !defined(__APPLE__)
bool bubblewrap_is_set_user_id(const std::string& bwrap) {
  std::error_code error;
  // status follows links, so a linked bwrap is judged by the file it leads to. If the status
  // cannot be read, the answer is false.
  const fs::perms perms = fs::status(bwrap, error).permissions();
  return !error && (perms & fs::perms::set_uid) != fs::perms::none;
}

// Runs the sandbox's program with the features a task needs: a process
// namespace, its own /proc, /dev and /tmp.
Task<std::string> probe_problem(const std::string& bwrap) {
  std::string truth = process::find_on_path("true", std::getenv("PATH"));
  if (truth.empty()) truth = "/bin/true";
  // Named, not braced in the call: g++ 12 mishandles a braced list of
  // literals in a coroutine's co_await expression.
  std::vector<std::string> command = {bwrap,     "--die-with-parent", "--unshare-pid", "--new-session", "--ro-bind",
                                      "/",       "/",                 "--dev",         "/dev",          "--proc",
                                      "/proc",   "--tmpfs",           "/tmp",          "--",            truth};
  const tools::CommandResult probe = co_await tools::run_command(std::move(command), kProbeSeconds);
  if (probe.returncode == 0) co_return std::string();
  // Errors normally arrive on stderr; stdout is used only when stderr is empty.
  const std::string why = first_line(probe.stderr_text.empty() ? probe.stdout_text : probe.stderr_text);
  co_return "bubblewrap is installed but could not set up a sandbox here (" +
      (why.empty() ? std::string("exit ") + std::to_string(probe.returncode) : why) + ").";
}
#endif

}  // namespace

std::string unavailable_text(const Readiness& readiness) {
  return "Agents cannot be confined to their worktrees: " + readiness.problem + " " + readiness.remedy;
}

Task<Readiness> readiness() {
  Readiness out;
#if defined(__APPLE__)
  out.program = "/usr/bin/sandbox-exec";
  std::error_code error;
  out.ready = fs::exists(out.program, error);
  out.mechanism = "sandbox-exec";
  if (!out.ready) {
    out.problem = "macOS's sandbox-exec was not found at /usr/bin/sandbox-exec.";
    out.remedy = std::string("Restore it from a macOS update, ") + kUnconfinedRemedy;
  }
  co_return out;
#else
  static std::optional<Readiness> known;
  if (known) co_return *known;
  out.program = tools::resolve_executable("bwrap");
  // A result that is not an absolute path is taken to mean that no bwrap was found.
  if (!fs::path(out.program).is_absolute()) {
    out.problem = "bubblewrap (bwrap) is not installed.";
    out.remedy = std::string("Install it with your package manager (on Debian or Ubuntu: sudo apt install "
                             "bubblewrap), ") +
                 kUnconfinedRemedy;
    co_return out;
  }
  out.problem = co_await probe_problem(out.program);
  if (!out.problem.empty()) {
    out.remedy = std::string("Allow unprivileged user namespaces for bwrap (the kernel setting "
                             "kernel.unprivileged_userns_clone, or an AppArmor profile for bwrap on Ubuntu), ") +
                 kUnconfinedRemedy;
    co_return out;
  }
  std::vector<std::string> asked = {out.program, "--version"};
  const tools::CommandResult version = co_await tools::run_command(std::move(asked), kProbeSeconds);
  out.mechanism = text::trim(version.stdout_text);
  // The version is only a label. The probe has already shown that the sandbox works, so a silent
  // answer does not make it unready.
  if (out.mechanism.empty()) out.mechanism = "bubblewrap";
  out.ready = true;
  known = out;
  co_return out;
#endif
}

Task<std::string> require_confinement(bool unconfined) {
  if (unconfined) co_return std::string();
  const Readiness ready = co_await readiness();
  if (!ready.ready) throw CoreError(unavailable_text(ready));
  co_return ready.program;
}

Task<std::unique_ptr<TaskSandbox>> TaskSandbox::open(TaskPlace place, bool unconfined, fs::path agent_executable) {
  std::string program = co_await require_confinement(unconfined);
  // The constructor is private, so std::make_unique could not call it.
  co_return std::unique_ptr<TaskSandbox>(
      new TaskSandbox(std::move(place), !unconfined, std::move(program), std::move(agent_executable)));
}

TaskSandbox::TaskSandbox(TaskPlace place, bool confined, std::string program, fs::path agent_executable)
    : place_(std::move(place)), confined_(confined), program_(std::move(program)) {
#if !defined(__APPLE__)
  // Unconfined, program_ is empty and there is no file to look at.
  set_user_id_ = confined_ && bubblewrap_is_set_user_id(program_);
#endif
  host_ = this_host(folder_.path(), agent_executable);
  // Views mount these folders by their host paths, so they must exist before the first process
  // starts.
  for (const fs::path& folder : {private_home(host_), private_temporary(host_), private_objects(host_)}) {
    fs::create_directories(folder);
  }
}

View TaskSandbox::view(Role role) const { return task_view(place_, role, host_); }

process::Options TaskSandbox::confine(process::Options options, Role role) const {
  if (!confined_) return options;
  View shown = view(role);
  if (!options.working_directory.empty()) shown.working_directory = options.working_directory;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The view's variables go in first and the caller's changes after them, so that the changes
  // apply on top. An entry without a value is carried along as it is.
  for (auto& [name, value] : shown.environment) environment.emplace_back(std::move(name), std::move(value));
  for (auto& change : options.environment) environment.push_back(std::move(change));
  // The variables travel in options.environment from here on, so the view handed to the command
  // builders carries none.
  shown.environment.clear();
#if defined(__APPLE__)
  options.argv = seatbelt_command(shown, options.argv);
#else
  options.argv = bubblewrap_command(program_, shown, options.argv, set_user_id_);
  options.scope_abstract_sockets = !set_user_id_;
#endif
  options.environment = std::move(environment);
  // Without this the process would also inherit the core's variables that the view leaves out.
  options.clear_environment = true;
  return options;
}

fs::path TaskSandbox::home_folder() const { return private_home(host_); }

fs::path TaskSandbox::objects_folder() const { return private_objects(host_); }

void TaskSandbox::clear_objects() const {
  const fs::path folder = objects_folder();
  std::error_code error;
  // This removes the folder itself as well, so it is made again at once: the git role's view
  // mounts it without checking that it is there.
  fs::remove_all(folder, error);
  fs::create_directories(folder);
}

}  // namespace korvane::sandbox
