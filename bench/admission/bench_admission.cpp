// bench_admission: how fast each admission scheduler gets a plan done
// against inference servers that answer overload in four ways, and what the
// core itself costs per task.
//
// Part 1: a 24-task plan (16 in one profile) whose agents each make four
// streamed chat calls of 400 tokens to the fake LM Studio. One stream gets
// at most 200 tokens per second and all of them together 600, so the
// server's knee is at three concurrent generations. Its instance reports
// twelve parallel slots, as a user may configure more slots than the machine
// has throughput for; the run's parallel limit and the agent ceiling are
// twelve, so the schedulers can go past the knee. Time to first token is
// 0.3 s plus 0.01 s per other request on the instance, and includes any wait
// for a slot. The fake `lms` reports the requests waiting for a slot and
// each generation's speed; the capacity profile holds what a calibration at
// concurrency 1 measures. Past
// the knee the server behaves in one of four ways (the profiles):
//   plateau   the 600 tokens per second hold however many streams share them;
//   collapse  each stream past the knee takes a tenth of them away, as a
//             server that evicts and recomputes contexts does;
//   slots     the server serves four requests at once whatever its slot
//             setting says, and queues the rest (`lms ps` shows the queue,
//             the time to first token grows with it); an agent whose call
//             receives nothing for 2 s gives up, fails its attempt and is
//             retried;
//   uncalibrated  the same with three requests served at once, a 16-task
//             plan and no capacity profile: the adaptive scheduler starts
//             at 1 with no baseline, so only the queue can bring it down,
//             and every call a fourth agent makes waits for a slot.
// A run ends when every task has merged: tasks that used up their retries
// are retried as the user would (the run driver's resume --retry-failed),
// and that time counts; a run that leaves tasks unmerged after three such
// rounds, or at the short form's bound, shows its makespan after a ">". The
// poll interval and the controller's cooldown are scaled down, the same for
// every profile and mode, so that the controller can move within a run.
// Printed per profile: the makespan of naive, fixed 1, 2, 3, 4 and 8 and
// adaptive (the short form: fixed 3 and 4 only), each as a ratio to the best
// fixed concurrency, the failed attempts, the peak queue and requests in
// flight the server saw and the machine's load average as it ended, and the
// adaptive run's target over time; then adaptive's ratios beside their
// aims. Each profile's runs, as run summaries of the configurations
// "naive", "fixed-c<N>" and "adaptive", are also written as a benchmark
// summary beside the table: admission-<profile>.csv and .html in
// BENCH_OUTPUT (the working folder when unset).
//
// Part 2: a 500-task plan (100 in the short form) whose agent finishes at
// once: the core's own CPU time per task beside the CPU time of the git
// commands it ran, how many git commands of each name it ran per task, and
// the core's cost in trivial git commands, which carries from one machine to
// another (BENCH_ADMISSION_COST_TASKS sets another length).
//
// The short form, which make bench runs, keeps the calibrated profiles to
// half their plan (in half the uncalibrated one, a task that times out twice
// and waits for the user's retry outweighs the rest) and runs naive, fixed 3
// and 4 (the best fixed concurrencies of every profile) and adaptive side by
// side, each against its own server, and stops a run once it has taken 1.5
// times the best fixed makespan (the collapse profile's naive run alone
// takes ten minutes in full), then the cost part at 100 tasks. BENCH_LONG=1
// runs the long form: the whole plans,
// every mode alone and to its end, 500 tasks.
//
// Arguments pick profiles ("collapse"), modes ("fixed 4", "adaptive") and
// "cost"; none runs everything. Prints figures; asserts nothing.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "bench/form.hpp"
#include "bench/load_average.hpp"
#include "core/reporting/benchmark.hpp"
#include "core/support/process.hpp"
#include "core/support/time.hpp"
#include "tests/runs/run_fixture.hpp"

