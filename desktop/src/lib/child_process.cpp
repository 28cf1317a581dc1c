#include "desktop/src/lib/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace korvane::shell {
namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::system_category()); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1, write = -1;
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno);
    read = fds[0];
    write = fds[1];
  }
  void close_both() {
    close_fd(read);
    close_fd(write);
  }
};

// The child's environment: the shell's own, with the given names replaced.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& change : changes) replaced = replaced || change.first == name;
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
  return result;
}

bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to start: a name with a slash as it is, a bare name from the
// PATH's absolute folders. An empty or relative entry stands for the working
// folder, which execvp would search; here it is skipped.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* variable = std::getenv("PATH");
  std::string_view path = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto end = path.find(':');
    const std::string_view folder = path.substr(0, end);
    if (folder.starts_with('/')) {
      std::string candidate = std::string(folder) + "/" + name;
      if (executable_file(candidate)) return candidate;
    }
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  fail(ENOENT);
}

}  // namespace

ChildProcess ChildProcess::spawn(const Options& options) {
  if (options.argv.empty()) fail(EINVAL);
  const std::string program = program_path(options.argv.front());
  Pipe in, out, err;
  const auto cleanup = [&] {
    in.close_both();
    out.close_both();
    err.close_both();
  };
  try {
    if (options.pipe_stdin) in.open();
    if (options.pipe_stdout) out.open();
    if (options.pipe_stderr) err.open();
  } catch (...) {
    cleanup();
    throw;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto stream = [&](const Pipe& pipe, bool piped, int target, bool child_reads) {
    if (piped) {
      posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe.read : pipe.write, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    }
  };
  stream(in, options.pipe_stdin, STDIN_FILENO, true);
  stream(out, options.pipe_stdout, STDOUT_FILENO, false);
  stream(err, options.pipe_stderr, STDERR_FILENO, false);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // The shell ignores SIGPIPE (a write to a dead core must fail, not kill
  // it); ignored signals survive exec, so the child gets the defaults back.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int number : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&defaults, number);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto environment = environment_with(options.set_environment);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (error != 0) {
    cleanup();
    fail(error);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  // Safe to open after the spawn: the child is not reaped, so the id is its.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  child.stdin_ = in.write;
  child.stdout_ = out.read;
  child.stderr_ = err.read;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)) {}

ChildProcess::~ChildProcess() {
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  if (pid_ > 0) {
    if (!ended()) {
      signal_group(SIGKILL);
      signal(SIGKILL);
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd_);
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

void ChildProcess::signal_group(int number) const {
  if (pid_ > 0 && own_group_) ::killpg(pid_, number);
}

std::optional<ChildProcess::Ended> ChildProcess::ended() const {
  if (pid_ <= 0) return Ended{};
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return Ended{};
  }
  if (info.si_pid == 0) return std::nullopt;
  Ended result;
  if (info.si_code == CLD_EXITED) {
    result.code = info.si_status;
  } else {
    result.signal = info.si_status;
  }
  return result;
}

bool ChildProcess::wait_for_end(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd entry{pidfd_, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  return true;
}

void ChildProcess::write_stdin(std::string_view bytes) const {
  if (stdin_ < 0) fail(EBADF);
  while (!bytes.empty()) {
    const ssize_t written = ::write(stdin_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string run_for_output(std::vector<std::string> argv) {
  std::string output;
  try {
    auto child = ChildProcess::spawn({.argv = std::move(argv), .set_environment = {}, .pipe_stdout = true});
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(child.stdout_fd(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
    child.wait_for_end(std::chrono::seconds(5));
  } catch (const std::system_error&) {
  }
  return output;
}

void launch_detached(std::vector<std::string> argv) {
  auto child = ChildProcess::spawn({.argv = std::move(argv), .set_environment = {}});
  // Its destructor kills it when it still runs, so the thread first waits.
  std::thread([child = std::move(child)]() { child.wait_for_end(std::chrono::hours(24 * 365)); }).detach();
}

}  // namespace korvane::shell
