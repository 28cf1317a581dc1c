#include "tests/runs/run_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <set>
#include <stdexcept>

#include "core/support/process_tree.hpp"

extern char** environ;

namespace korvane::runs {

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> merged_environment(const Environment& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : changes) replaced = replaced || key == name;
    if (!replaced) out.push_back(text);
  }
  // A name changed twice takes its last value.
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const bool later = std::any_of(std::next(it), changes.end(), [&](const auto& c) { return c.first == it->first; });
    if (it->second && !later) out.push_back(it->first + "=" + *it->second);
  }
  return out;
}

struct Completed {
  int status = -1;
  std::string out;
};

// Runs a program to its end, standard output captured, standard error to
// `log` (or the test's own).
Completed run_program(const std::vector<std::string>& argv, const fs::path& folder, const Environment& environment,
                      const fs::path& log = {}) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!log.empty()) posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto env_text = merged_environment(environment);
  std::vector<char*> env;
  for (const auto& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  pid_t pid;
  const int error = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (error != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(error));
  }
  Completed result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

}  // namespace

fs::path run_driver_path() { return KORVANE_RUN_DRIVER_PATH; }
fs::path scripted_agent_path() { return KORVANE_SCRIPTED_AGENT_PATH; }

// ------------------------------------------------------------------ driver

Driver::Driver(const std::vector<std::string>& arguments, const Environment& environment, const fs::path& log)
    : Driver(run_driver_path(), arguments, environment, log) {}

Driver::Driver(const fs::path& program, const std::vector<std::string>& arguments, const Environment& environment,
               const fs::path& log, const fs::path& folder) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto env_text = merged_environment(environment);
  std::vector<char*> env;
  for (const auto& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (error != 0) throw std::runtime_error(std::string("could not start the run driver: ") + std::strerror(error));
  stdin_fd_ = in_pipe[1];
  const int out_fd = out_pipe[0];
  reader_ = std::thread([this, out_fd] {
    std::string pending;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        Json line = Json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        std::lock_guard guard(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
      }
    }
    ::close(out_fd);
    std::lock_guard guard(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

Driver::~Driver() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

Json Driver::wait_for(const std::function<bool(const Json&)>& match, std::chrono::seconds limit) {
  std::unique_lock guard(mutex_);
  std::size_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) return lines_[seen];
    }
    if (ended_) throw std::runtime_error("the run driver ended before the awaited line");
    if (changed_.wait_until(guard, until) == std::cv_status::timeout) {
      throw std::runtime_error("the awaited run driver line did not come in time");
    }
  }
}

Json Driver::wait_for_status(const std::function<bool(const Json&)>& match, std::chrono::seconds limit) {
  return wait_for([&](const Json& line) { return line.value("event", "") == "status" && match(line); }, limit);
}

void Driver::send(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(stdin_fd_, text.data(), text.size());
}

void Driver::kill(int signal_number) { ::kill(pid_, signal_number); }

int Driver::wait(std::chrono::seconds limit) {
  if (status_) return *status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -SIGKILL;
      throw std::runtime_error("the run driver did not end in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return *status_;
}

std::vector<Json> Driver::lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

// ------------------------------------------------------------------ helpers

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

bool some_process_runs(const std::string& command) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string line = read_file(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line == command) return true;
  }
  return false;
}

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

pid_t guardian_of(pid_t core) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == core && stat.substr(open + 1, close - open - 1) == "korvane-guard") return std::atoi(name.c_str());
  }
  return -1;
}

