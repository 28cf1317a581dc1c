#include "core/setup/setup_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <tuple>

#include "core/support/durable.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/time.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "setup-";
constexpr std::string_view kSuffix = ".log";

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::error:
      break;
  }
  return "ERROR";
}

class StderrLogger final : public Logger {
 public:
  void write(LogLevel level, std::string_view message) override {
    const std::string line = "korvane.setup: " + std::string(message);
    if (level == LogLevel::info) log::info(line);
    if (level == LogLevel::error) log::error(line);
  }
};

// Appends each record to one open file. Records are whole writes under one
// lock, so a reader never sees two records mixed.
class FileLogger final : public Logger {
 public:
  explicit FileLogger(int fd) : fd_(fd) {}
  ~FileLogger() override { ::close(fd_); }
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void write(LogLevel level, std::string_view message) override {
    std::string record = local_log_time() + " " + std::string(level_name(level)) + " " + std::string(message) + "\n";
    std::lock_guard lock(mutex_);
    // A full disk loses log records, never the pass.
    [[maybe_unused]] const int lost = durable::write_all(fd_, record);
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// How logs sort, newest last: the time in the name, then the counter a
// second log of the same second carries. Names of another form sort by
// their text, before any counter.
std::tuple<std::string, long> log_order(const std::string& name) {
  std::string stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const auto dash = stem.rfind('-');
  // "YYYYMMDD-HHMMSS" has its own dash at index 8.
  if (dash != std::string::npos && dash > 8) {
    const std::string counter = stem.substr(dash + 1);
    if (!counter.empty() && std::all_of(counter.begin(), counter.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        counter.size() < 9) {
      return {stem.substr(0, dash), std::stol(counter)};
    }
  }
  return {stem, 1};
}

bool is_setup_log(const std::string& name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

}  // namespace

std::shared_ptr<Logger> shared_setup_logger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<StderrLogger>();
  return logger;
}

std::vector<fs::path> prune_setup_logs(const fs::path& folder, std::size_t keep) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (is_setup_log(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return log_order(a) > log_order(b); });
  std::vector<fs::path> deleted;
  for (std::size_t i = keep; i < names.size(); ++i) {
    const fs::path path = folder / names[i];
    if (fs::remove(path, error) && !error) deleted.push_back(path);
  }
  return deleted;
}

SetupLog create_setup_logger(const fs::path& root, bool verbose, std::chrono::system_clock::time_point now) {
  const fs::path folder = root / ".korvane" / "logs";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", folder);
  prune_setup_logs(folder, SETUP_LOG_RETENTION - 1);

  const std::string stamp = utc_compact_time(now);
  for (int counter = 1;; ++counter) {
    const std::string name =
        std::string(kPrefix) + stamp + (counter == 1 ? "" : "-" + std::to_string(counter)) + std::string(kSuffix);
    const fs::path path = folder / name;
    // Exclusive creation: a second pass in the same second takes the next
    // counter instead of appending to the first one's file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      files::throw_for_errno(errno, "create the setup log", path);
    }
    auto logger = std::make_shared<FileLogger>(fd);
    logger->debug(std::string("setup started; verbose=") + (verbose ? "true" : "false"));
    return SetupLog{std::move(logger), path};
  }
}

}  // namespace korvane::setup
