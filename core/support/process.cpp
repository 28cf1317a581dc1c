#include "core/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/multiple_exceptions.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "core/support/bare_syscall.hpp"
#include "core/support/errors.hpp"
#include "core/support/guardian.hpp"
#include "core/support/process_tree.hpp"
#include "core/support/text.hpp"

extern char** environ;

namespace korvane::process {
namespace {

using StreamDescriptor = asio::posix::stream_descriptor;

// Closes a raw descriptor on scope exit unless released.
struct RawFd {
  int fd = -1;
  RawFd() = default;
  explicit RawFd(int value) : fd(value) {}
  RawFd(RawFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  RawFd& operator=(RawFd&& other) noexcept {
    reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~RawFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct PipePair {
  RawFd read, write;
};

PipePair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw CoreError(std::string("Could not create a pipe: ") + std::strerror(errno) + ".");
  return {RawFd(fds[0]), RawFd(fds[1])};
}

int open_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw CoreError(std::string("Could not open the null device: ") + std::strerror(errno) + ".");
  return fd;
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> build_environment(const Options& options) {
  std::map<std::string, std::string> values;
  if (!options.clear_environment) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view item(*entry);
      const auto equals = item.find('=');
      if (equals == std::string_view::npos) continue;
      values.emplace(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
    }
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      values[name] = *value;
    } else {
      values.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

[[noreturn]] void throw_start_error(int error, const std::string& program) {
  const std::string message = "Could not start " + program + ": " + std::strerror(error) + ".";
  if (error == ENOENT || error == ENOTDIR) throw NotFoundError(message);
  if (error == EACCES || error == EPERM) throw PermissionError(message);
  throw CoreError(message);
}

int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Exit status of a child that has ended, without reaping it.
std::optional<ExitStatus> peek_exit(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;
}

}  // namespace

struct Process::State {
  explicit State(const async::Executor& executor) : out(executor), err(executor), in(executor), exit_watch(executor) {}
  pid_t pid = -1;
  bool reaped = false;
  std::optional<ExitStatus> status;
  std::string program;
  StreamDescriptor out, err, in;
  StreamDescriptor exit_watch;  // pidfd; not open when the kernel has none
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (state_) reap();
    state_ = std::move(other.state_);
  }
  return *this;
}
Process::~Process() {
  if (state_) reap();
}

std::string find_on_path(const std::string& name, const char* path_variable) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = path_variable ? path_variable : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& folder : text::split(path, ':')) {
    // An empty or relative entry names the working folder (or one below
    // it), which may be a cloned repository with a program of that name in
    // it: only absolute folders are searched.
    if (!folder.starts_with('/')) continue;
    const std::string candidate = folder + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

// What execve needs: the program found on the PATH the child will have,
// and argv and envp pointing into `options` and `environment`.
struct Launch {
  std::vector<std::string> environment;
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// A guarded child's environment names this process as its core; no child
// keeps the name of the core that started this one.
Launch prepare_launch(Options& options, bool guarded) {
  Launch launch;
  launch.environment = build_environment(options);
  const std::string started_by_name = std::string(guardian::kStartedByVariable) + "=";
  std::erase_if(launch.environment, [&](const std::string& entry) { return entry.starts_with(started_by_name); });
  if (guarded) launch.environment.push_back(guardian::started_by_entry());
  const char* path_variable = nullptr;
  for (const auto& entry : launch.environment) {
    if (entry.starts_with("PATH=")) path_variable = entry.c_str() + 5;
  }
  launch.program = find_on_path(options.argv.front(), path_variable);
  if (launch.program.empty()) throw_start_error(ENOENT, options.argv.front());
  for (auto& arg : options.argv) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);
  for (const auto& entry : launch.environment) launch.envp.push_back(const_cast<char*>(entry.c_str()));
  launch.envp.push_back(nullptr);
  return launch;
}

// What the child needs before its program runs, all made beforehand: the
// child may share the core's memory until then, so it allocates nothing
// and writes nothing of the core's.
struct ChildPlan {
  pid_t parent = 0;
  int parent_death_signal = SIGKILL;  // once its group is announced
  int guardian_socket = -1;
  int fd0 = -1, fd1 = -1, fd2 = -1;  // its standard streams, -1 to keep the core's
  int report = -1;                   // gets the error when the program could not run
  const char* folder = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  bool scope_abstract_sockets = false;
};

[[noreturn]] void report_and_exit(const ChildPlan& plan, long result) {
  const int error = static_cast<int>(-result);
  bare::write(plan.report, &error, sizeof error);
  bare::exit(127);
}

// System calls only (bare_syscall.hpp), none of which writes errno.
[[noreturn]] void run_child(const ChildPlan& plan) {
  bare::set_parent_death_signal(SIGKILL);
  if (bare::parent_id() != plan.parent) bare::exit(127);
  // A session of its own, not only a group: a group that a parent in the
  // same session leaves behind becomes orphaned, and the kernel then sends
  // SIGHUP and SIGCONT to it if a member is stopped, as the parent-death
  // SIGSTOP may just have made it. The child would die of that hang-up
  // before the guardian froze it, and what it started outside its group
  // would be lost to init. A group in a session of its own was never
  // anyone's job, so it never becomes orphaned.
  bare::new_session();
  guardian::announce_group(plan.guardian_socket, bare::own_id());
  // Every signal has been blocked since the child was made. A caught one
  // would run the core's handler here, on the core's memory; the ones the
  // core ignores (SIGPIPE) or that a shell's job control relies on are the
  // program's to decide.
  for (int sig = 1; sig <= bare::kSignalCount; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool always =
        sig == SIGPIPE || sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGCHLD || sig == SIGQUIT;
    bare::reset_signal(sig, always);
  }
  bare::set_signal_mask(bare::SignalSet{}, nullptr);
  if (plan.fd0 >= 0) bare::move_descriptor(plan.fd0, 0);
  if (plan.fd1 >= 0) bare::move_descriptor(plan.fd1, 1);
  if (plan.fd2 >= 0) bare::move_descriptor(plan.fd2, 2);
  if (plan.parent_death_signal != SIGKILL) {
    bare::set_parent_death_signal(plan.parent_death_signal);
    if (bare::parent_id() != plan.parent) bare::exit(127);
  }
  if (plan.folder) {
    if (const long result = bare::change_folder(plan.folder); result < 0) report_and_exit(plan, result);
  }
  if (plan.scope_abstract_sockets) bare::scope_abstract_sockets();
  report_and_exit(plan, bare::execute(plan.program, plan.argv, plan.envp));
}

#ifdef KORVANE_BARE_SYSCALLS

// The child's own stack, one per thread that starts children, mapped once:
// unmapping memory the core's threads may have cached would cost each of
// them a flush, which is what sharing the memory saves. Below it lies a
// page nothing may touch, so an overflow faults instead of writing the
// core's memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;

  void* top() {
    if (!base_) {
      const long page = ::sysconf(_SC_PAGESIZE);
      void* mapped = ::mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      ::mprotect(mapped, page, PROT_NONE);
      base_ = static_cast<char*>(mapped);
      length_ = kSize + page;
    }
    return base_ + length_;
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, length_);
  }

