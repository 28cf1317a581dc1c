// bench_admission: how fast each admission scheduler gets a plan done
// against an inference server that has a capacity knee, and what the core
// itself costs per task.
//
// Part 1: a 24-task plan whose agents each make two streamed chat calls of
// 250 tokens to the fake LM Studio. The server streams at most 200 tokens
// per second to one request and 800 in all, so its throughput stops growing
// past four concurrent generations (the knee) and past it every stream
// slows down as the shared rate is split. Its instance has eight parallel
// slots, as a user may configure more slots than the machine has
// throughput for; the run's parallel limit is the slot count, so the
// schedulers can go past the knee. Time to first token is 0.3 s plus 0.01 s
// per other request on the instance, and includes any wait for a slot. The
// generations take about as long as the rest of a task (worktree, check,
// review, merge), so the knee shows in the makespans. The fake `lms`
// reports the requests waiting for a slot and each generation's speed; the
// capacity profile holds what a calibration at concurrency 1 measures. The
// poll interval and the controller's cooldown are scaled down so that the
// controller can move within a run. Printed: the makespan of naive, fixed
// 1, 2, 4 and 8 and adaptive, each as a ratio to the best fixed
// concurrency, the peak queue and requests in flight the server saw, and
// the run's final target.
//
// Part 2: a 500-task plan whose agent finishes at once: the core's own CPU
// time per task beside the CPU time of the git commands it ran, and the
// core's cost in trivial git commands, which carries from one machine to
// another (BENCH_ADMISSION_COST_TASKS sets another length).
//
// Prints figures; asserts nothing.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/support/process.hpp"
#include "tests/runs/run_fixture.hpp"

using namespace korvane;
using namespace korvane::runs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTasks = 24;
constexpr int kKnee = 4;
constexpr int kSlots = 8;
constexpr int kStreamTokensPerSecond = 200;
constexpr int kCallTokens = 250;
constexpr int kChatCalls = 2;
constexpr double kTtftSeconds = 0.3;

Json plan_of(int count, const std::string& prefix) {
  Json tasks = Json::array();
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%s%03d", prefix.c_str(), i);
    tasks.push_back(task(id, std::string("Module ") + id));
  }
  return Json{{"goal", "Build " + std::to_string(count) + " modules"}, {"tasks", tasks}};
}

// One step per task: `chat_calls` streamed calls, then the module file.
Json agent_script(const Json& plan, int chat_calls) {
  Json tasks = Json::array();
  for (const Json& entry : plan["tasks"]) {
    const std::string id = entry["id"];
    tasks.push_back({{"match", "Task: " + entry["title"].get<std::string>() + "\n"},
                     {"attempts", Json::array({{{"chat_calls", chat_calls},
                                                {"chat_marker", "bench-work"},
                                                {"write", {{"src/" + id + ".txt", id + " done"}}}}})}});
  }
  return Json{{"tasks", tasks}, {"default", Json::object()}};
}

Json server_script() {
  Json script = fake_server_script(Json::array(), Json::array({{{"match", "bench-work"},
                                                                {"replies", Json::array({{{"tokens", kCallTokens}}})}}}));
  script["loaded"] = Json::array({{{"model", "coder"}, {"identifier", "coder"}, {"parallel", kSlots}}});
  script["capacity"] = {{"tokens_per_second", kStreamTokensPerSecond * kKnee},
                        {"stream_tokens_per_second", kStreamTokensPerSecond},
                        {"parallel", kSlots},
                        {"ttft_seconds", kTtftSeconds},
                        {"ttft_growth_seconds", 0.01}};
  return script;
}

// What a capacity calibration of this server at concurrency 1 would have
// stored, so that the adaptive scheduler has its baseline.
Json capacity_profile() {
  return Json{{"model", {{"key", "coder"}}},
              {"lmstudio", {{"parallel_limit", kSlots}}},
              {"recommended_starting_concurrency", 1},
              {"safe_max_concurrency", kSlots},
              {"tested_concurrency",
               {{"1", {{"median_ttft_seconds", kTtftSeconds}, {"generation_tokens_per_second", kStreamTokensPerSecond}}}}}};
}

struct Mode {
  std::string name;
  std::vector<std::string> options;
};

struct Outcome {
  double makespan = 0;
  int peak_queue = 0;
  int peak_in_flight = 0;
  int merged = 0;
  int final_target = 0;
  Json finished;
};

