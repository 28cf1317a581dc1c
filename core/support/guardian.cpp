#include "core/support/guardian.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/support/bare_syscall.hpp"
#include "core/support/process_tree.hpp"

namespace korvane::process::guardian {
namespace {

// A message is one signed 32-bit number: a group to kill when the core is
// gone, or minus a group that is over.
using Message = std::int32_t;

constexpr std::size_t kMaxGroups = 4096;

// The guardian's own tables, in static storage: untouched pages in the
// core, and nothing to allocate in the forked guardian.
pid_t g_groups[kMaxGroups];
tree::Members g_members;

// Groups left by cores that died together with their guardians.
pid_t g_orphan_groups[kMaxGroups];
tree::Members g_orphan_members;

struct OrphanScan {
  std::size_t count = 0;
};

// Takes `pid` when it leads a stopped group and the core named in its
// environment is gone (or its id now belongs to another process).
void take_orphan(pid_t pid, void* context) {
  auto& scan = *static_cast<OrphanScan*>(context);
  tree::Facts facts;
  if (!tree::read_facts(pid, facts) || facts.state != 'T' || facts.pgid != pid) return;
  char value[48];
  if (!tree::read_start_variable(pid, kStartedByVariable, value, sizeof value)) return;
  unsigned long long core = 0, ticks = 0;
  const char* c = value;
  for (; *c >= '0' && *c <= '9'; ++c) core = core * 10 + static_cast<unsigned>(*c - '0');
  if (*c++ != ':' || core == 0) return;
  for (; *c >= '0' && *c <= '9'; ++c) ticks = ticks * 10 + static_cast<unsigned>(*c - '0');
  if (*c != '\0') return;
  tree::Facts core_facts;
  if (tree::read_facts(static_cast<pid_t>(core), core_facts) && core_facts.start_ticks == ticks &&
      core_facts.state != 'Z' && core_facts.state != 'X') {
    return;  // its core lives and owns it
  }
  if (scan.count < kMaxGroups) g_orphan_groups[scan.count++] = pid;
}

// Runs in the forked guardian before it serves its core.
void end_what_dead_cores_left_stopped() {
  OrphanScan scan;
  if (!tree::for_each_pid(take_orphan, &scan) || scan.count == 0) return;
  tree::freeze(g_orphan_groups, scan.count, g_orphan_members);
  g_orphan_members.signal(SIGKILL);
  for (std::size_t i = 0; i < scan.count; ++i) ::kill(-g_orphan_groups[i], SIGKILL);
}

void send_message(int descriptor, Message message) {
  if (descriptor < 0) return;
  while (::send(descriptor, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

enum class Taken { message, closed, nothing };

// Takes one message off the socket, if one is waiting.
Taken take_message(int socket, std::size_t& count) {
  Message message = 0;
  ssize_t got;
  do {
    got = ::recv(socket, &message, sizeof message, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Taken::closed;
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Taken::nothing : Taken::closed;
  if (got != sizeof message || message == 0) return Taken::message;
  const pid_t group = message > 0 ? message : -message;
  std::size_t at = 0;
  while (at < count && g_groups[at] != group) ++at;
  if (message > 0 && at == count && count < kMaxGroups) g_groups[count++] = group;
  if (message < 0 && at < count) g_groups[at] = g_groups[--count];
  return Taken::message;
}

// Serves until the core is gone. The socket alone cannot tell: a child
// stopped between fork and exec (its parent-death signal came first) keeps
// a copy of the core's end open. So the core's own exit is watched too,
// through a descriptor of its process where the system has one.
[[noreturn]] void guard(int socket, pid_t core) {
#ifdef SYS_pidfd_open
  const int core_exit = static_cast<int>(::syscall(SYS_pidfd_open, core, 0));
#else
  const int core_exit = -1;
#endif
  std::size_t count = 0;
  // Parented elsewhere already: the core died before its exit was watched.
  bool core_gone = ::getppid() != core;
  while (!core_gone) {
    pollfd watched[2] = {{socket, POLLIN, 0}, {core_exit, POLLIN, 0}};
    const int ready = ::poll(watched, core_exit >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (core_exit >= 0 && watched[1].revents != 0) core_gone = true;
    if (watched[0].revents != 0 && take_message(socket, count) == Taken::closed) core_gone = true;
  }
  // What the core and its children sent before it ended counts too.
  while (take_message(socket, count) == Taken::message) {
  }
  tree::freeze(g_groups, count, g_members);
  g_members.signal(SIGKILL);
  for (std::size_t i = 0; i < count; ++i) ::kill(-g_groups[i], SIGKILL);
  ::_exit(0);
}

// Runs in the forked guardian: async-signal-safe calls only.
[[noreturn]] void become_guardian(int socket, int max_descriptor, pid_t core) {
  ::setsid();
  ::prctl(PR_SET_NAME, "korvane-guard", 0, 0, 0);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  action.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (socket != 3) {
    ::dup2(socket, 3);
    socket = 3;
  }
#ifdef SYS_close_range
  const bool closed = ::syscall(SYS_close_range, 4u, ~0u, 0u) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    for (int fd = 4; fd <= max_descriptor; ++fd) ::close(fd);
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  if (null > 2) ::close(null);
  // It must not keep a working folder (a temporary one, a mount) in use.
  (void)!::chdir("/");
  end_what_dead_cores_left_stopped();
  guard(socket, core);
}

class Guardian {
 public:
  bool ensure_started() {
    std::lock_guard lock(mutex_);
    if (pid_ > 0 && running()) return true;
    return start();
  }

  int descriptor() {
    std::lock_guard lock(mutex_);
    return pid_ > 0 ? core_end_ : -1;
  }

  void hold(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.insert(group);
    send_message(pid_ > 0 ? core_end_ : -1, group);
  }

  void release(pid_t group) {
    std::lock_guard lock(mutex_);
    groups_.erase(group);
    send_message(pid_ > 0 ? core_end_ : -1, -group);
  }

  pid_t pid() {
    std::lock_guard lock(mutex_);
    return pid_;
  }

 private:
  bool running() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == 0) return true;
    // It ended: reap it, and start another below.
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  bool start() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    // The core's end keeps one descriptor number for the life of the
    // process, so that a child between fork and exec never sends to a
    // descriptor that was replaced under it.
    if (core_end_ < 0) {
      core_end_ = ends[0];
    } else {
      ::dup3(ends[0], core_end_, O_CLOEXEC);
      ::close(ends[0]);
    }
    struct rlimit limit {};
    const int max_descriptor =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur) : 65536;
    const pid_t core = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_guardian(ends[1], max_descriptor, core);
    ::close(ends[1]);
    if (pid < 0) return false;
    pid_ = pid;
    // A guardian started again learns every group that is still held.
    for (pid_t group : groups_) send_message(core_end_, group);
    return true;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int core_end_ = -1;
  std::set<pid_t> groups_;
};

Guardian& instance() {
  // Never destroyed: children may be reaped while the process exits.
  static auto* guardian = new Guardian();
  return *guardian;
}

}  // namespace

bool ensure_started() { return instance().ensure_started(); }

const std::string& started_by_entry() {
  static const std::string entry = [] {
    tree::Facts facts;
    const pid_t self = ::getpid();
    const unsigned long long ticks = tree::read_facts(self, facts) ? facts.start_ticks : 0;
    return std::string(kStartedByVariable) + "=" + std::to_string(self) + ":" + std::to_string(ticks);
  }();
  return entry;
}

int announce_descriptor() { return instance().descriptor(); }

void announce_group(int descriptor, pid_t group) {
  if (descriptor < 0) return;
  const Message message = group;
  bare::send(descriptor, &message, sizeof message);
}

void hold_group(pid_t group) { instance().hold(group); }

void release_group(pid_t group) { instance().release(group); }

pid_t guardian_pid() { return instance().pid(); }

}  // namespace korvane::process::guardian