 private:
  char* base_ = nullptr;
  std::size_t length_ = 0;
};

int child_main(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// The child shares the core's memory and this thread waits until it runs
// its program (or fails to): a fork would copy the core's page tables and
// mark every page copy-on-write, and every thread of the core would then
// fault on its next write to each page, again after every child (the
// telemetry poller starts one four times a second). No handler of the
// core's may run in the child: every signal stays blocked from before the
// child is made until it has reset each caught one. -1 with errno set when
// no child could be made.
pid_t start_child(const ChildPlan& plan) {
  thread_local ChildStack stack;
  void* top = stack.top();
  if (!top) return -1;
  bare::SignalSet previous{};
  bare::set_signal_mask(bare::kAllSignals, &previous);
  const pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
  const int error = errno;
  bare::set_signal_mask(previous, nullptr);
  errno = error;
  return pid;
}

#else

pid_t start_child(const ChildPlan& plan) {
  bare::SignalSet previous{};
  bare::set_signal_mask(bare::kAllSignals, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int error = errno;
  bare::set_signal_mask(previous, nullptr);
  errno = error;
  return pid;
}

#endif

Process Process::start(const async::Executor& executor, Options options) {
  if (options.argv.empty() || options.argv.front().empty()) throw InvalidArgument("No program was given to start.");
  auto state = std::make_unique<State>(executor);
  state->program = options.argv.front();

  Launch launch = prepare_launch(options, true);
  const std::string& program = launch.program;
  std::vector<char*>& argv = launch.argv;
  std::vector<char*>& envp = launch.envp;

  // Descriptors the child receives as 0, 1 and 2.
  RawFd child_in, child_out, child_err;
  PipePair in_pipe, out_pipe, err_pipe;
  if (options.stdin_mode == Stream::pipe) {
    in_pipe = make_pipe();
  } else if (options.stdin_mode == Stream::null) {
    child_in = RawFd(open_null(O_RDONLY));
  }
  if (options.stdout_mode == Stream::pipe) {
    out_pipe = make_pipe();
  } else if (options.stdout_mode == Stream::null) {
    child_out = RawFd(open_null(O_WRONLY));
  }
  if (!options.merge_stderr) {
    if (options.stderr_mode == Stream::pipe) {
      err_pipe = make_pipe();
    } else if (options.stderr_mode == Stream::null) {
      child_err = RawFd(open_null(O_WRONLY));
    }
  }
  const int fd0 = options.stdin_mode == Stream::pipe ? in_pipe.read.fd : child_in.fd;
  const int fd1 = options.stdout_mode == Stream::pipe ? out_pipe.write.fd : child_out.fd;
  const int fd2 = options.merge_stderr ? (fd1 >= 0 ? fd1 : STDOUT_FILENO)
                                       : (options.stderr_mode == Stream::pipe ? err_pipe.write.fd : child_err.fd);

  // posix_spawn cannot register the group nor ask for a parent-death
  // signal, so children are started by hand.
  const bool guarded = guardian::ensure_started();
  ChildPlan plan;
  plan.guardian_socket = guarded ? guardian::announce_descriptor() : -1;
  // With a guardian, a child that lost the core stops, so that what it
  // started stays attached to it until the guardian ends them all. Until it
  // has announced its group and taken its own streams it has started
  // nothing, and it dies instead: stopped there, it would hold the core's
  // standard streams open with nobody knowing to end it.
  plan.parent_death_signal = plan.guardian_socket >= 0 ? SIGSTOP : SIGKILL;
  PipePair report = make_pipe();
  plan.report = report.write.fd;
  plan.parent = ::getpid();
  plan.fd0 = fd0;
  plan.fd1 = fd1;
  plan.fd2 = fd2;
  plan.folder = options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  plan.program = program.c_str();
  plan.scope_abstract_sockets = options.scope_abstract_sockets;
  plan.argv = argv.data();
  plan.envp = envp.data();
  const pid_t pid = start_child(plan);
  if (pid < 0) throw_start_error(errno, state->program);
  // The child has made its group by the time the report below is read:
  // the report closes only when its program runs or could not.
  guardian::hold_group(pid);
  report.write.reset();
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report.read.fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof error) {
    guardian::release_group(pid);
    int ignored;
    ::waitpid(pid, &ignored, 0);
    throw_start_error(error, state->program);
  }

  state->pid = pid;
  // The parent keeps only its own ends of the pipes.
  if (options.stdin_mode == Stream::pipe) state->in.assign(in_pipe.write.release());
  if (options.stdout_mode == Stream::pipe) state->out.assign(out_pipe.read.release());
  if (!options.merge_stderr && options.stderr_mode == Stream::pipe) state->err.assign(err_pipe.read.release());
  for (StreamDescriptor* d : {&state->in, &state->out, &state->err}) {
    if (d->is_open()) d->non_blocking(true);
  }
  if (const int pidfd = open_pidfd(pid); pidfd >= 0) state->exit_watch.assign(pidfd);
  return Process(std::move(state));
}

Task<Process> Process::launch(Options options) {
  const async::Executor executor = co_await asio::this_coro::executor;
  // On the shared pool, whose threads live as long as the core: the
  // parent-death signal a child asks for follows the thread that forked it,
  // so a thread that ends when idle would take its children with it.
  co_return co_await async::offload(
      [&](const std::atomic<bool>&) { return start(executor, std::move(options)); });
}

pid_t Process::pid() const { return state_->pid; }

namespace {

Task<std::size_t> read_some(StreamDescriptor& pipe, std::span<char> buffer) {
  if (!pipe.is_open()) co_return 0;
  std::error_code error;
  const std::size_t n = co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof) co_return 0;
  if (error == asio::error::operation_aborted) async::throw_cancelled();
  if (error) co_return 0;
  co_return n;
}

// The buffer is left uninitialised: most children print a few bytes, and
// zeroing 64 KiB for each of their pipes showed in a long run's CPU time.
Task<std::string> read_all(StreamDescriptor& pipe) {
  std::string out;
  constexpr std::size_t kBuffer = 65536;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  while (true) {
    const std::size_t n = co_await read_some(pipe, std::span<char>(buffer.get(), kBuffer));
    if (n == 0) break;
    out.append(buffer.get(), n);
  }
  co_return out;
}

Task<void> wait_ignoring_status(Process& process) { co_await process.wait(); }

}  // namespace

Task<std::size_t> Process::read_stdout(std::span<char> buffer) { return read_some(state_->out, buffer); }
Task<std::size_t> Process::read_stderr(std::span<char> buffer) { return read_some(state_->err, buffer); }
Task<std::string> Process::read_all_stdout() { return read_all(state_->out); }
Task<std::string> Process::read_all_stderr() { return read_all(state_->err); }

Task<void> Process::write_stdin(std::string_view data) {
  if (!state_->in.is_open()) co_return;
  std::error_code error;
  co_await asio::async_write(state_->in, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::operation_aborted) async::throw_cancelled();
  if (error) throw ConnectionError("Could not write to " + state_->program + ": " + error.message() + ".");
}

void Process::close_stdin() {
  std::error_code ignored;
  state_->in.close(ignored);
}

Task<ExitStatus> Process::wait() {
  while (!state_->status) {
    if (auto status = peek_exit(state_->pid)) {
      state_->status = status;
      break;
    }
    if (state_->exit_watch.is_open()) {
      co_await state_->exit_watch.async_wait(StreamDescriptor::wait_read, asio::use_awaitable);
    } else {
      co_await async::sleep_for(std::chrono::milliseconds(20));
    }
  }
  co_return *state_->status;
}

std::optional<ExitStatus> Process::exit_status() const {
  if (!state_->status) {
    if (auto status = peek_exit(state_->pid)) state_->status = status;
  }
  return state_->status;
}

bool Process::running() const { return !exit_status().has_value(); }

void Process::signal(int number) {
  if (state_->reaped) return;
  ::kill(-state_->pid, number);
}

namespace {

// The child's group and descendants, frozen; nullptr when there is no room
// for the table (only the group is then signalled).
std::unique_ptr<tree::Members> freeze_tree(pid_t group, std::unique_ptr<tree::Members> members = nullptr) {
  if (!members) members.reset(new (std::nothrow) tree::Members());
  if (members) tree::freeze(&group, 1, *members);
  return members;
}

void kill_tree(pid_t group, std::unique_ptr<tree::Members> members = nullptr) {
  members = freeze_tree(group, std::move(members));
  if (members) members->signal(SIGKILL);
  ::kill(-group, SIGKILL);
}

}  // namespace

Task<ExitStatus> Process::stop(std::chrono::milliseconds grace) {
  const pid_t group = state_->pid;
  std::unique_ptr<tree::Members> members;
  if (!exit_status() && !state_->reaped) {
    // Frozen before the TERM: a parent that ends on it would otherwise hand
    // its children to init before they could be found.
    members = freeze_tree(group);
    for (int number : {SIGTERM, SIGCONT}) {
      if (members) members->signal(number);
      ::kill(-group, number);
    }
    co_await async::with_timeout(wait_ignoring_status(*this), grace);
  }
  // Whatever of the tree is left, with what it started meanwhile.
  if (!state_->reaped) kill_tree(group, std::move(members));
  co_return co_await wait();
}

void Process::reap() {
  if (state_->reaped || state_->pid <= 0) return;
  // The leader, unreaped, still pins the group id; kill what is left. A
  // leader that ended on its own has handed its children to init already.
  if (exit_status()) {
    ::kill(-state_->pid, SIGKILL);
  } else {
    kill_tree(state_->pid);
  }
  // Before the wait: once the leader is reaped its id may be reused.
  guardian::release_group(state_->pid);
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got == state_->pid && !state_->status) {
    state_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
  }
  state_->reaped = true;
  std::error_code ignored;
  state_->exit_watch.close(ignored);
}

