#include "core/runtime/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/layout/layout.hpp"
#include "core/support/durable.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

namespace {

// flock without the retries an interrupted call needs; 0 or errno.
int lock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// The whole file through its descriptor.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace

RunLock::RunLock(const fs::path& run_dir) : path_(run_dir / "run.lock") {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) files::throw_for_errno(errno, "open the run lock", path_);
  const int error = lock(fd_, LOCK_EX);
  if (error == 0) return;
  ::close(fd_);
  fd_ = -1;
  if (error == EWOULDBLOCK) {
    throw CoreError("The run " + run_dir.filename().string() +
                    " is already being driven by another Korvane process; stop it there before starting or "
                    "resuming it again.");
  }
  files::throw_for_errno(error, "lock", path_);
}

RunLock::~RunLock() {
  if (fd_ < 0) return;
  // What a reader finds while the next holder has yet to write is nothing,
  // not this run's models.
  [[maybe_unused]] const int ignored = ::ftruncate(fd_, 0);
  ::close(fd_);
}

void RunLock::hold(const std::vector<std::string>& models) {
  const std::string text = json::compact(Json{{"pid", static_cast<long long>(::getpid())}, {"models", models}});
  if (::ftruncate(fd_, 0) != 0) files::throw_for_errno(errno, "write the run lock", path_);
  if (const int error = durable::write_all(fd_, text, 0)) files::throw_for_errno(error, "write the run lock", path_);
}

void RunLock::check_free(const fs::path& run_dir) { RunLock probe(run_dir); }

bool RunLock::held(const fs::path& run_dir) {
  const fs::path path = run_dir / "run.lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A run that was never started has no lock file, and nothing drives it.
  if (fd < 0) return false;
  const bool taken = lock(fd, LOCK_SH) == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

std::set<std::string> models_held_elsewhere(const fs::path& root) {
  std::set<std::string> held;
  std::error_code error;
  for (fs::directory_iterator it(layout::runs_folder(root), error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path() / "run.lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A lock this probe can share is held by nobody.
    const int busy = lock(fd, LOCK_SH);
    if (busy == 0) ::flock(fd, LOCK_UN);
    const std::string text = busy == EWOULDBLOCK ? read_all(fd) : std::string();
    ::close(fd);
    const auto value = json::try_parse(text);
    if (!value || !value->is_object()) continue;
    const auto pid = json::get_integer(*value, "pid");
    if (!pid || *pid == static_cast<long long>(::getpid())) continue;
    const Json* models = json::get_array(*value, "models");
    if (!models) continue;
    for (const Json& model : *models) {
      if (model.is_string()) held.insert(model.get<std::string>());
    }
  }
  return held;
}

}  // namespace korvane::runtime
