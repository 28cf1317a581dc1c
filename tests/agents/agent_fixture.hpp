#pragma once
// Helpers of the agent process tests: the scripted fake agent, process-table
// checks and small files.

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/git/repository.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

// True when `pid` no longer runs: absent from the process table, or a zombie
// waiting for whoever inherited it.
inline bool process_gone(pid_t pid) {
  const auto stat = files::read_text_if_exists("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Waits (bounded) for a process that was just killed to leave the table:
// the kernel finishes a SIGKILL asynchronously.
inline bool becomes_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A sandbox that confines nothing, for the cases about the agent's or the
// validator's own behaviour, whose scripts read and write files the test
// keeps outside the folder they work in.
// `folder` as a task's place: its own and its repository's shared git
// folder as git finds them (the same two for a repository's own checkout),
// or `folder/.git` for both where there is no repository.
inline sandbox::TaskPlace place_of(const fs::path& folder) {
  if (!fs::is_directory(folder)) return {folder, folder, folder / ".git", folder / ".git"};
  const git::GitResult found = async::run_blocking(
      git::git(folder, git::arguments("rev-parse", "--absolute-git-dir", "--git-common-dir"), false));
  const std::vector<std::string> lines = text::split(text::trim(found.stdout_text), '\n');
  if (found.returncode != 0 || lines.size() != 2) return {folder, folder, folder / ".git", folder / ".git"};
  const fs::path common = fs::path(lines[1]).is_relative() ? folder / lines[1] : fs::path(lines[1]);
  return {folder, folder, fs::path(lines[0]), fs::weakly_canonical(common)};
}

inline std::unique_ptr<sandbox::TaskSandbox> unconfined_sandbox(const fs::path& folder) {
  return async::run_blocking(sandbox::TaskSandbox::open(place_of(folder), true));
}

// A sandbox that confines the work of the agent `agent` in `worktree` (a
// repository's own checkout or one of its worktrees, standing for a task's
// worktree) as a task's is confined.
inline std::unique_ptr<sandbox::TaskSandbox> confined_sandbox(const fs::path& worktree, const fs::path& agent) {
  return async::run_blocking(sandbox::TaskSandbox::open(place_of(worktree), false, agent));
}

inline pid_t read_pid(const fs::path& path) {
  const auto text = files::read_text_if_exists(path);
  return text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
}

inline std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines = text::split(files::read_text_if_exists(path).value_or(""), '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The fake agent's script and the record of its calls in one folder.
class FakeAgentScript {
 public:
  FakeAgentScript() : script_(dir_.path() / "script.json"), record_(dir_.path() / "calls.jsonl") {
    ::setenv("FAKE_OPENCODE_SCRIPT", script_.c_str(), 1);
  }
  ~FakeAgentScript() { ::unsetenv("FAKE_OPENCODE_SCRIPT"); }

  // `runs` (and optionally "models", "record_env") as the fake's README
  // comment describes; the record file is added.
  void write(Json script) {
    script["record"] = record_.string();
    files::write_text(script_, script.dump());
    std::error_code ignored;
    fs::remove(fs::path(script_.string() + ".calls"), ignored);
  }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    for (const auto& line : read_lines(record_)) out.push_back(json::parse(line));
    return out;
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  files::TemporaryDirectory dir_{"korvane-fake-agent-"};
  fs::path script_;
  fs::path record_;
};

}  // namespace korvane::testing
