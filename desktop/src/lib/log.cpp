#include "desktop/src/lib/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace korvane::shell::log {
namespace {

// One old file is kept beside the current one.
constexpr off_t kRotateBytes = 4 * 1024 * 1024;

std::mutex mutex;
int file = -1;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write(std::string_view level, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line = std::string(stamp) + " " + std::string(level) + " korvane-desktop: ";
  line += message;
  line += '\n';
  const std::lock_guard lock(mutex);
  write_all(STDOUT_FILENO, line);
  if (file >= 0) write_all(file, line);
}

}  // namespace

void open_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const auto path = folder / "korvane-desktop.log";
  if (std::filesystem::file_size(path, ignored) > static_cast<std::uintmax_t>(kRotateBytes)) {
    std::filesystem::rename(path, folder / "korvane-desktop.log.1", ignored);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::lock_guard lock(mutex);
  if (file >= 0) ::close(file);
  file = fd;
}

void info(std::string_view message) { write("INFO", message); }
void warning(std::string_view message) { write("WARN", message); }
void error(std::string_view message) { write("ERROR", message); }

}  // namespace korvane::shell::log