std::vector<Descendant> descendants_of(pid_t root) {
  std::vector<process::tree::Facts> table;
  process::tree::for_each_pid(
      [](pid_t pid, void* out) {
        process::tree::Facts facts;
        if (process::tree::read_facts(pid, facts)) static_cast<std::vector<process::tree::Facts>*>(out)->push_back(facts);
      },
      &table);
  std::set<pid_t> family{root};
  std::vector<Descendant> out;
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& facts : table) {
      if (family.count(facts.pid) || !family.count(facts.ppid)) continue;
      family.insert(facts.pid);
      std::string command = read_file("/proc/" + std::to_string(facts.pid) + "/cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      while (!command.empty() && command.back() == ' ') command.pop_back();
      out.push_back(Descendant{facts.pid, facts.start_ticks, std::move(command)});
      grown = true;
    }
  }
  return out;
}

bool ended(const Descendant& process) {
  process::tree::Facts now;
  if (!process::tree::read_facts(process.pid, now)) return true;
  return now.start_ticks != process.start_ticks || now.state == 'Z' || now.state == 'X';
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> out;
  std::istringstream in(read_file(file));
  std::string word;
  while (in >> word) out.push_back(static_cast<pid_t>(std::atoi(word.c_str())));
  return out;
}

bool groups_recorded(const fs::path& run_dir, const std::vector<pid_t>& pids) {
  const Json record = Json::parse(read_file(run_dir / "processes.json"), nullptr, false);
  if (!record.is_object() || !record.contains("groups")) return false;
  std::vector<pid_t> groups;
  for (const auto& group : record["groups"]) groups.push_back(group.value("pgid", 0));
  for (const pid_t pid : pids) {
    const pid_t group = ::getpgid(pid);
    if (group < 0 || std::find(groups.begin(), groups.end(), group) == groups.end()) return false;
  }
  return true;
}

// ------------------------------------------------------------------ project

Project::Project(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  root_ = base_ / "project";
  work_ = base_ / "work";
  fs::create_directories(root_);
  fs::create_directories(work_);
  git({"init", "-q", "-b", "main"});
  write(".gitignore", ".korvane/\nkorvane.toml\n");
  write("README.md", "A project for run tests.\n");
  write("check.sh",
        "#!/bin/sh\n"
        "# Every module file holds the line its task promised.\n"
        "[ -n \"$VALIDATOR_PIDS\" ] && echo $$ >> \"$VALIDATOR_PIDS\"\n"
        "if [ -e hang ]; then sleep 300 & echo $! >> \"${VALIDATOR_PIDS:-/dev/null}\"; wait; fi\n"
        "status=0\n"
        "# Shell built-ins only: a long plan validates every module at each task.\n"
        "for file in src/*.txt; do\n"
        "  [ -e \"$file\" ] || continue\n"
        "  name=${file##*/}\n"
        "  name=${name%.txt}\n"
        "  line=\n"
        "  more=\n"
        "  { IFS= read -r line; IFS= read -r more || [ -n \"$more\" ]; } < \"$file\" && line=\"$line (and more lines)\"\n"
        "  if [ \"$line\" = \"$name done\" ]; then echo \"ok $file\"; else echo \"FAIL $file\"; status=1; fi\n"
        "done\n"
        "exit $status\n");
  write("shared.txt", "base\n");
  commit_all("initial");
}

Project::~Project() {
  std::error_code ignored;
  fs::remove_all(base_, ignored);
}

std::string Project::git(const std::vector<std::string>& arguments, const fs::path& folder) const {
  std::vector<std::string> argv{"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const Completed result = run_program(argv, folder.empty() ? root_ : folder, {});
  if (result.status != 0) throw std::runtime_error("git failed: " + arguments.front());
  return result.out;
}

bool Project::git_succeeds(const std::vector<std::string>& arguments, const fs::path& folder) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_program(argv, folder.empty() ? root_ : folder, {}).status == 0;
}

void Project::write(const fs::path& relative, const std::string& content) const {
  const fs::path target = root_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
}

void Project::commit_all(const std::string& message, const fs::path& folder) const {
  git({"add", "--all"}, folder);
  git({"commit", "-q", "-m", message}, folder);
}

