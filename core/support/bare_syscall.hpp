#pragma once
// System calls made without the C library, for a child that still shares
// its parent's memory (clone with CLONE_VM, until it runs its program).
// The library's wrappers set errno when they fail, and in such a child
// errno is the parent thread's: these write nothing but their arguments'
// buffers and give the kernel's answer, a result or minus the error
// number. They take no lock and allocate nothing.
//
// Where the call instruction is not written below, the same functions go
// through the C library and KORVANE_BARE_SYSCALLS stays undefined: children
// are then forked, and their errno is their own.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#ifdef __linux__
namespace korvane::process::bare {

// Landlock's ruleset attribute as Linux 6.12 and later read it: a ruleset
// that handles no access and scopes abstract Unix sockets, so that what
// runs under it connects to none made outside it (the system's headers
// may be older than the field).
struct AbstractSocketScope {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 1;  // LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
};
inline constexpr long kLandlockCreateRuleset = 444;  // the same number on every Linux architecture
inline constexpr long kLandlockRestrictSelf = 446;

}  // namespace korvane::process::bare
#endif

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define KORVANE_BARE_SYSCALLS 1

namespace korvane::process::bare {

inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#else
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
#endif
}

template <typename T>
long as_long(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

// The kernel's signal set and action, which are not the C library's: one
// word for all 64 signals, and the restorer before the mask on both
// systems above.
using SignalSet = unsigned long;
inline constexpr SignalSet kAllSignals = ~0ul;
inline constexpr int kSignalCount = 64;
struct SignalAction {
  unsigned long handler = 0;  // 0 is SIG_DFL, 1 SIG_IGN
  unsigned long flags = 0;
  unsigned long restorer = 0;
  SignalSet mask = 0;
};

// Also blocks the signals the C library keeps for itself, which
// pthread_sigmask leaves open.
inline long set_signal_mask(const SignalSet& mask, SignalSet* previous) {
  return call(SYS_rt_sigprocmask, SIG_SETMASK, as_long(&mask), as_long(previous), sizeof(SignalSet));
}

// Gives `signal` its default action when it is caught (or `always`):
// only then does the action name a function of the parent.
inline void reset_signal(int signal, bool always) {
  SignalAction current;
  if (call(SYS_rt_sigaction, signal, 0, as_long(&current), sizeof(SignalSet)) != 0) return;
  if (!always && (current.handler == 0 || current.handler == 1)) return;
  SignalAction defaults;
  call(SYS_rt_sigaction, signal, as_long(&defaults), 0, sizeof(SignalSet));
}

inline pid_t own_id() { return static_cast<pid_t>(call(SYS_getpid)); }
inline pid_t parent_id() { return static_cast<pid_t>(call(SYS_getppid)); }
inline void new_session() { call(SYS_setsid); }
inline void set_parent_death_signal(int signal) { call(SYS_prctl, PR_SET_PDEATHSIG, signal); }

// Retried when a signal interrupts it.
inline void send(int descriptor, const void* data, std::size_t size) {
  while (call(SYS_sendto, descriptor, as_long(data), static_cast<long>(size), MSG_NOSIGNAL, 0, 0) == -EINTR) {
  }
}
inline void write(int descriptor, const void* data, std::size_t size) {
  call(SYS_write, descriptor, as_long(data), static_cast<long>(size));
}

// As dup2, for a system without it (dup3 refuses a descriptor onto
// itself): `to` stays open across exec either way.
inline void move_descriptor(int from, int to) {
  if (from == to) {
    call(SYS_fcntl, to, F_SETFD, 0);
  } else {
    call(SYS_dup3, from, to, 0);
  }
}

inline long change_folder(const char* folder) { return call(SYS_chdir, as_long(folder)); }
// Returns only on failure.
inline long execute(const char* program, char* const* argv, char* const* envp) {
  return call(SYS_execve, as_long(program), as_long(argv), as_long(envp));
}
[[noreturn]] inline void exit(int code) {
  for (;;) call(SYS_exit_group, code);
}

// Puts this process, and all it starts, under that scope where the kernel
// has it; a kernel without it changes nothing. No new privileges are
// gained from then on, as Landlock asks of a process without CAP_SYS_ADMIN.
inline void scope_abstract_sockets() {
  const AbstractSocketScope scope;
  const long ruleset = call(kLandlockCreateRuleset, as_long(&scope), sizeof scope, 0);
  if (ruleset < 0) return;
  call(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  call(kLandlockRestrictSelf, ruleset, 0);
  call(SYS_close, ruleset);
}

}  // namespace korvane::process::bare

#else

namespace korvane::process::bare {

using SignalSet = sigset_t;
inline const SignalSet kAllSignals = [] {
  sigset_t all;
  sigfillset(&all);
  return all;
}();
inline constexpr int kSignalCount = NSIG - 1;

inline long set_signal_mask(const SignalSet& mask, SignalSet* previous) {
  return ::sigprocmask(SIG_SETMASK, &mask, previous);
}
inline void reset_signal(int signal, bool always) {
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) != 0) return;
  if (!always && (current.sa_flags & SA_SIGINFO) == 0 &&
      (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
    return;
  }
  ::signal(signal, SIG_DFL);
}
inline pid_t own_id() { return ::getpid(); }
inline pid_t parent_id() { return ::getppid(); }
inline void new_session() { ::setsid(); }
inline void set_parent_death_signal([[maybe_unused]] int signal) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, signal);
#endif
}
inline void send(int descriptor, const void* data, std::size_t size) {
  while (::send(descriptor, data, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}
inline void write(int descriptor, const void* data, std::size_t size) { (void)!::write(descriptor, data, size); }
inline void move_descriptor(int from, int to) {
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}
inline long change_folder(const char* folder) { return ::chdir(folder) == 0 ? 0 : -errno; }
inline long execute(const char* program, char* const* argv, char* const* envp) {
  ::execve(program, argv, envp);
  return -errno;
}
[[noreturn]] inline void exit(int code) { ::_exit(code); }

#ifdef __linux__
inline void scope_abstract_sockets() {
  const AbstractSocketScope scope;
  const long ruleset = ::syscall(kLandlockCreateRuleset, &scope, sizeof scope, 0);
  if (ruleset < 0) return;
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::syscall(kLandlockRestrictSelf, ruleset, 0);
  ::close(static_cast<int>(ruleset));
}
#else
inline void scope_abstract_sockets() {}
#endif

}  // namespace korvane::process::bare

#endif
