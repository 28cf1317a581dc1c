#include "core/downloads/setup_log.hpp"

#include <algorithm>
#include <vector>

#include "core/support/files.hpp"
#include "core/support/time.hpp"

namespace korvane::downloads {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeptLogs = 10;

// Deletes all but the newest `keep` setup logs (their names carry the UTC
// time, so the name order is the age order); a file that cannot go stays.
void prune(const fs::path& folder, std::size_t keep) {
  std::vector<fs::path> logs;
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("setup-") && name.ends_with(".log")) logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end(), std::greater<>());
  for (std::size_t i = keep; i < logs.size(); ++i) {
    std::error_code ignored;
    fs::remove(logs[i], ignored);
  }
}

}  // namespace

SetupLog SetupLog::create(const fs::path& root, bool verbose) {
  const fs::path folder = root / ".korvane" / "logs";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) files::throw_for_errno(error.value(), "create the folder", folder);
  prune(folder, kKeptLogs - 1);
  SetupLog log(folder / ("setup-" + utc_compact_time() + ".log"));
  log.debug(std::string("setup started; verbose=") + (verbose ? "true" : "false"));
  return log;
}

void SetupLog::write(std::string_view level, std::string_view message) const {
  std::string record = local_log_time() + " " + std::string(level) + " " + std::string(message);
  if (!record.ends_with('\n')) record.push_back('\n');
  files::append_line(path_, record);
}

}  // namespace korvane::downloads
