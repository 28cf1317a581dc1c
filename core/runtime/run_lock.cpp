#include "core/runtime/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

RunLock::RunLock(const fs::path& run_dir) {
  const fs::path path = run_dir / "run.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) files::throw_for_errno(errno, "open the run lock", path);
  int result;
  do {
    result = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return;
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EWOULDBLOCK) {
    throw CoreError("The run " + run_dir.filename().string() +
                    " is already being driven by another Korvane process; stop it there before starting or "
                    "resuming it again.");
  }
  files::throw_for_errno(error, "lock", path);
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

void RunLock::check_free(const fs::path& run_dir) { RunLock probe(run_dir); }

bool RunLock::held(const fs::path& run_dir) {
  const fs::path path = run_dir / "run.lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A run that was never started has no lock file, and nothing drives it.
  if (fd < 0) return false;
  int result;
  do {
    result = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  const bool taken = result != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

}  // namespace korvane::runtime
