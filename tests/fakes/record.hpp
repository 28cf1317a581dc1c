#pragma once
// What the fake tools were asked: each run appends one JSON line {"tool",
// "argv", "cwd"} to the file KORVANE_FAKE_RECORD names (nothing when it is
// unset), so a test can check which installs and servers were requested.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvane::fakes {

inline void record_invocation(const std::string& tool, const std::vector<std::string>& args) {
  const char* file = std::getenv("KORVANE_FAKE_RECORD");
  if (!file || !*file) return;
  std::error_code error;
  const std::string line =
      nlohmann::ordered_json{{"tool", tool}, {"argv", args}, {"cwd", std::filesystem::current_path(error).string()},
                             {"pid", static_cast<long>(::getpid())}}
          .dump() +
      "\n";
  // One write of a whole line with O_APPEND: records of tools running at
  // once never mix.
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace korvane::fakes
