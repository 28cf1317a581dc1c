#pragma once
// The setup log a model download writes: <root>/.korvane/logs/setup-<UTC
// YYYYMMDD-HHMMSS>.log, one "<local time> <LEVEL> <message>" record per
// call, at most ten such logs kept per folder.
//
// The setup area keeps setup logs for its own passes as well; this is the
// download's own small writer of the same format until that one serves both.

#include <filesystem>
#include <string_view>

namespace korvane::downloads {

class SetupLog {
 public:
  // Creates the folder, prunes it to the newest nine logs and starts a new
  // one with its "setup started" record. Fails with the file system's error.
  static SetupLog create(const std::filesystem::path& root, bool verbose = false);

  const std::filesystem::path& path() const { return path_; }
  void debug(std::string_view message) const { write("DEBUG", message); }
  void info(std::string_view message) const { write("INFO", message); }
  void error(std::string_view message) const { write("ERROR", message); }

 private:
  explicit SetupLog(std::filesystem::path path) : path_(std::move(path)) {}
  void write(std::string_view level, std::string_view message) const;

  std::filesystem::path path_;
};

}  // namespace korvane::downloads
