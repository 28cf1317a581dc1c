/*
 * Runs the agent's one-time set-up before real agents need it, so that starts sharing a home do
 * not each do it. prepare_home does this for the data folder an environment points to;
 * furnish_home copies a home, set up once per command, into a sandbox. Both rest on run_set_up and
 * on process-wide state guarded by named locks, where later starts wait and then find the work
 * done. A failed set-up command is logged and not passed on to the caller.
 */
#include "core/agent/first_start.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/sandbox/sandbox.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/named_locks.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"

namespace korvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh home's set-up takes about a second; on a loaded machine far more.
constexpr auto kSetUpLimit = 180s;

// The value a child with `environment` sees for `name`.
std::optional<std::string> child_value(const Environment& environment, const std::string& name) {
  // Searched from the back, so the last entry for a name wins. An entry without a value gives
  // nullopt at once and does not fall back to the core's own variable.
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

fs::path database_of(const fs::path& data) { return data / "opencode" / "opencode.db"; }

// The homes made ready in this process.
class ReadyHomes {
 public:
  // The mutex covers a single lookup or insertion. That no other start comes between the check and
  // `add` is ensured by the named lock in prepare_home.
  bool contains(const std::string& home) {
    std::lock_guard guard(mutex_);
    return homes_.count(home) > 0;
  }
  void add(const std::string& home) {
    std::lock_guard guard(mutex_);
    homes_.insert(home);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> homes_;
};

ReadyHomes& ready() {
  static ReadyHomes homes;
  return homes;
}

// Shared by two kinds of key: a data folder's path, and "ready:" followed by a command.
async::NamedLocks& set_ups() {
  static async::NamedLocks locks;
  return locks;
}

process::Options set_up_options(std::vector<std::string> command, fs::path folder, Environment environment) {
  process::Options options;
  options.argv = std::move(command);
  for (const char* argument : {"--pure", "db", "path"}) options.argv.emplace_back(argument);
  options.working_directory = std::move(folder);
  options.environment = std::move(environment);
  // With no input attached, the command cannot sit waiting for an answer.
  options.stdin_mode = process::Stream::null;
  return options;
}

// Returns normally only for exit status 0; a timeout or any other status throws, which the callers
// turn into a warning. The error output is repaired first because a process may write bytes that
// are not UTF-8.
Task<void> run_set_up(process::Options options) {
  process::Process child = co_await process::Process::launch(std::move(options));
  const auto done = co_await async::with_timeout(process::communicate(child), kSetUpLimit);
  if (!done) throw TimeoutError("it did not finish in " + std::to_string(kSetUpLimit.count()) + " seconds");
  if (done->status != 0) {
    throw CoreError(process::describe(done->status) + ": " + text::trim(text::repair_utf8(done->err)));
  }
}

// What the agent reads as its installed plugin package, so that it does not
// fetch one at every start in a new home.
void write_plugin_manifest(const fs::path& home) {
  const fs::path folder = home / ".config" / "opencode";
  fs::create_directories(folder / "node_modules");
  files::write_text(folder / "package.json", R"({"dependencies":{"@opencode-ai/plugin":"*"}})");
  files::write_text(folder / "package-lock.json",
                    R"({"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})");
}

// One set-up home per agent program, kept for the life of the process in a
// sandbox of its own (an empty folder stands for the project).
struct ReadyHome {
  // Declared before `sandbox` and so destroyed after it: the folder still exists while the sandbox
  // is torn down.
  files::TemporaryDirectory project{"korvane-agent-home-"};
  std::unique_ptr<sandbox::TaskSandbox> sandbox;
  bool usable = false;
};

std::map<std::string, std::unique_ptr<ReadyHome>>& ready_homes() {
  static std::map<std::string, std::unique_ptr<ReadyHome>> homes;
  return homes;
}

// Returns a pointer owned by the static map. The lock is held to the end, so a second caller with
// the same command waits and then finds the entry.
Task<const ReadyHome*> ready_home_for(std::vector<std::string> command) {
  const std::string key = text::join(command, "\n");
  const async::NamedLocks::Lock lock = co_await set_ups().acquire("ready:" + key);
  auto& homes = ready_homes();
  if (auto found = homes.find(key); found != homes.end()) co_return found->second.get();
  auto home = std::make_unique<ReadyHome>();
  // Taken here because `command` is moved away further down.
  const fs::path agent = command.empty() ? fs::path() : fs::path(command.front());
  sandbox::TaskPlace place{home->project.path(), {}, {}, {}};
  home->sandbox = co_await sandbox::TaskSandbox::open(std::move(place), false, agent);
  write_plugin_manifest(home->sandbox->home_folder());
  try {
    co_await run_set_up(
        home->sandbox->confine(set_up_options(std::move(command), home->project.path(), {}), sandbox::Role::planner));
    home->usable = true;
  } catch (const std::exception& failure) {
    // Must come before the warning: a cancelled start is not a failed set-up, and leaving here
    // stores no entry, so the next caller tries again.
    rethrow_cancellation();
    log::warning(std::string("The coding agent's first set-up failed (") + failure.what() +
                 "); each confined agent sets itself up as it starts.");
  }
  // Stored even when the set-up failed, with `usable` still false, so a failing command is not run
  // again for each agent.
  co_return homes.emplace(key, std::move(home)).first->second.get();
}

}  // namespace

// A relative XDG_DATA_HOME is ignored in favour of HOME: /home/a gives /home/a/.local/share. The
// path is normalised because it serves as a key, and "/d/./x" and "/d/x" must be the same home.
// With neither variable usable, the result is empty.
fs::path data_folder(const Environment& environment) {
  if (auto data = child_value(environment, "XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data).lexically_normal();
  }
  if (auto home = child_value(environment, "HOME"); home && !home->empty()) {
    return (fs::path(*home) / ".local" / "share").lexically_normal();
  }
  return {};
}

Task<void> prepare_home(std::vector<std::string> command, fs::path folder, Environment environment) {
  const fs::path data = data_folder(environment);
  if (data.empty()) co_return;
  const std::string home = data.string();
  if (ready().contains(home)) co_return;
  const async::NamedLocks::Lock lock = co_await set_ups().acquire(home);
  // Made ready while this start waited.
  if (ready().contains(home)) co_return;
  std::error_code error;
  // An existing database means the home was set up earlier, perhaps by another process, and only
  // needs marking. If the check itself fails, it counts as absent.
  if (!fs::exists(database_of(data), error)) {
    try {
      co_await run_set_up(set_up_options(std::move(command), std::move(folder), std::move(environment)));
    } catch (const std::exception& failure) {
      rethrow_cancellation();
      log::warning("The coding agent's first set-up in " + home + " failed (" + failure.what() +
                   "); its agents start without it.");
    }
  }
  // Marked after a failure too, so each home gets one attempt per process.
  ready().add(home);
}

Task<void> furnish_home(std::vector<std::string> command, const sandbox::TaskSandbox& sandbox) {
  const ReadyHome* home = co_await ready_home_for(std::move(command));
  const fs::path target = sandbox.home_folder();
  std::error_code error;
  // Without a usable home to copy, the sandbox gets the manifest alone and the agent does its own
  // set-up there.
  if (!home->usable) {
    write_plugin_manifest(target);
    co_return;
  }
  // Links are copied as links; otherwise the copy would follow them and duplicate their targets.
  // With `error` passed, a failure gives a warning instead of an exception, and the target may
  // then be partly filled.
  fs::copy(home->sandbox->home_folder(), target,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, error);
  if (error) log::warning("Could not copy the coding agent's ready home: " + error.message() + ".");
}

}  // namespace korvane::agent