using namespace korvane;
using namespace korvane::runs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAgents = 12;  // the agent ceiling and the slots the instance reports
constexpr int kKnee = 3;    // concurrent generations that spend the shared rate
constexpr int kStreamTokensPerSecond = 200;
constexpr int kCallTokens = 400;
constexpr int kChatCalls = 4;
constexpr double kTtftSeconds = 0.3;
constexpr double kCollapseShare = 0.1;        // of the shared rate, per stream past the knee
constexpr int kServingSlots = 4;              // the slots profile's requests served at once
constexpr double kRequestLimitSeconds = 2.0;  // an agent's wait for its call's next bytes
constexpr int kRetryRounds = 3;               // the user's retries of unfinished tasks, at most
// Scaled down from the product's 1.5 s and 10 s so that the controller can
// move within a run of a minute; the same for every profile and mode.
constexpr const char* kPollSeconds = "0.25";
constexpr const char* kCooldownSeconds = "1.0";

constexpr int kUncalibratedSlots = 3;         // the uncalibrated profile's requests served at once
constexpr double kShortBound = 1.5;           // the short form stops a run at this many best fixed makespans
constexpr int kShortCostTasks = 100;
constexpr int kLongCostTasks = 500;

using bench::long_form;

struct Profile {
  std::string name;
  std::string behaviour;
  Json capacity;  // added to the server's capacity
  int tasks;        // in the long form
  int short_tasks;  // in the short form
  bool calibrated = true;  // a capacity profile gives the adaptive scheduler its start and baseline

  int plan_tasks() const { return long_form() ? tasks : short_tasks; }
};

const std::vector<Profile>& profiles() {
  static const std::vector<Profile> all = {
      {"plateau", "the shared rate holds past the knee", {{"profile", "plateau"}}, 24, 12},
      {"collapse", "each stream past the knee takes 10% of the shared rate away",
       {{"profile", "collapse"}, {"collapse_share", kCollapseShare}}, 24, 12},
      {"slots", "4 requests served at once, the rest queued; a call gives up after 2 s without a byte",
       {{"profile", "slots"}, {"slots", kServingSlots}}, 24, 12},
      {"uncalibrated",
       "3 requests served at once, the rest queued; a call gives up after 2 s without a byte; no capacity profile",
       {{"profile", "slots"}, {"slots", kUncalibratedSlots}}, 16, 16, false},
  };
  return all;
}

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
                                                {"chat_timeout_seconds", kRequestLimitSeconds},
                                                {"write", {{"src/" + id + ".txt", id + " done"}}}}})}});
  }
  return Json{{"tasks", tasks}, {"default", Json::object()}};
}

Json server_script(const Json& profile_capacity = Json::object()) {
  Json script = fake_server_script(Json::array(), Json::array({{{"match", "bench-work"},
                                                                {"replies", Json::array({{{"tokens", kCallTokens}}})}}}));
  script["loaded"] = Json::array({{{"model", "coder"}, {"identifier", "coder"}, {"parallel", kAgents}}});
  script["capacity"] = {{"tokens_per_second", kStreamTokensPerSecond * kKnee},
                        {"stream_tokens_per_second", kStreamTokensPerSecond},
                        {"parallel", kAgents},
                        {"ttft_seconds", kTtftSeconds},
                        {"ttft_growth_seconds", 0.01}};
  script["capacity"].update(profile_capacity);
  return script;
}

// What a capacity calibration of this server at concurrency 1 would have
// stored, so that the adaptive scheduler has its baseline.
Json capacity_profile() {
  return Json{{"model", {{"key", "coder"}}},
              {"lmstudio", {{"parallel_limit", kAgents}}},
              {"recommended_starting_concurrency", 1},
              {"safe_max_concurrency", kAgents},
              {"tested_concurrency",
               {{"1", {{"median_ttft_seconds", kTtftSeconds}, {"generation_tokens_per_second", kStreamTokensPerSecond}}}}}};
}

struct Mode {
  std::string name;
  std::vector<std::string> options;
};

struct TargetPoint {
  double seconds;  // since the run started
  int target;
};

struct Outcome {
  double makespan = 0;
  bool bounded = false;  // stopped at the bound before every task merged
  bool unfinished = false;  // tasks unmerged at its end: the plan takes longer than its makespan
  int peak_queue = 0;
  int peak_in_flight = 0;
  int merged = 0;
  int failed_attempts = 0;
  int retry_rounds = 0;
  int final_target = 0;
  std::vector<TargetPoint> targets;
  std::string load;  // the machine's load average as the run ended
  Json summary;      // the run's summary.json as a benchmark run summary
};

