#pragma once
// The core supervisor: starts korvane-core beside the shell's executable,
// relays its output lines and its end to the page as events, and terminates
// it with its child processes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "desktop/src/lib/child_process.hpp"

namespace korvane::shell {

namespace framework {
class App;
}

// Shell events of the core.
inline constexpr std::string_view kCoreMessage = "korvane://core-message";
inline constexpr std::string_view kCoreLog = "korvane://core-log";
inline constexpr std::string_view kCoreExit = "korvane://core-exit";

// One started core. The handle is shared with the core's reader, and the
// process is reaped only when both have let go, so signals sent through
// `child` never reach a reused process id.
struct CoreInput {
  std::mutex child_lock;
  std::shared_ptr<ChildProcess> child;  // emptied when the core had to be killed
  std::uint32_t pid = 0;

  // Terminates the core and its direct children: SIGTERM, up to 1 s for the
  // core to end, SIGKILL when it has not, then SIGKILL to every child found
  // before and after. Blocks the calling thread meanwhile.
  void kill();
};

// Where the core runs, whatever folder the shell was started from: a
// terminal in a cloned repository must not lend the core (or the tools it
// runs, which look in and above their working folder) that repository's
// files. The root folder is what the desktop gives an application started
// from the file manager; no user can write to it, and it lies in no
// repository or package. (The executable's folder is, in a build from
// source, inside the source checkout.)
inline constexpr std::string_view kCoreWorkingFolder = "/";

// How the core beside `shell_executable` is started: its program, "--demo"
// in demo mode, UTF-8 streams, its own group, piped streams, and the fixed
// working folder above.
ChildProcess::Options core_launch(const std::filesystem::path& shell_executable, bool demo);

// Starts the core (see core_launch) and its reader on the main loop. Throws
// std::runtime_error with the spawn error's text.
std::unique_ptr<CoreInput> spawn_core(framework::App& app, bool demo);

// Relays one output line: trimmed, dropped when empty.
void emit_line(framework::App& app, std::string_view line);

// The direct children of `pid`, as `pgrep -P` lists them.
std::vector<std::uint32_t> get_descendant_pids(std::uint32_t pid);
// The process ids in pgrep's output: lines that are decimal numbers (an
// optional leading "+"), surrounding white space ignored.
std::vector<std::uint32_t> parse_process_ids(std::string_view output);

// Terminates a core on a thread of its own, which then drops it.
void kill_detached(std::unique_ptr<CoreInput> core);
// Waits until every termination started by kill_detached has finished, so
// that the shell's exit does not cut one short.
void wait_for_detached_kills();

}  // namespace korvane::shell