Environment agent_environment(const Project& project, const fakes::FakeServer& server, const Json& script) {
  const fs::path path = project.work() / "agent.json";
  std::ofstream(path, std::ios::trunc) << script.dump();
  Environment environment = server.lms_environment();
  environment.emplace_back("SCRIPTED_AGENT_SCRIPT", path.string());
  return environment;
}

// The run folder (journals of telemetry, decisions and status) outlives the
// temporary project when BENCH_ADMISSION_KEEP names a folder.
void keep_run_folder(const Project& project, const std::string& run_id, const std::string& name) {
  const char* keep = std::getenv("BENCH_ADMISSION_KEEP");
  if (!keep || !*keep) return;
  const fs::path target = fs::path(keep) / name;
  fs::remove_all(target);
  fs::create_directories(target.parent_path());
  fs::copy(project.run_dir(run_id), target, fs::copy_options::recursive);
}

Outcome run_mode(const Mode& mode) {
  Project project("korvane-bench-admission-");
  fakes::FakeServer server("lmstudio", server_script(), "", {"--threads", "64"});
  ProjectOptions options;
  options.agent = scripted_agent_path().string();
  options.max_agents = 8;
  project.configure(server, options);
  fs::create_directories(project.root() / ".korvane");
  std::ofstream(project.root() / ".korvane" / "capacity.json") << capacity_profile().dump(2);
  const Json plan = plan_of(kTasks, "m");
  Environment environment = agent_environment(project, server, agent_script(plan, kChatCalls));
  const std::string run_id = project.create_run(plan, mode.options, environment);

  std::atomic<bool> done{false};
  Outcome outcome;
  std::thread watcher([&] {
    while (!done) {
      try {
        const Json state = server.state();
        outcome.peak_queue = std::max(outcome.peak_queue, state.value("queued", 0));
        outcome.peak_in_flight = std::max(outcome.peak_in_flight, state.value("in_flight", 0));
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Clock::now();
  auto driver = project.start("start", run_id, {"--cooldown", "1.0"}, environment);
  outcome.finished = driver->wait_for([](const Json& line) { return line.value("event", "") == "finished"; },
                                      std::chrono::seconds(1800));
  outcome.makespan = std::chrono::duration<double>(Clock::now() - start).count();
  driver->wait();
  done = true;
  watcher.join();
  const Json state = project.state(run_id);
  for (const auto& [id, entry] : state["tasks"].items()) outcome.merged += entry["status"] == "merged";
  outcome.final_target = state["target_concurrency"];
  keep_run_folder(project, run_id, mode.name);
  return outcome;
}

double cpu_seconds_in(const fs::path& log) {
  std::ifstream in(log);
  double total = 0, user = 0, system = 0;
  while (in >> user >> system) total += user + system;
  return total;
}

// BENCH_ADMISSION_COST_TASKS sets the plan's length (500 when unset), to see
// how the cost per task grows with the plan.
int cost_task_count() {
  const char* value = std::getenv("BENCH_ADMISSION_COST_TASKS");
  const int count = value && *value ? std::atoi(value) : 0;
  return count > 0 ? count : 500;
}

void core_cost() {
  const int tasks = cost_task_count();
  Project project("korvane-bench-cost-");
  // Only the reviewer's short replies reach the server here; a quick first
  // token keeps the wall time down without changing the core's work.
  Json script = server_script();
  script["capacity"]["ttft_seconds"] = 0.05;
  fakes::FakeServer server("lmstudio", script, "", {"--threads", "64"});
  ProjectOptions options;
  options.agent = scripted_agent_path().string();
  options.max_agents = 8;
  project.configure(server, options);
  const Json plan = plan_of(tasks, "t");
  Environment environment = agent_environment(project, server, agent_script(plan, 0));
  // Every git the core starts goes through the meter first on the PATH.
  const fs::path meter_log = project.work() / "git-cpu.log";
  const std::string real_git = process::find_on_path("git", std::getenv("PATH"));
  environment.emplace_back("GIT_METER_REAL", real_git);
  environment.emplace_back("GIT_METER_LOG", meter_log.string());
  environment.emplace_back("PATH", std::string(KORVANE_GIT_METER_DIR) + ":" + std::getenv("PATH"));
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "8"}, environment);
  std::ofstream(meter_log, std::ios::trunc).close();

  const auto start = Clock::now();
  auto driver = project.start("start", run_id, {}, environment);
  const Json finished = driver->wait_for([](const Json& line) { return line.value("event", "") == "finished"; },
                                         std::chrono::seconds(3600));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  driver->wait();
  const double core = finished.value("cpu_seconds", 0.0);
  const double git = cpu_seconds_in(meter_log);
  int merged = 0;
  // Named: a range-for over a member of a temporary reads freed memory.
  const Json state = project.state(run_id);
  for (const auto& [id, entry] : state["tasks"].items()) merged += entry["status"] == "merged";
  keep_run_folder(project, run_id, "cost");
  std::printf("\n%d tasks, agent finishing at once, fixed concurrency 8: %d merged in %.1f s\n", tasks, merged, wall);
  std::printf("  core CPU   %8.2f s   %7.1f ms per task\n", core, 1000 * core / tasks);
  std::printf("  git CPU    %8.2f s   %7.1f ms per task\n", git, 1000 * git / tasks);
  // The price of starting a program differs many times over between
  // machines (a virtual machine's page faults, a laptop's), so the core's
  // cost is also given in trivial git commands measured the same way.
  const fs::path trivial_log = project.work() / "git-trivial.log";
  constexpr int kTrivial = 20;
  const std::string command = "GIT_METER_REAL='" + real_git + "' GIT_METER_LOG='" + trivial_log.string() + "' '" +
                              KORVANE_GIT_METER_DIR + "/git' -C '" + project.root().string() +
                              "' rev-parse HEAD >/dev/null";
  for (int i = 0; i < kTrivial; ++i) {
    if (std::system(command.c_str()) != 0) return;
  }
  const double trivial = cpu_seconds_in(trivial_log) / kTrivial;
  std::printf("  one `git rev-parse HEAD`: %.1f ms CPU; the core's cost per task is %.1f of them\n", 1000 * trivial,
              core / tasks / trivial);
}

}  // namespace

// Arguments, when given, name the modes to run ("fixed 4", "adaptive") and,
// with "cost", the measure of the core's cost per task.
int main(int argc, char** argv) {
  const std::vector<Mode> all_modes = {
      {"naive", {"--scheduler", "naive"}},
      {"fixed 1", {"--scheduler", "fixed", "--concurrency", "1"}},
      {"fixed 2", {"--scheduler", "fixed", "--concurrency", "2"}},
      {"fixed 4", {"--scheduler", "fixed", "--concurrency", "4"}},
      {"fixed 8", {"--scheduler", "fixed", "--concurrency", "8"}},
      {"adaptive", {"--scheduler", "adaptive"}},
  };
  std::vector<Mode> modes;
  for (const Mode& mode : all_modes) {
    if (argc == 1 || std::find(argv + 1, argv + argc, mode.name) != argv + argc) modes.push_back(mode);
  }
  std::printf("%d tasks, %d streamed chat calls of %d tokens each; the server's knee at %d concurrent streams, "
              "%d slots\n",
              kTasks, kChatCalls, kCallTokens, kKnee, kSlots);
  const bool cost = argc == 1 || std::find(argv + 1, argv + argc, std::string("cost")) != argv + argc;
  if (modes.empty()) {
    if (cost) core_cost();
    return 0;
  }
  std::map<std::string, Outcome> outcomes;
  for (const Mode& mode : modes) {
    outcomes[mode.name] = run_mode(mode);
    std::fflush(stdout);
  }
  double best = 0;
  std::string best_name;
  for (const auto& [name, outcome] : outcomes) {
    if (name.rfind("fixed", 0) == 0 && (best == 0 || outcome.makespan < best)) {
      best = outcome.makespan;
      best_name = name;
    }
  }
  std::printf("%-10s %10s %14s %11s %14s %8s %13s\n", "mode", "makespan", "ratio to best", "peak queue",
              "peak in flight", "merged", "final target");
  for (const Mode& mode : modes) {
    const Outcome& outcome = outcomes[mode.name];
    std::printf("%-10s %9.1fs %14.2f %11d %14d %8d %13d\n", mode.name.c_str(), outcome.makespan,
                outcome.makespan / best, outcome.peak_queue, outcome.peak_in_flight, outcome.merged,
                outcome.final_target);
  }
  std::printf("(best fixed concurrency: %s)\n", best_name.c_str());
  std::fflush(stdout);
  if (cost) core_cost();
  return 0;
}
