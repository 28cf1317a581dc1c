#include "core/support/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::process::tree {
namespace {

// Writes the decimal form of `value` at `out`; returns the end.
char* put_number(char* out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Reads the number at `*cursor` (after blanks) and moves past it.
bool take_number(const char*& cursor, const char* end, unsigned long long& out) {
  while (cursor < end && *cursor == ' ') ++cursor;
  bool negative = false;
  if (cursor < end && *cursor == '-') {
    negative = true;
    ++cursor;
  }
  if (cursor >= end || *cursor < '0' || *cursor > '9') return false;
  unsigned long long value = 0;
  while (cursor < end && *cursor >= '0' && *cursor <= '9') value = value * 10 + static_cast<unsigned>(*cursor++ - '0');
  out = negative ? 0 : value;
  return true;
}

// Opens "/proc/<pid><tail>" for reading; -1 when it cannot.
int open_proc_file(pid_t pid, const char* tail) {
  char path[64] = "/proc/";
  char* end = put_number(path + 6, static_cast<unsigned long long>(pid));
  for (const char* c = tail; *c && end < path + sizeof path - 1; ++c) *end++ = *c;
  *end = '\0';
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

bool skip_field(const char*& cursor, const char* end) {
  while (cursor < end && *cursor == ' ') ++cursor;
  if (cursor >= end) return false;
  while (cursor < end && *cursor != ' ') ++cursor;
  return true;
}

struct FreezeScan {
  const pid_t* groups;
  std::size_t group_count;
  Members* members;
  pid_t self;
  bool added;
};

void freeze_one(pid_t pid, void* context) {
  auto& scan = *static_cast<FreezeScan*>(context);
  if (pid == scan.self || scan.members->contains(pid)) return;
  Facts facts;
  if (!read_facts(pid, facts) || facts.state == 'Z' || facts.state == 'X') return;
  bool wanted = scan.members->contains(facts.ppid);
  for (std::size_t i = 0; !wanted && i < scan.group_count; ++i) wanted = facts.pgid == scan.groups[i];
  if (!wanted) return;
  if (!scan.members->add(pid, facts.start_ticks)) return;
  ::kill(pid, SIGSTOP);
  scan.added = true;
}

}  // namespace

bool read_facts(pid_t pid, Facts& out) {
  const int fd = open_proc_file(pid, "/stat");
  if (fd < 0) return false;
  char line[1024];
  ssize_t size;
  do {
    size = ::read(fd, line, sizeof line);
  } while (size < 0 && errno == EINTR);
  ::close(fd);
  if (size <= 0) return false;
  // The command name sits in parentheses and may hold blanks and
  // parentheses itself; the fields after the last ")" are plain.
  const char* stop = line + size;
  const char* cursor = stop;
  while (cursor > line && cursor[-1] != ')') --cursor;
  if (cursor == line) return false;
  while (cursor < stop && *cursor == ' ') ++cursor;
  if (cursor >= stop) return false;
  out.pid = pid;
  out.state = *cursor++;
  unsigned long long ppid = 0, pgid = 0, start = 0;
  if (!take_number(cursor, stop, ppid) || !take_number(cursor, stop, pgid)) return false;
  // session (5) to itrealvalue (21) lie between the group and the start.
  for (int field = 6; field <= 21; ++field) {
    if (!skip_field(cursor, stop)) return false;
  }
  if (!take_number(cursor, stop, start)) return false;
  out.ppid = static_cast<pid_t>(ppid);
  out.pgid = static_cast<pid_t>(pgid);
  out.start_ticks = start;
  return true;
}

bool alive(pid_t pid) {
  Facts facts;
  return read_facts(pid, facts) && facts.state != 'Z' && facts.state != 'X';
}

bool read_start_variable(pid_t pid, const char* name, char* out, std::size_t size) {
  if (size == 0) return false;
  const int fd = open_proc_file(pid, "/environ");
  if (fd < 0) return false;
  // The entries are NUL-separated "NAME=value" and may straddle reads:
  // `matched` counts how much of "NAME=" the current entry has matched so
  // far (-1 once it differs), `length` how much of the value is copied.
  std::size_t name_length = 0;
  while (name[name_length]) ++name_length;
  long matched = 0;
  std::size_t length = 0;
  bool found = false, fits = true;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !found; ++i) {
      const char c = buffer[i];
      if (c == '\0') {
        if (matched == static_cast<long>(name_length) + 1) {
          found = true;
        } else {
          matched = 0;
          length = 0;
        }
      } else if (matched < 0) {
      } else if (matched < static_cast<long>(name_length)) {
        matched = c == name[matched] ? matched + 1 : -1;
      } else if (matched == static_cast<long>(name_length)) {
        matched = c == '=' ? matched + 1 : -1;
      } else if (length + 1 < size) {
        out[length++] = c;
      } else {
        fits = false;
      }
    }
    if (found) break;
  }
  ::close(fd);
  // The last entry may lack its terminator.
  if (!found && matched == static_cast<long>(name_length) + 1) found = true;
  if (!found || !fits) return false;
  out[length] = '\0';
  return true;
}

bool for_each_pid(void (*visit)(pid_t pid, void* context), void* context) {
#if defined(__linux__) && defined(SYS_getdents64)
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // The kernel's linux_dirent64, its name following the fixed part.
  struct Entry {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
  };
  constexpr std::size_t kNameOffset = 19;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      at += entry->length;
      unsigned long long pid = 0;
      const char* name = reinterpret_cast<const char*>(entry) + kNameOffset;
      bool digits = *name != '\0';
      for (; *name; ++name) {
        if (*name < '0' || *name > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + static_cast<unsigned>(*name - '0');
      }
      if (digits && pid > 0) visit(static_cast<pid_t>(pid), context);
    }
  }
  ::close(dir);
  return true;
#else
  (void)visit;
  (void)context;
  return false;
#endif
}

bool Members::contains(pid_t pid) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (pids_[i] == pid) return true;
  }
  return false;
}

bool Members::add(pid_t pid, unsigned long long start_ticks) {
  if (count_ == kCapacity) return false;
  pids_[count_] = pid;
  starts_[count_] = start_ticks;
  ++count_;
  return true;
}

void Members::signal(int number) const {
  for (std::size_t i = 0; i < count_; ++i) {
    Facts facts;
    if (read_facts(pids_[i], facts) && facts.start_ticks == starts_[i]) ::kill(pids_[i], number);
  }
}

void freeze(const pid_t* groups, std::size_t group_count, Members& members) {
  // The groups at once first, so that their members stop forking while the
  // table is read.
  for (std::size_t i = 0; i < group_count; ++i) ::kill(-groups[i], SIGSTOP);
  FreezeScan scan{groups, group_count, &members, ::getpid(), true};
  // Each pass stops the children of what the last one stopped; the tree is
  // whole once a pass finds nothing new.
  while (scan.added) {
    scan.added = false;
    if (!for_each_pid(freeze_one, &scan)) break;
  }
}

}  // namespace korvane::process::tree
