#include "core/support/durable.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvane::durable {
namespace {

class SystemDisk final : public Disk {
 public:
  ssize_t write(int fd, std::string_view bytes, off_t offset) override {
    return offset < 0 ? ::write(fd, bytes.data(), bytes.size()) : ::pwrite(fd, bytes.data(), bytes.size(), offset);
  }
  int sync(int fd) override { return ::fsync(fd); }
};

std::atomic<Disk*> current_disk{nullptr};

Disk& disk() {
  Disk* const chosen = current_disk.load(std::memory_order_acquire);
  return chosen ? *chosen : system_disk();
}

}  // namespace

Disk& system_disk() {
  static SystemDisk disk;
  return disk;
}

int write_all(int fd, std::string_view bytes, off_t offset) {
  Disk& target = disk();
  while (!bytes.empty()) {
    const ssize_t n = target.write(fd, bytes, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
  return 0;
}

int sync(int fd) {
  Disk& target = disk();
  for (;;) {
    if (target.sync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

UseDisk::UseDisk(Disk& disk) : previous_(current_disk.exchange(&disk, std::memory_order_acq_rel)) {}

UseDisk::~UseDisk() { current_disk.store(previous_, std::memory_order_release); }

}  // namespace korvane::durable
