#pragma once
// Child processes: pipes read asynchronously on the event loop, exit observed
// on the loop (a pidfd on Linux), and every child reaped. A `Process` owns
// its child: destroying it kills a child that still runs, with everything it
// started, and reaps it, so nothing outlives its owner on any path,
// cancellation included.
//
// Every child leads a session (and so a process group) of its own and dies
// with the core, even when the core is killed: its group is registered with
// the guardian (guardian.hpp) before its program runs. Stopping or killing a child that
// still runs ends its group and the processes descended from it that left
// the group (process_tree.hpp), such as the shell commands a coding agent
// runs in sessions of their own. What a child that ended on its own left
// outside its group is no longer its descendant and is not followed.

#include <sys/types.h>

#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/support/async.hpp"

namespace korvane::process {

enum class Stream {
  null,     // the null device
  pipe,     // a pipe the owner reads (or writes, for standard input)
  inherit,  // the core's own stream
};

struct Options {
  // argv[0] is the program: a path, or a name looked up on the PATH.
  std::vector<std::string> argv;
  // Empty means the core's working folder.
  std::filesystem::path working_directory;
  // Changes to the core's environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Start from an empty environment instead of the core's.
  bool clear_environment = false;
  Stream stdin_mode = Stream::null;
  Stream stdout_mode = Stream::pipe;
  Stream stderr_mode = Stream::pipe;
  // Standard error goes into the standard output pipe.
  bool merge_stderr = false;
  // The child and all it starts connect to no abstract Unix socket made
  // outside them (the X server's, a session bus's): those are not files a
  // sandbox can hide, and the network namespace they live in stays shared.
  // Where the kernel cannot scope them (before Linux 6.12), nothing changes.
  // The child then gains no privileges through a set-user-ID program.
  bool scope_abstract_sockets = false;
};

// How a child ended: its exit code, or minus the signal that ended it.
using ExitStatus = int;

class Process {
 public:
  // Starts the child. Fails with NotFoundError (no such program),
  // PermissionError (not executable) or CoreError, naming the program.
  static Process start(const async::Executor& executor, Options options);
  // As `start`, for the caller's executor, with the fork and the wait for
  // the child's program to run done off the loop: on a busy machine that
  // wait takes tens of milliseconds, in which nothing else on the loop
  // would move (an HTTP answer already in would wait for it).
  static Task<Process> launch(Options options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  // Also the id of the child's process group.
  pid_t pid() const;

  // Reads up to buffer.size() bytes; 0 at end of file.
  Task<std::size_t> read_stdout(std::span<char> buffer);
  Task<std::size_t> read_stderr(std::span<char> buffer);
  // Reads a whole stream to its end.
  Task<std::string> read_all_stdout();
  Task<std::string> read_all_stderr();
  Task<void> write_stdin(std::string_view data);
  void close_stdin();

  // Waits for the child to end and returns how it ended. The child stays
  // unreaped until the object is destroyed or `reap` is called, so its
  // process id (and group) cannot be reused while signals may still be sent.
  Task<ExitStatus> wait();
  std::optional<ExitStatus> exit_status() const;
  bool running() const;

  // Signals the child's whole group. Does nothing once the child is reaped.
  void signal(int number);
  // SIGTERM to the child's group and descendants, then SIGKILL after `grace`
  // to whatever of them is left; returns how the child ended.
  Task<ExitStatus> stop(std::chrono::milliseconds grace);
  // Kills what is left of the child's group (and, while the child runs, its
  // descendants) and reaps the child.
  void reap();

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts a program that no `Process` owns, for servers that must keep
// running after the core exits: all three standard streams on the null
// device, a session of its own, the core's environment with the changes of
// `options`. Returns its process id; fails like `Process::start`. Until it
// ends it pins its id, so signals sent to it (or its group, the same id)
// reach it alone; `reap_detached` collects it once it has ended.
pid_t spawn_detached(Options options);
// True when the detached child has ended, collecting it; false while it
// runs.
bool reap_detached(pid_t pid);

// Runs a command to its end, collecting both outputs (read as they fill).
struct Completed {
  ExitStatus status = 0;
  std::string out;
  std::string err;
};
Task<Completed> communicate(Process& process);

// Describes an exit status for messages: "exit code 3", "signal 9".
std::string describe(ExitStatus status);

// Looks a program name up in the absolute folders of a PATH (empty and
// relative entries, which stand for the working folder, are skipped); empty
// when not found. Names with a slash are returned as they are.
std::string find_on_path(const std::string& name, const char* path_variable);

}  // namespace korvane::process