// The configuration a mode's run summary names: "fixed 3" is "fixed-c3".
std::string configuration_of(const std::string& mode) {
  return mode.starts_with("fixed ") ? "fixed-c" + mode.substr(6) : mode;
}

// The run's own summary, named for its mode. Its wall time covers the last
// start only, so the makespan over every retry round takes its place.
Json benchmark_run_summary(const Project& project, const std::string& run_id, const Mode& mode, double makespan) {
  const fs::path path = project.run_dir(run_id) / "summary.json";
  Json summary = fs::exists(path) ? Json::parse(std::ifstream(path)) : Json::object();
  summary["configuration"] = configuration_of(mode.name);
  summary["wall_seconds"] = makespan;
  return summary;
}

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

int merged_tasks(const Json& state) {
  int merged = 0;
  for (const auto& [id, entry] : state["tasks"].items()) merged += entry["status"] == "merged";
  return merged;
}

// The target of every loop turn, from the run's status journal.
std::vector<TargetPoint> target_series(const std::vector<Json>& status_lines) {
  std::vector<TargetPoint> series;
  std::optional<SystemTime> first;
  for (const Json& line : status_lines) {
    const auto when = parse_timestamp(line.value("timestamp", ""));
    if (!when || !line.contains("target")) continue;
    if (!first) first = when;
    series.push_back({std::chrono::duration<double>(*when - *first).count(), line["target"].get<int>()});
  }
  return series;
}

// Waits for the driver's "finished" line. Once `bound` holds a number of
// seconds (0: none yet) and they have passed since `start`, aborts the run
// first; true when it did.
bool wait_finished(Driver& driver, Clock::time_point start, const std::atomic<double>* bound) {
  const auto finished = [](const Json& line) { return line.value("event", "") == "finished"; };
  for (;;) {
    try {
      driver.wait_for(finished, std::chrono::seconds(1));
      return false;
    } catch (const std::runtime_error&) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // The driver may have ended just after its last line: that line is
      // read before its end is seen, so a second look finds it.
      if (process_gone(driver.pid())) {
        driver.wait_for(finished, std::chrono::seconds(5));
        return false;
      }
      if (elapsed > 1800) throw;
      if (bound && *bound > 0 && elapsed >= *bound) {
        driver.send("abort");
        driver.wait_for(finished, std::chrono::seconds(120));
        return true;
      }
    }
  }
}

