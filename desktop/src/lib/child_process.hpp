#pragma once
// The shell's own child processes: posix_spawn with an argument vector (never
// a shell), pipes with O_CLOEXEC, and a pidfd so the shell can watch for the
// exit without reaping. A child is reaped only when its `ChildProcess` is
// destroyed; until then its process id (and its group id) cannot be taken by
// another process, so every signal sent through this type reaches the child
// it was meant for.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::shell {

class ChildProcess {
 public:
  struct Options {
    // argv[0]: a path, or a name looked up in the PATH's absolute folders
    // (never in the working folder, which may be anything the user started
    // the shell from).
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> set_environment;
    bool own_process_group = true;
    // Each stream is a pipe the shell holds, or else the null device.
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    // The child's working folder; empty for the shell's own.
    std::string working_directory = {};
  };

  // Throws std::system_error whose what() is the system's text (for example
  // "No such file or directory").
  static ChildProcess spawn(const Options& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills a child that still runs (its group too, when it has one) and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  int stderr_fd() const { return stderr_; }
  // Readable once the child has ended; -1 on kernels without pidfds.
  int pidfd() const { return pidfd_; }

  // Signals the child, or everything in its own group. Both are safe at any
  // time: the child is not reaped before the destructor.
  void signal(int number) const;
  void signal_group(int number) const;

  // How the child ended, without reaping it; nullopt while it runs.
  struct Ended {
    std::optional<int> code;
    std::optional<int> signal;
  };
  std::optional<Ended> ended() const;
  // Waits up to `limit` for the child to end; true when it has.
  bool wait_for_end(std::chrono::milliseconds limit) const;

  // Writes all bytes to standard input; throws std::system_error on failure
  // (for example "Broken pipe" once the child has gone).
  void write_stdin(std::string_view bytes) const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool own_group_ = false;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// Runs a program to its end and returns its standard output; empty when it
// cannot be started. Its exit status is not looked at.
std::string run_for_output(std::vector<std::string> argv);

// Starts a program that the shell does not wait for (a browser opener, a file
// manager); a thread reaps it when it ends. Throws like `spawn`.
void launch_detached(std::vector<std::string> argv);

}  // namespace korvane::shell