void Project::configure(const fakes::FakeServer& server, const ProjectOptions& options) const {
  Json command = options.test_command;
  std::ostringstream toml;
  toml << "[inference]\nbackend = \"lmstudio\"\n\n"
       << "[lmstudio]\nbase_url = " << Json(server.url()).dump() << "\nmodel = " << Json(options.model).dump() << "\n"
       << "lms_executable = " << Json(fakes::fake_lms_path().string()).dump() << "\n"
       << "telemetry_poll_seconds = " << options.poll_seconds << "\n\n"
       << "[worker]\nexecutable = " << Json(options.agent).dump() << "\nmax_agents = " << options.max_agents
       << "\n\n[project]\ntest_command = " << command.dump() << "\n\n"
       << options.extra_toml;
  std::ofstream(root_ / "korvane.toml", std::ios::trunc) << toml.str();
}

Environment Project::with_state_folder(Environment environment) const {
  environment.insert(environment.begin(), {"KORVANE_STATE_DIR", state_folder().string()});
  return environment;
}

std::string Project::create_run(const Json& plan, const std::vector<std::string>& options,
                                const Environment& environment) const {
  const fs::path plan_file = work_ / "plan.json";
  std::ofstream(plan_file, std::ios::trunc) << plan.dump();
  std::vector<std::string> argv{run_driver_path().string(), "create", root_.string(), plan_file.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  const Completed result = run_program(argv, {}, with_state_folder(environment), work_ / "driver.log");
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const Json value = Json::parse(line, nullptr, false);
    if (value.is_object() && value.value("event", "") == "created") return value["run_id"];
    if (value.is_object() && value.value("event", "") == "failed") {
      throw std::runtime_error("run creation failed: " + value.value("error", ""));
    }
  }
  throw std::runtime_error("run creation printed no run id");
}

std::unique_ptr<Driver> Project::start(const std::string& command, const std::string& run_id,
                                       const std::vector<std::string>& options, const Environment& environment) const {
  std::vector<std::string> arguments{command, root_.string(), run_id};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return std::make_unique<Driver>(arguments, with_state_folder(environment), work_ / "driver.log");
}

Json Project::state(const std::string& run_id) const {
  return Json::parse(read_file(run_dir(run_id) / "state.json"));
}

std::vector<Json> Project::journal(const std::string& run_id, const std::string& name) const {
  std::vector<Json> out;
  std::istringstream lines(read_file(run_dir(run_id) / name));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> Project::events(const std::string& run_id, const std::string& name) const {
  std::vector<Json> out;
  for (Json& line : journal(run_id, "events.jsonl")) {
    if (line.value("event", "") == name) out.push_back(std::move(line));
  }
  return out;
}

// ------------------------------------------------------------------ plans

Json fake_server_script(const Json& agents, const Json& chats) {
  Json all_chats = chats;
  all_chats.push_back({{"match", "read-only code reviewer"},
                       {"replies", Json::array({R"({"approved": true, "reason": "the change does what the task asks", "findings": []})"})}});
  return Json{{"models", Json::array({{{"key", "coder"}}})},
              {"loaded", Json::array({{{"model", "coder"}, {"identifier", "coder"}, {"parallel", 4}}})},
              {"capacity", {{"tokens_per_second", 4000}, {"stream_tokens_per_second", 2000}, {"parallel", 4},
                            {"ttft_seconds", 0.01}}},
              {"agents", agents},
              {"chats", all_chats},
              {"default_reply", "Done."}};
}

Json task(const std::string& id, const std::string& title, const std::vector<std::string>& depends_on) {
  return Json{{"id", id},
              {"title", title},
              {"description", "Make " + id + " do what the plan says."},
              {"depends_on", depends_on},
              {"acceptance_criteria", Json::array({"src/" + id + ".txt reads \"" + id + " done\""})},
              {"files_hint", Json::array({"src/" + id + ".txt"})}};
}

}  // namespace korvane::runs
