#include "core/runtime/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/log.hpp"
#include "core/support/process_tree.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLedgerName = "processes.json";

// What /proc/<pid>/stat says; nullopt when the process is gone.
std::optional<process::tree::Facts> read_facts(int pid) {
  process::tree::Facts facts;
  if (!process::tree::read_facts(static_cast<pid_t>(pid), facts)) return std::nullopt;
  return facts;
}

std::vector<int> all_pids() {
  std::vector<int> out;
  process::tree::for_each_pid([](pid_t pid, void* list) { static_cast<std::vector<int>*>(list)->push_back(pid); },
                              &out);
  return out;
}

// The core's direct children: the kernel's per-thread child lists, or a
// scan of the process table where those are not available.
std::vector<int> own_children() {
  std::vector<int> out;
  std::error_code error;
  bool listed = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
    const auto text = files::read_text_if_exists(entry.path() / "children");
    if (!text) continue;
    listed = true;
    for (const std::string& word : text::split_whitespace(*text)) out.push_back(std::atoi(word.c_str()));
  }
  if (listed) return out;
  const int self = static_cast<int>(::getpid());
  for (int pid : all_pids()) {
    if (auto facts = read_facts(pid); facts && facts->ppid == self) out.push_back(pid);
  }
  return out;
}

std::string boot_id() {
  return text::trim(files::read_text_if_exists("/proc/sys/kernel/random/boot_id").value_or(""));
}

std::string working_folder(int pid) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
  return error ? std::string() : target.string();
}

bool inside(const std::string& path, const std::string& root) {
  return !root.empty() && (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                            path[root.size()] == '/'));
}

// The leader still exists (a zombie counts) and is the process recorded.
bool leader_alive(const RecordedGroup& group) {
  const auto facts = read_facts(group.pgid);
  return facts && facts->start_ticks == group.start_ticks;
}

// The members of a recorded group that are verifiably the recorded group's:
// a process id of a group cannot be reused while any member is left, so
// with the leader there (same start time) every member is the group's, and
// without it a member must have started no earlier than the leader.
std::vector<int> verified_members(const RecordedGroup& group) {
  std::vector<int> out;
  const auto leader = read_facts(group.pgid);
  if (leader && leader->start_ticks != group.start_ticks) return out;  // the id was reused
  for (int pid : all_pids()) {
    const auto facts = read_facts(pid);
    if (facts && facts->pgid == group.pgid && facts->start_ticks >= group.start_ticks) out.push_back(pid);
  }
  return out;
}

}  // namespace

ProcessLedger::ProcessLedger(fs::path run_dir, fs::path worktree_root) : path_(std::move(run_dir) / kLedgerName) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(worktree_root, error);
  worktree_root_ = (error ? worktree_root : canonical).string();
}

void ProcessLedger::sample() {
  std::set<RecordedGroup> next;
  for (const RecordedGroup& group : groups_) {
    if (leader_alive(group)) next.insert(group);
  }
  for (int pid : own_children()) {
    const auto facts = read_facts(pid);
    if (!facts || facts->pgid != pid) continue;
    if (!inside(working_folder(pid), worktree_root_)) continue;
    next.insert(RecordedGroup{pid, facts->start_ticks});
  }
  if (next == groups_) return;
  groups_ = std::move(next);
  write();
}

void ProcessLedger::clear() {
  groups_.clear();
  std::error_code error;
  fs::remove(path_, error);
}

void ProcessLedger::write() const {
  if (groups_.empty()) {
    std::error_code error;
    fs::remove(path_, error);
    return;
  }
  Json groups = Json::array();
  for (const RecordedGroup& group : groups_) {
    groups.push_back(Json{{"pgid", group.pgid}, {"start_ticks", group.start_ticks}});
  }
  const Json document = {{"boot_id", boot_id()}, {"core_pid", static_cast<int>(::getpid())}, {"groups", groups}};
  try {
    files::atomic_write(path_, json::document(document, true));
  } catch (const std::exception& error) {
    log::warning(std::string("Could not record the run's processes: ") + error.what());
  }
}

int stop_leftover_processes(const fs::path& run_dir) {
  const fs::path path = run_dir / kLedgerName;
  const auto text = files::read_text_if_exists(path);
  if (!text) return 0;
  const auto document = json::try_parse(*text);
  std::vector<RecordedGroup> groups;
  if (document && json::get_string(*document, "boot_id") == boot_id()) {
    if (const Json* list = json::get_array(*document, "groups")) {
      for (const Json& item : *list) {
        const auto pgid = json::get_integer(item, "pgid");
        const auto start = json::get_integer(item, "start_ticks");
        if (pgid && start && *pgid > 1 && *start >= 0) {
          groups.push_back(RecordedGroup{static_cast<int>(*pgid), static_cast<unsigned long long>(*start)});
        }
      }
    }
  }
  const int own_group = static_cast<int>(::getpgrp());
  const int self = static_cast<int>(::getpid());
  int stopped = 0;
  std::vector<RecordedGroup> remaining;
  for (const RecordedGroup& group : groups) {
    if (group.pgid == own_group || group.pgid == self) continue;
    const std::vector<int> members = verified_members(group);
    for (int pid : members) {
      if (pid == self) continue;
      if (::kill(pid, SIGKILL) == 0) ++stopped;
    }
    if (!members.empty()) remaining.push_back(group);
  }
  // SIGKILL cannot be refused, but the processes take a moment to go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!remaining.empty() && std::chrono::steady_clock::now() < until) {
    std::erase_if(remaining, [](const RecordedGroup& group) {
      for (int pid : verified_members(group)) {
        // A zombie waits for its new parent; it does no more work.
        if (const auto facts = read_facts(pid); facts && facts->state != 'Z') return false;
      }
      return true;
    });
    if (!remaining.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stopped > 0) log::info("Stopped " + std::to_string(stopped) + " processes left by an earlier core of this run.");
  std::error_code error;
  fs::remove(path, error);
  return stopped;
}

}  // namespace korvane::runtime
