#include "core/setup/started_servers.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;

struct StartedServer {
  pid_t pid;
  std::string name;
};

struct Registry {
  std::mutex mutex;
  std::vector<StartedServer> servers;

  // Collects the servers that have ended, so their ids are never signalled
  // after the system may have given them to another process.
  void forget_ended() {
    std::erase_if(servers, [](const StartedServer& server) { return process::reap_detached(server.pid); });
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// The real user id of a process, from /proc/<pid>/status.
std::optional<uid_t> real_uid(const fs::path& folder) {
  const auto status = files::read_text_if_exists(folder / "status");
  if (!status) return std::nullopt;
  for (const auto& line : text::split(*status, '\n')) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long value = -1;
    if (fields >> value && value >= 0) return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

// The name the kernel records for a process: its program's file name (for
// a script, the script's), cut to 15 bytes; the program's own file name
// when the recorded one is a cut.
std::string process_name(const fs::path& folder) {
  std::string name = files::read_text_if_exists(folder / "comm").value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  constexpr std::size_t kRecordedLength = 15;
  if (name.size() == kRecordedLength) {
    std::error_code error;
    const fs::path program = fs::read_symlink(folder / "exe", error);
    if (!error && program.filename().string().starts_with(name)) return program.filename().string();
  }
  return name;
}

}  // namespace

void remember_started_server(pid_t pid, std::string program_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.forget_ended();
  r.servers.push_back({pid, std::move(program_name)});
}

int stop_started_servers(std::string_view program_name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.forget_ended();
  int signalled = 0;
  for (const auto& server : r.servers) {
    // Each server leads its own session, whose group carries its id.
    if (server.name == program_name && ::kill(-server.pid, SIGTERM) == 0) ++signalled;
  }
  return signalled;
}

bool can_list_processes() {
  std::error_code error;
  return fs::is_directory("/proc/self", error);
}

int stop_own_processes_named(std::string_view program_name) {
  if (program_name.empty() || !can_list_processes()) return 0;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  int signalled = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    if (process_name(entry.path()) != program_name) continue;
    if (real_uid(entry.path()) != me) continue;
    if (::kill(pid, SIGTERM) == 0) ++signalled;
  }
  return signalled;
}

}  // namespace korvane::setup
