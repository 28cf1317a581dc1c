// What dying with the core costs: a child started and reaped through
// process::Process (forked, its group announced to the guardian, reaped and
// released) beside the floor of a bare posix_spawn and waitpid of the same
// program, and the memory the guardian holds of its own. Prints figures only.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/support/guardian.hpp"
#include "core/support/process.hpp"

extern char** environ;

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChildren = 300;

double micros_per_child(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kChildren;
}

double bare_spawns() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return micros_per_child(start);
}

Task<double> guarded_spawns() {
  const auto executor = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  for (int i = 0; i < kChildren; ++i) {
    process::Options options;
    options.argv = {"/bin/true"};
    options.stdout_mode = process::Stream::null;
    options.stderr_mode = process::Stream::null;
    auto child = process::Process::start(executor, std::move(options));
    co_await child.wait();
  }
  co_return micros_per_child(start);
}

// A field of /proc/<pid>/smaps_rollup or status, in kB; -1 when absent.
long kilobytes(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  long total = -1;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    long kb = 0;
    value >> kb;
    total = (total < 0 ? 0 : total) + kb;
  }
  return total;
}

}  // namespace
}  // namespace korvane

int main() {
  using namespace korvane;
  // The first start forks the guardian; it is not what is measured.
  process::guardian::ensure_started();
  const double floor = bare_spawns();
  const double guarded = async::run_blocking(guarded_spawns());
  std::printf("child start and reap   guarded %8.1f us   floor (posix_spawn, waitpid) %8.1f us   ratio %.2f\n",
              guarded, floor, guarded / floor);
  const pid_t guardian = process::guardian::guardian_pid();
  const long own = kilobytes(guardian, "smaps_rollup", "Private_Dirty") +
                   kilobytes(guardian, "smaps_rollup", "Private_Clean");
  std::printf("guardian memory        own %6ld kB   resident %6ld kB (mostly shared with this process, %ld kB)\n",
              own, kilobytes(guardian, "status", "VmRSS"), kilobytes(::getpid(), "status", "VmRSS"));
  return 0;
}