// Runs the plan in one mode to its end, or aborts it at `bound` (see
// wait_finished).
Outcome run_mode(const Profile& profile, const Mode& mode, const std::atomic<double>* bound = nullptr) {
  Project project("korvane-bench-admission-");
  fakes::FakeServer server("lmstudio", server_script(profile.capacity), "", {"--threads", "64"});
  ProjectOptions options;
  options.agent = scripted_agent_path().string();
  options.max_agents = kAgents;
  project.configure(server, options);
  if (profile.calibrated) {
    fs::create_directories(project.root() / ".korvane");
    std::ofstream(project.root() / ".korvane" / "capacity.json") << capacity_profile().dump(2);
  }
  const int tasks = profile.plan_tasks();
  const Json plan = plan_of(tasks, "m");
  Environment environment = agent_environment(project, server, agent_script(plan, kChatCalls));
  const std::string run_id = project.create_run(plan, mode.options, environment);

  Outcome outcome;
  // Stopped and joined on every way out, a failed run's too.
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      try {
        const Json state = server.state();
        outcome.peak_queue = std::max(outcome.peak_queue, state.value("queued", 0));
        outcome.peak_in_flight = std::max(outcome.peak_in_flight, state.value("in_flight", 0));
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const std::vector<std::string> settings = {"--poll", kPollSeconds, "--cooldown", kCooldownSeconds};
  const auto start = Clock::now();
  for (int round = 0;; ++round) {
    std::vector<std::string> arguments = settings;
    if (round > 0) arguments.push_back("--retry-failed");
    auto driver = project.start(round == 0 ? "start" : "resume", run_id, arguments, environment);
    outcome.bounded = wait_finished(*driver, start, bound);
    driver->wait();
    outcome.merged = merged_tasks(project.state(run_id));
    if (outcome.bounded || outcome.merged == tasks || round == kRetryRounds) break;
    ++outcome.retry_rounds;
  }
  outcome.makespan = outcome.bounded ? bound->load() : std::chrono::duration<double>(Clock::now() - start).count();
  outcome.unfinished = outcome.merged < tasks;
  watcher.request_stop();
  watcher.join();
  outcome.final_target = project.state(run_id)["target_concurrency"];
  outcome.failed_attempts = static_cast<int>(project.journal(run_id, "failure-decisions.jsonl").size());
  outcome.targets = target_series(project.journal(run_id, "runtime-status.jsonl"));
  outcome.load = bench::load_average();
  outcome.summary = benchmark_run_summary(project, run_id, mode, outcome.makespan);
  keep_run_folder(project, run_id, profile.name + "/" + mode.name);
  return outcome;
}

// The profile's benchmark summary as a CSV table and a standalone page.
void write_summary(const Profile& profile, const std::vector<Mode>& modes, const std::map<std::string, Outcome>& outcomes) {
  std::vector<Json> runs;
  for (const Mode& mode : modes) runs.push_back(outcomes.at(mode.name).summary);
  const Json summary = reporting::benchmark_summary(runs);
  const char* folder = std::getenv("BENCH_OUTPUT");
  const fs::path base = fs::path(folder && *folder ? folder : ".") / ("admission-" + profile.name);
  fs::create_directories(base.parent_path());
  const fs::path csv = base.string() + ".csv", html = base.string() + ".html";
  reporting::write_benchmark_csv(csv, summary);
  reporting::write_benchmark_html(html, summary, "bench_admission, profile " + profile.name + ": " + profile.behaviour);
  const Json& oracle = summary["oracle_fixed"];
  std::printf("  summary: %s and %s (oracle fixed: %s)\n", csv.c_str(), html.c_str(),
              oracle.is_string() ? oracle.get_ref<const std::string&>().c_str() : "none");
}

// The target over time as rows of marks, one column per slice of the run;
// a column shows the highest target of its slice. The best fixed
// concurrency's row is marked, so that the knee the controller should find
// shows.
void print_target_chart(const std::vector<TargetPoint>& series, double makespan, int best_fixed) {
  constexpr int kColumns = 60;
  if (series.empty() || makespan <= 0) return;
  std::vector<int> columns(kColumns, 0);
  int current = series.front().target;
  std::size_t next = 0;
  for (int column = 0; column < kColumns; ++column) {
    const double end = makespan * (column + 1) / kColumns;
    int highest = current;
    while (next < series.size() && series[next].seconds < end) {
      current = series[next++].target;
      highest = std::max(highest, current);
    }
    columns[static_cast<std::size_t>(column)] = highest;
  }
  std::printf("  adaptive target over time, one column per %.1f s:\n", makespan / kColumns);
  for (int level = kAgents; level >= 1; --level) {
    std::string row;
    for (int value : columns) row += value >= level ? '#' : (level == best_fixed ? '-' : ' ');
    std::printf("  %2d |%s%s\n", level, row.c_str(), level == best_fixed ? "  <- best fixed" : "");
  }
  std::printf("     +%s\n      0 s%*.0f s\n", std::string(kColumns, '-').c_str(), kColumns - 4, makespan);
}

// The fastest fixed concurrency among `outcomes`, none when none ran.
std::optional<std::pair<std::string, double>> best_fixed(const std::map<std::string, Outcome>& outcomes) {
  std::optional<std::pair<std::string, double>> best;
  for (const auto& [name, outcome] : outcomes) {
    if (name.starts_with("fixed") && (!best || outcome.makespan < best->second)) best = {name, outcome.makespan};
  }
  return best;
}

void run_profile(const Profile& profile, const std::vector<Mode>& modes) {
  std::printf("\nprofile %s, %d tasks: %s\n", profile.name.c_str(), profile.plan_tasks(), profile.behaviour.c_str());
  std::fflush(stdout);
  std::map<std::string, Outcome> outcomes;
  if (long_form()) {
    for (const Mode& mode : modes) outcomes[mode.name] = run_mode(profile, mode);
  } else {
    // The short form runs the modes side by side, each against its own
    // server, so they share the machine alike. They start together, so the
    // first fixed concurrency to finish is the best, and every run still
    // going at the bound it sets is stopped there.
    std::atomic<double> bound{0};
    std::map<std::string, std::future<Outcome>> running;
    for (const Mode& mode : modes) {
      running[mode.name] =
          std::async(std::launch::async, [&profile, mode, &bound] { return run_mode(profile, mode, &bound); });
    }
    while (bound == 0 && outcomes.size() < running.size()) {
      for (auto& [name, outcome] : running) {
        if (outcomes.contains(name) || outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
          continue;
        }
        outcomes[name] = outcome.get();
        if (name.starts_with("fixed")) bound = kShortBound * outcomes[name].makespan;
      }
    }
    for (auto& [name, outcome] : running) {
      if (!outcomes.contains(name)) outcomes[name] = outcome.get();
    }
  }
  const auto fixed = best_fixed(outcomes);
  const double best = fixed ? fixed->second : 0;
  const std::string best_name = fixed ? fixed->first : "";
  std::printf("  %-9s %9s %14s %16s %11s %15s %7s %13s  %s\n", "mode", "makespan", "ratio to best", "failed attempts",
              "peak queue", "peak in flight", "merged", "final target", "load average at its end");
  for (const Mode& mode : modes) {
    const Outcome& outcome = outcomes[mode.name];
    const std::string retries =
        outcome.retry_rounds > 0 ? "  (" + std::to_string(outcome.retry_rounds) + " retries of unfinished tasks)" : "";
    // A figure taken on a machine busier than its cores is marked.
    const bool busy = korvane::bench::busier_than_cores(outcome.load);
    // A run that left tasks unmerged, at its bound or after the user's
    // retries, takes longer than its figures say.
    const char* over = outcome.unfinished ? ">" : "";
    char makespan[32], ratio[32];
    std::snprintf(makespan, sizeof makespan, "%s%.1fs", over, outcome.makespan);
    std::snprintf(ratio, sizeof ratio, "%s%.2f", over, best > 0 ? outcome.makespan / best : 0.0);
    char stopped[64] = "";
    if (outcome.bounded) {
      std::snprintf(stopped, sizeof stopped, "  (stopped at its bound, %.1f x the best fixed)", kShortBound);
    }
    std::printf("  %-9s %9s %14s %16d %11d %15d %7d %13d  %s%s%s%s\n", mode.name.c_str(), makespan, ratio,
                outcome.failed_attempts, outcome.peak_queue, outcome.peak_in_flight, outcome.merged,
                outcome.final_target, outcome.load.c_str(), busy ? " (busy: above the cores' count)" : "",
                retries.c_str(), stopped);
  }
  if (!best_name.empty()) std::printf("  (best fixed concurrency: %s)\n", best_name.c_str());
  write_summary(profile, modes, outcomes);
  const auto adaptive = outcomes.find("adaptive");
  if (adaptive == outcomes.end()) return;
  const int best_level = best_name.empty() ? 0 : std::atoi(best_name.c_str() + 6);
  print_target_chart(adaptive->second.targets, adaptive->second.makespan, best_level);
  if (best > 0) {
    std::printf("  adaptive / best fixed: %s%.2f (aim: at most 1.10)\n", adaptive->second.unfinished ? ">" : "",
                adaptive->second.makespan / best);
  }
  const auto naive = outcomes.find("naive");
  if (naive != outcomes.end()) {
    const char* under = naive->second.unfinished ? "<" : "";
    const char* over = naive->second.unfinished ? ">" : "";
    std::printf("  adaptive / naive:      %s%.2f (aim: at most 0.80 where overload costs; naive / best fixed %s%.2f)\n",
                under, adaptive->second.makespan / naive->second.makespan, over,
                best > 0 ? naive->second.makespan / best : 0.0);
  }
  std::fflush(stdout);
}

// What the meter logged: CPU seconds in all, and how many commands of each
// name ran.
struct GitLog {
  double cpu_seconds = 0;
  std::map<std::string, int> commands;
};

GitLog read_git_log(const fs::path& log) {
  std::ifstream in(log);
  GitLog read;
  double user = 0, system = 0;
  std::string command;
  while (in >> user >> system >> command) {
    read.cpu_seconds += user + system;
    ++read.commands[command];
  }
  return read;
}

// BENCH_ADMISSION_COST_TASKS sets the plan's length (the form's when
// unset), to see how the cost per task grows with the plan.
int cost_task_count() {
  const char* value = std::getenv("BENCH_ADMISSION_COST_TASKS");
  const int count = value && *value ? std::atoi(value) : 0;
  return count > 0 ? count : long_form() ? kLongCostTasks : kShortCostTasks;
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
  options.max_agents = kAgents;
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
  const GitLog git_log = read_git_log(meter_log);
  const double git = git_log.cpu_seconds;
  int merged = 0;
  // Named: a range-for over a member of a temporary reads freed memory.
  const Json state = project.state(run_id);
  for (const auto& [id, entry] : state["tasks"].items()) merged += entry["status"] == "merged";
  keep_run_folder(project, run_id, "cost");
  std::printf("\n%d tasks, agent finishing at once, fixed concurrency 8: %d merged in %.1f s\n", tasks, merged, wall);
  std::printf("  core CPU   %8.2f s   %7.1f ms per task\n", core, 1000 * core / tasks);
  std::printf("  git CPU    %8.2f s   %7.1f ms per task\n", git, 1000 * git / tasks);
  int commands = 0;
  std::string by_name;
  for (const auto& [name, count] : git_log.commands) {
    commands += count;
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.2f", by_name.empty() ? "" : ", ", name.c_str(),
                  static_cast<double>(count) / tasks);
    by_name += part;
  }
  std::printf("  git commands %6.2f per task (%s)\n", static_cast<double>(commands) / tasks, by_name.c_str());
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
  const double trivial = read_git_log(trivial_log).cpu_seconds / kTrivial;
  std::printf("  one `git rev-parse HEAD`: %.1f ms CPU; the core's cost per task is %.1f of them\n", 1000 * trivial,
              core / tasks / trivial);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Mode> all_modes = {
      {"naive", {"--scheduler", "naive"}},
      {"fixed 1", {"--scheduler", "fixed", "--concurrency", "1"}},
      {"fixed 2", {"--scheduler", "fixed", "--concurrency", "2"}},
      {"fixed 3", {"--scheduler", "fixed", "--concurrency", "3"}},
      {"fixed 4", {"--scheduler", "fixed", "--concurrency", "4"}},
      {"fixed 8", {"--scheduler", "fixed", "--concurrency", "8"}},
      {"adaptive", {"--scheduler", "adaptive"}},
  };
  auto asked = [&](const std::string& name) { return std::find(argv + 1, argv + argc, name) != argv + argc; };
  std::vector<Mode> modes;
  for (const Mode& mode : all_modes) {
    if (asked(mode.name)) modes.push_back(mode);
  }
  std::vector<Profile> chosen;
  for (const Profile& profile : profiles()) {
    if (asked(profile.name)) chosen.push_back(profile);
  }
  const bool cost = argc == 1 || asked("cost");
  // Profiles alone run every mode of the form; modes alone, every profile.
  if (modes.empty() && (argc == 1 || !chosen.empty())) {
    for (const Mode& mode : all_modes) {
      if (long_form() || mode.name == "fixed 3" || mode.name == "fixed 4" || !mode.name.starts_with("fixed")) {
        modes.push_back(mode);
      }
    }
  }
  if (chosen.empty() && !modes.empty()) chosen = profiles();
  std::printf("%s form (%s); %d streamed chat calls of %d tokens per task; at most %d tokens/s per stream, the knee "
              "at %d concurrent streams; %d agents at most, %d slots reported\n",
              long_form() ? "long" : "short", long_form() ? "BENCH_LONG=1" : "BENCH_LONG=1 for the long form",
              kChatCalls, kCallTokens, kStreamTokensPerSecond, kKnee, kAgents, kAgents);
  std::fflush(stdout);
  for (const Profile& profile : chosen) run_profile(profile, modes);
  if (cost) core_cost();
  return 0;
}
