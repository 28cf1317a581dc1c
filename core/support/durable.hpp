#pragma once
// The one way the core's durable files reach the disk: the run state, the
// journals and every other atomically replaced document, a download's
// ".part", the run lock and the setup log write their bytes and flush them
// here. Tests put a disk in place that fails on demand, to show what a full
// disk does to each of them.

#include <sys/types.h>

#include <string_view>

namespace korvane::durable {

// The system calls behind the writes. Both may be called from any thread.
class Disk {
 public:
  virtual ~Disk() = default;
  // One write(2) at the descriptor's position, or pwrite(2) at `offset`
  // when it is 0 or more: the byte count, or -1 with errno set.
  virtual ssize_t write(int fd, std::string_view bytes, off_t offset) = 0;
  // fsync(2): 0, or -1 with errno set.
  virtual int sync(int fd) = 0;
};

// The operating system's disk.
Disk& system_disk();

// Writes all of `bytes` to `fd`, at its position or from `offset` on when
// that is 0 or more, through interrupted and short writes. 0 when all were
// written, else the errno of the write that failed (EIO for one that wrote
// nothing); what went before it stays written.
int write_all(int fd, std::string_view bytes, off_t offset = -1);
// Flushes `fd` to the disk, through interrupted calls: 0 or the errno.
int sync(int fd);

// Puts `disk` in place of the system's for the writes of every thread while
// it lives; for tests, one at a time.
class UseDisk {
 public:
  explicit UseDisk(Disk& disk);
  ~UseDisk();
  UseDisk(const UseDisk&) = delete;
  UseDisk& operator=(const UseDisk&) = delete;

 private:
  Disk* previous_;
};

}  // namespace korvane::durable
