/*
 * Writes timestamped diagnostic lines to standard error; the three public functions differ only in
 * the level they pass to write_line.
 */
#include "core/support/log.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "core/support/time.hpp"

namespace korvane::log {
namespace {

void write_line(std::string_view level, std::string_view message) {
  static std::mutex mutex;
  std::string line = local_log_time() + " " + std::string(level) + " " + std::string(message) + "\n";
  std::lock_guard lock(mutex);
  std::string_view rest(line);
  // One write may take only part of the line; the rest is sent under the same lock, so lines from
  // other threads cannot land in between.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void info(std::string_view message) { write_line("INFO", message); }
void warning(std::string_view message) { write_line("WARNING", message); }
void error(std::string_view message) { write_line("ERROR", message); }

}  // namespace korvane::log
