#pragma once
// The setup log: what a setup pass, a command-line download or a
// verification did, kept as a file the user can read afterwards.
//
// Each file is <root>/.korvane/logs/setup-<UTC YYYYMMDD-HHMMSS>.log, UTF-8,
// one record per write: the local time as "YYYY-MM-DD HH:MM:SS,mmm", the
// level ("DEBUG", "INFO", "ERROR") and the message (which may span lines),
// separated by blanks. A log created in a second that already has one gets
// "-2", "-3", ... before ".log", so two passes never share a file.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace korvane::setup {

enum class LogLevel { debug, info, error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(LogLevel level, std::string_view message) = 0;

  void debug(std::string_view message) { write(LogLevel::debug, message); }
  void info(std::string_view message) { write(LogLevel::info, message); }
  void error(std::string_view message) { write(LogLevel::error, message); }
};

// The logger for setup work that opened no log file: its info and error
// records go to the core's diagnostics stream (standard error), debug
// records nowhere.
std::shared_ptr<Logger> shared_setup_logger();

// Log files kept per logs folder.
inline constexpr std::size_t SETUP_LOG_RETENTION = 10;

struct SetupLog {
  std::shared_ptr<Logger> logger;
  std::filesystem::path path;
};

// Creates <root>/.korvane/logs, prunes it to the newest 9 logs, creates the
// new file (named for `now` in UTC) and writes "setup started;
// verbose=<true|false>" at debug level. Fails with the file system's error.
SetupLog create_setup_logger(const std::filesystem::path& root, bool verbose = false,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Deletes every "setup-*.log" in `folder` but the newest `keep` (newest by
// the time in the name, then by its counter); a file that cannot be deleted
// is skipped. The deleted paths.
std::vector<std::filesystem::path> prune_setup_logs(const std::filesystem::path& folder,
                                                    std::size_t keep = SETUP_LOG_RETENTION);

}  // namespace korvane::setup
