#pragma once
// The processes a child started, found in the process table. A child leads
// a process group of its own, but what it starts may leave that group: the
// coding agent runs each shell command of its bash tool in a session of its
// own. Such a process stays the child's descendant only while its parent
// lives, so the tree is frozen first (SIGSTOP, group by group and parent
// by parent until nothing new is found) and only then signalled: nothing in
// it can fork away or be reparented while it is being collected.
//
// Everything here is async-signal-safe and allocates nothing (raw system
// calls on /proc, fixed-size tables), so that the guardian can use it in a
// process forked from the multi-threaded core. Linux only; elsewhere a tree
// is its groups.

#include <sys/types.h>

#include <cstddef>

namespace korvane::process::tree {

// What /proc/<pid>/stat says about one process.
struct Facts {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  unsigned long long start_ticks = 0;  // clock ticks after boot
};

// False when the process is gone or its line cannot be read.
bool read_facts(pid_t pid, Facts& out);
// True while the process exists and has not ended: a zombie waiting to be
// reaped (by init, in a container, that can take seconds) has ended.
bool alive(pid_t pid);

// Copies the value of `name` in the environment `pid` was started with
// (its /proc environ) into `out`, NUL-terminated. False when the variable
// is absent, its value does not fit, or the environment cannot be read (a
// process of another user).
bool read_start_variable(pid_t pid, const char* name, char* out, std::size_t size);

// Calls `visit(pid, context)` for every process in the table; false when
// /proc cannot be read.
bool for_each_pid(void (*visit)(pid_t pid, void* context), void* context);

// Processes of a frozen tree, each with its start time so that a process id
// taken over later is never signalled.
class Members {
 public:
  static constexpr std::size_t kCapacity = 4096;
  std::size_t size() const { return count_; }
  bool contains(pid_t pid) const;
  // False when full: the process is then not followed.
  bool add(pid_t pid, unsigned long long start_ticks);
  // Sends `signal` to every member that is still the process it was.
  void signal(int signal) const;

 private:
  pid_t pids_[kCapacity] = {};
  unsigned long long starts_[kCapacity] = {};
  std::size_t count_ = 0;
};

// Stops every process of the groups `groups` and every process that
// descends from one of them, adding each to `members` (which may already
// hold an earlier freeze's processes). Never stops the caller.
void freeze(const pid_t* groups, std::size_t group_count, Members& members);

}  // namespace korvane::process::tree
