// What the coding worker and the validation cost around the processes they
// run: a worker attempt on the fake agent next to a bare start of the same
// program, the collection of 50 MB of agent output, eight attempts at once,
// and a validation of a command that does nothing. Prints figures only.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/figures.hpp"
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

Task<double> one_attempt(workers::OpenCodeWorker& worker, const fs::path& root, int index) {
  const auto start = Clock::now();
  const fs::path worktree = root / ("worktree-" + std::to_string(index));
  fs::create_directories(worktree);
  // Named: g++ 12 destroys a braced temporary inside a co_await twice.
  records::TaskSpec task{"t" + std::to_string(index), "Task", "Do it"};
  co_await worker.run(worktree, root / ("attempt-" + std::to_string(index)), "Bench goal", task, {}, std::nullopt);
  co_return seconds_since(start);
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
    co_await validation::run_validation(root.path(), command, root.path() / "validation.log");
    validations.push_back(seconds_since(start));
  }
  std::printf("validation of `true`: %.2f ms median\n", median(validations) * 1e3);
}

}  // namespace
}  // namespace korvane

int main() {
  korvane::async::run_blocking(korvane::measure());
  return 0;
}
