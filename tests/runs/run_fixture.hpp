#pragma once
// What whole-program run tests and the admission benchmark share: a real git
// project in a temporary folder with its korvane.toml and test script, the
// fake inference server, and the run driver started as a child process that
// can be read, commanded and killed.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/harness.hpp"

namespace korvane::runs {

namespace fs = std::filesystem;
using fakes::Environment;
using fakes::Json;

fs::path run_driver_path();
fs::path scripted_agent_path();

// The run driver as a child process: its output lines parsed as JSON, its
// standard input open for live controls. Killed and reaped on destruction.
class Driver {
 public:
  Driver(const std::vector<std::string>& arguments, const Environment& environment, const fs::path& log);
  // Any program that speaks JSON lines, e.g. korvane-core itself; started
  // in `folder` when one is given.
  Driver(const fs::path& program, const std::vector<std::string>& arguments, const Environment& environment,
         const fs::path& log, const fs::path& folder = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  pid_t pid() const { return pid_; }
  // The first line (old or new) that `match` accepts; throws
  // std::runtime_error after `limit` or when the driver ends first.
  Json wait_for(const std::function<bool(const Json&)>& match,
                std::chrono::seconds limit = std::chrono::seconds(180));
  // The line of a status report that `match` accepts.
  Json wait_for_status(const std::function<bool(const Json&)>& match,
                       std::chrono::seconds limit = std::chrono::seconds(180));
  void send(const std::string& line);
  void kill(int signal_number);
  // Waits for the end; its exit code, or minus the signal.
  int wait(std::chrono::seconds limit = std::chrono::seconds(300));
  std::vector<Json> lines() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> lines_;
  bool ended_ = false;
  std::optional<int> status_;
};

// Polls `condition` every 20 ms; false when `limit` passed first.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(120));

// True when the process left the table (or is a zombie waiting for its
// parent).
bool process_gone(pid_t pid);
// Whether any process of the machine runs `command`: its arguments joined
// by spaces, as a sandbox's processes are seen from outside it too.
bool some_process_runs(const std::string& command);
std::vector<pid_t> read_pids(const fs::path& file);
// True when the run's record of its processes ("processes.json" in the run
// folder) holds the process group of every one of `pids`, all still alive:
// what a later start needs to stop them once the core is gone.
bool groups_recorded(const fs::path& run_dir, const std::vector<pid_t>& pids);
// The guardian a core started (its child named "korvane-guard"), or -1.
pid_t guardian_of(pid_t core);

// A process that descends from another, as the process table shows it now.
struct Descendant {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
  std::string command;  // its command line, arguments joined by blanks
};
// Every process descended from `root` by parentage, nearest first.
std::vector<Descendant> descendants_of(pid_t root);
// Gone from the table, a zombie, or its id taken by another process.
bool ended(const Descendant& process);

struct ProjectOptions {
  std::string agent;                        // the agent executable
  std::string model = "coder";              // [lmstudio] model
  int max_agents = 4;
  double poll_seconds = 0.25;
  std::vector<std::string> test_command = {"sh", "check.sh"};
  std::string extra_toml;                   // appended to korvane.toml
};

// A git project with a module test script: check.sh passes when every
// src/<name>.txt reads "<name> done".
class Project {
 public:
  explicit Project(const std::string& name = "korvane-run-test-");
  ~Project();
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
  const fs::path& root() const { return root_; }
  // A folder beside the project for scripts, gates and records.
  const fs::path& work() const { return work_; }
  // The driver's state folder (KORVANE_STATE_DIR), in `work`.
  fs::path state_folder() const { return work_ / "state"; }

  std::string git(const std::vector<std::string>& arguments, const fs::path& folder = {}) const;
  bool git_succeeds(const std::vector<std::string>& arguments, const fs::path& folder = {}) const;
  void write(const fs::path& relative, const std::string& content) const;
  void commit_all(const std::string& message, const fs::path& folder = {}) const;
  void configure(const fakes::FakeServer& server, const ProjectOptions& options) const;

  // Runs the driver's "create" to its end and returns the new run id.
  std::string create_run(const Json& plan, const std::vector<std::string>& options, const Environment& environment) const;
  std::unique_ptr<Driver> start(const std::string& command, const std::string& run_id,
                                const std::vector<std::string>& options, const Environment& environment) const;

  fs::path run_dir(const std::string& run_id) const { return root_ / ".korvane" / "runs" / run_id; }
  Json state(const std::string& run_id) const;
  std::vector<Json> journal(const std::string& run_id, const std::string& name) const;
  // The events.jsonl lines of one event name.
  std::vector<Json> events(const std::string& run_id, const std::string& name) const;

 private:
  Environment with_state_folder(Environment environment) const;

  fs::path base_;
  fs::path root_;
  fs::path work_;
};

// The fake LM Studio with one loaded model "coder" (parallel 4) and a
// reviewer that approves every change.
Json fake_server_script(const Json& agents = Json::array(), const Json& chats = Json::array());

// The plan entry of one task.
Json task(const std::string& id, const std::string& title, const std::vector<std::string>& depends_on = {});

}  // namespace korvane::runs
