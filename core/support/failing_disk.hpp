#pragma once
// For tests: a disk that fills up on demand.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "core/support/durable.hpp"

namespace korvane::durable {

// Passes writes and flushes to the system's disk until the `nth` write from
// its making on (1 for the next one): that one writes only its first `room`
// bytes, as a disk that fills up in the middle of a write does (none: it
// fails), and it and every write after it that finds no room fail with
// `error`. Put it in place with UseDisk.
class FailingDisk final : public Disk {
 public:
  explicit FailingDisk(int nth, std::size_t room = 0, int error = ENOSPC)
      : before_(nth - 1), room_(room), error_(error) {}

  ssize_t write(int fd, std::string_view bytes, off_t offset) override {
    ++writes_;
    if (before_.fetch_sub(1) > 0) return system_disk().write(fd, bytes, offset);
    const std::size_t room = room_.exchange(0);
    if (room == 0) {
      errno = error_;
      return -1;
    }
    return system_disk().write(fd, bytes.substr(0, std::min(room, bytes.size())), offset);
  }
  int sync(int fd) override { return system_disk().sync(fd); }

  // The writes asked for so far, failed ones included.
  int writes() const { return writes_.load(); }

 private:
  std::atomic<int> before_;
  std::atomic<std::size_t> room_;
  std::atomic<int> writes_{0};
  int error_;
};

}  // namespace korvane::durable
