// bench_admission: how fast each admission scheduler gets a plan done
// against an inference server that has a capacity knee, and what the core
// itself costs per task.
//
// Part 1: a 24-task plan whose agents each make streamed chat calls to the
// fake LM Studio. The server streams at most 100 tokens per second to one
// request and 400 in all, so throughput stops growing past four concurrent
// agents (the knee); its instance reports eight parallel slots, so the run's
// parallel limit does not hide the knee. The fake `lms` reports the live
// queue and each generation's speed; the poll interval and the controller's
// cooldown are scaled down so that a mode takes about a minute. Printed:
// the makespan of naive, fixed 1, 2, 4 and 8 and adaptive, each as a ratio
// to the best fixed concurrency, and the peak queue the server saw.
//
// Part 2: a 500-task plan whose agent finishes at once: the core's own CPU
// time per task beside the CPU time of the git commands it ran.
//
// Prints figures; asserts nothing.

#include <atomic>
#include <cstdio>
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
                                                                {"replies", Json::array({{{"tokens", 100}}})}}}));
  script["loaded"] = Json::array({{{"model", "coder"}, {"identifier", "coder"}, {"parallel", 8}}});
  script["capacity"] = {{"tokens_per_second", 100 * kKnee}, {"stream_tokens_per_second", 100}, {"parallel", 8},
                        {"ttft_seconds", 0.05}, {"ttft_growth_seconds", 0.02}};
  return script;
}

// What a capacity calibration of this server at concurrency 1 would have
// stored, so that the adaptive scheduler has its baseline.
Json capacity_profile() {
  return Json{{"model", {{"key", "coder"}}},
              {"lmstudio", {{"parallel_limit", 8}}},
              {"recommended_starting_concurrency", 1},
              {"safe_max_concurrency", 8},
              {"tested_concurrency", {{"1", {{"median_ttft_seconds", 0.05}, {"generation_tokens_per_second", 100}}}}}};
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
  Environment environment = agent_environment(project, server, agent_script(plan, 2));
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
  return outcome;
}

double cpu_seconds_in(const fs::path& log) {
  std::ifstream in(log);
  double total = 0, user = 0, system = 0;
  while (in >> user >> system) total += user + system;
  return total;
}

void core_cost() {
  constexpr int kMany = 500;
  Project project("korvane-bench-cost-");
  fakes::FakeServer server("lmstudio", server_script(), "", {"--threads", "64"});
  ProjectOptions options;
  options.agent = scripted_agent_path().string();
  options.max_agents = 8;
  project.configure(server, options);
  const Json plan = plan_of(kMany, "t");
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
  for (const auto& [id, entry] : project.state(run_id)["tasks"].items()) merged += entry["status"] == "merged";
  std::printf("\n%d tasks, agent finishing at once, fixed concurrency 8: %d merged in %.1f s\n", kMany, merged, wall);
  std::printf("  core CPU   %8.2f s   %7.1f ms per task\n", core, 1000 * core / kMany);
  std::printf("  git CPU    %8.2f s   %7.1f ms per task\n", git, 1000 * git / kMany);
}

}  // namespace

int main() {
  const std::vector<Mode> modes = {
      {"naive", {"--scheduler", "naive"}},
      {"fixed 1", {"--scheduler", "fixed", "--concurrency", "1"}},
      {"fixed 2", {"--scheduler", "fixed", "--concurrency", "2"}},
      {"fixed 4", {"--scheduler", "fixed", "--concurrency", "4"}},
      {"fixed 8", {"--scheduler", "fixed", "--concurrency", "8"}},
      {"adaptive", {"--scheduler", "adaptive"}},
  };
  std::printf("%d tasks, 2 streamed chat calls of 100 tokens each; the server's knee at %d concurrent streams\n",
              kTasks, kKnee);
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
  core_cost();
  return 0;
}
