// What the coding worker and the validation cost around the processes they
// run: a worker attempt on the fake agent next to a bare start of the same
// program, the collection of 50 MB of agent output, eight attempts at once,
// and a validation of a command that does nothing; and what the sandbox
// adds to an agent's start: the agent started confined as a task's is
// (its sandbox opened, its home furnished, its process in bubblewrap) next
// to the same agent started bare, taking turns. Prints figures only.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/figures.hpp"
#include "core/agent/launch.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/process.hpp"
#include "core/validation/validation.hpp"
#include "core/workers/opencode.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::median;
using namespace asio::experimental::awaitable_operators;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// A script for the fake agent: a few tool events, then `bulk` bytes.
void write_script(const fs::path& path, std::size_t bulk) {
  Json events = Json::array();
  for (const char* command : {"ls", "cat README.md", "npm test"}) {
    events.push_back(Json{{"type", "tool_use"},
                          {"sessionID", "ses_bench"},
                          {"part",
                           {{"type", "tool"},
                            {"tool", "bash"},
                            {"state", {{"status", "completed"}, {"input", {{"command", command}}}}}}}}
                         .dump());
  }
  files::write_text(path, Json{{"runs", {{{"stdout", events}, {"bulk_bytes", bulk}}}}}.dump());
}

config::Config fake_config() {
  config::Config config;
  config.worker.executable = FAKE_OPENCODE;
  return config;
}

// The worker's own cost, so its agent runs unconfined (the sandbox's is
// measured apart below).
Task<double> one_attempt(workers::OpenCodeWorker& worker, const fs::path& root, int index) {
  const auto start = Clock::now();
  const fs::path worktree = root / ("worktree-" + std::to_string(index));
  fs::create_directories(worktree);
  // Named: g++ 12 destroys a braced temporary inside a co_await twice.
  records::TaskSpec task{"t" + std::to_string(index), "Task", "Do it"};
  sandbox::TaskPlace place{worktree, worktree, {}, {}};
  const auto sandbox = co_await sandbox::TaskSandbox::open(std::move(place), true);
  co_await worker.run(worktree, root / ("attempt-" + std::to_string(index)), "Bench goal", task, {}, std::nullopt,
                      *sandbox);
  co_return seconds_since(start);
}

// One start of `agent` with `arguments` to its end, in a sandbox opened for
// it as a task's is, confined or not.
Task<double> agent_start(const std::string& agent, const fs::path& worktree, bool confined) {
  const auto start = Clock::now();
  const sandbox::TaskPlace place{worktree, worktree, worktree / ".git", worktree / ".git"};
  const auto box = co_await sandbox::TaskSandbox::open(place, !confined, agent);
  config::Config config;
  config.worker.executable = agent;
  std::vector<std::string> arguments = {"--version"};
  process::Process child =
      co_await agent::launch_agent(config, std::move(arguments), worktree, {}, *box, sandbox::Role::agent);
  co_await process::communicate(child);
  co_return seconds_since(start);
}

// The confined and the bare start of `agent`, `rounds` times each, taking
// turns; prints the medians, their spread and the difference.
Task<void> compare_starts(const std::string& name, const std::string& agent, const fs::path& worktree, int rounds) {
  std::vector<double> confined, bare;
  co_await agent_start(agent, worktree, true);  // the ready home is made once per process
  co_await agent_start(agent, worktree, false);
  for (int i = 0; i < rounds; ++i) {
    confined.push_back(co_await agent_start(agent, worktree, true));
    bare.push_back(co_await agent_start(agent, worktree, false));
  }
  auto range = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return std::make_pair(values.front() * 1e3, values.back() * 1e3);
  };
  const auto [confined_low, confined_high] = range(confined);
  const auto [bare_low, bare_high] = range(bare);
  std::printf("%s start, %d each: confined %.1f ms median (%.1f to %.1f), bare %.1f ms (%.1f to %.1f); the sandbox "
              "adds %.1f ms (aim: under 20)\n",
              name.c_str(), rounds, median(confined) * 1e3, confined_low, confined_high, median(bare) * 1e3, bare_low,
              bare_high, (median(confined) - median(bare)) * 1e3);
}

Task<double> bare_start() {
  const auto start = Clock::now();
  process::Options options;
  options.argv = {FAKE_OPENCODE, "run"};
  auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
  co_await process::communicate(child);
  co_return seconds_since(start);
}

Task<void> measure() {
  files::TemporaryDirectory root("korvane-bench-agents-");
  const fs::path script = root.path() / "script.json";
  ::setenv("FAKE_OPENCODE_SCRIPT", script.c_str(), 1);
  workers::OpenCodeWorker worker(fake_config(), "bench-model");

  write_script(script, 0);
  std::vector<double> attempts, starts;
  for (int i = 0; i < 20; ++i) {
    attempts.push_back(co_await one_attempt(worker, root.path(), i));
    starts.push_back(co_await bare_start());
  }
  std::printf("worker attempt, small output: %.2f ms median; bare start of the same agent: %.2f ms; overhead %.2f ms\n",
              median(attempts) * 1e3, median(starts) * 1e3, (median(attempts) - median(starts)) * 1e3);

  constexpr std::size_t kBulk = 50u << 20;
  write_script(script, kBulk);
  const double bulk_seconds = co_await one_attempt(worker, root.path(), 100);
  std::printf("worker attempt, 50 MB output: %.2f s (%.0f MB/s collected, logged and decided); peak RSS %ld MiB\n",
              bulk_seconds, 50.0 / bulk_seconds, peak_rss_mib());

  write_script(script, 5u << 20);
  const auto parallel_start = Clock::now();
  co_await (one_attempt(worker, root.path(), 200) && one_attempt(worker, root.path(), 201) &&
            one_attempt(worker, root.path(), 202) && one_attempt(worker, root.path(), 203) &&
            one_attempt(worker, root.path(), 204) && one_attempt(worker, root.path(), 205) &&
            one_attempt(worker, root.path(), 206) && one_attempt(worker, root.path(), 207));
  std::printf("8 attempts at once, 5 MB output each: %.2f s\n", seconds_since(parallel_start));

  std::vector<double> validations;
  const std::vector<std::string> command = {"true"};
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    sandbox::TaskPlace place{root.path(), root.path(), {}, {}};
    const auto sandbox = co_await sandbox::TaskSandbox::open(std::move(place), true);
    co_await validation::run_validation(root.path(), command, root.path() / "validation.log", *sandbox);
    validations.push_back(seconds_since(start));
  }
  std::printf("validation of `true`: %.2f ms median\n", median(validations) * 1e3);

  const sandbox::Readiness ready = co_await sandbox::readiness();
  if (!ready.ready) {
    std::printf("agent starts: not measured (%s)\n", ready.problem.c_str());
    co_return;
  }
  const fs::path worktree = root.path() / "confined-worktree";
  fs::create_directories(worktree / ".git");
  co_await compare_starts("fake agent", FAKE_OPENCODE, worktree, 20);
  if (const char* real = std::getenv("KORVANE_OPENCODE_BIN"); real && fs::exists(real)) {
    co_await compare_starts("real opencode --version", real, worktree, 15);
  }
}

}  // namespace
}  // namespace korvane

int main() {
  korvane::async::run_blocking(korvane::measure());
  return 0;
}