pid_t spawn_detached(Options options) {
  if (options.argv.empty() || options.argv.front().empty()) throw InvalidArgument("No program was given to start.");
  Launch launch = prepare_launch(options, false);
  const RawFd input(open_null(O_RDONLY)), output(open_null(O_WRONLY));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Not registered with the guardian: a detached server outlives the core.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawn_file_actions_adddup2(&actions, input.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, output.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, output.fd, 2);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  pid_t pid = -1;
  const int error =
      ::posix_spawn(&pid, launch.program.c_str(), &actions, &attributes, launch.argv.data(), launch.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw_start_error(error, options.argv.front());
  return pid;
}

bool reap_detached(pid_t pid) {
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  return got != 0;
}

Task<Completed> communicate(Process& process) {
  using namespace asio::experimental::awaitable_operators;
  Completed result;
  std::string out, err;
  std::exception_ptr failure;
  try {
    std::tie(out, err) = co_await (process.read_all_stdout() && process.read_all_stderr());
  } catch (const asio::multiple_exceptions& several) {
    failure = several.first_exception();  // both readers failed: report the first
  }
  if (failure) std::rethrow_exception(failure);
  result.out = std::move(out);
  result.err = std::move(err);
  result.status = co_await process.wait();
  co_return result;
}

std::string describe(ExitStatus status) {
  if (status < 0) return "signal " + std::to_string(-status);
  return "exit code " + std::to_string(status);
}

}  // namespace korvane::process
