// Start-up time, ping throughput over the pipe and peak memory of korvane-core.
#include <cstdio>
#include <fstream>

#include "core/support/files.hpp"
#include "core/support/process.hpp"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// Reads protocol lines from the core's output, counting responses.
class LineCounter {
 public:
  explicit LineCounter(process::Process& core) : core_(core) {}
  // Waits until `lines` more complete lines have arrived.
  Task<void> wait_lines(std::size_t lines) {
    while (complete_ < lines) {
      const std::size_t n = co_await core_.read_stdout(buffer_);
      if (n == 0) throw std::runtime_error("the core closed its output");
      complete_ += static_cast<std::size_t>(std::count(buffer_.begin(), buffer_.begin() + static_cast<long>(n), '\n'));
    }
    complete_ -= lines;
  }

 private:
  process::Process& core_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::size_t complete_ = 0;
};

std::string ping(std::size_t i) { return R"({"id":"b)" + std::to_string(i) + R"(","command":"app.ping"})" "\n"; }

Task<double> pings_per_second(process::Process& core, LineCounter& lines, std::size_t total, std::size_t in_flight) {
  const auto start = Clock::now();
  std::size_t sent = 0;
  std::string batch;
  for (; sent < in_flight && sent < total; ++sent) batch += ping(sent);
  co_await core.write_stdin(batch);
  std::size_t answered = 0;
  while (answered < total) {
    co_await lines.wait_lines(1);
    ++answered;
    if (sent < total) co_await core.write_stdin(ping(sent++));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return static_cast<double>(total) / seconds;
}

std::string peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "unknown";
}

Task<void> run() {
  files::TemporaryDirectory state;
  process::Options options;
  options.argv = {KORVANE_CORE_BINARY};
  options.stdin_mode = process::Stream::pipe;
  options.stderr_mode = process::Stream::null;
  options.environment = {{"KORVANE_STATE_DIR", state.path().string()}};

  // Start-up: the best of several launches.
  double best_ready_ms = 1e9;
  for (int round = 0; round < 10; ++round) {
    const auto start = Clock::now();
    auto core = process::Process::start(co_await asio::this_coro::executor, options);
    LineCounter lines(core);
    co_await lines.wait_lines(1);
    best_ready_ms = std::min(best_ready_ms, std::chrono::duration<double>(Clock::now() - start).count() * 1000);
    core.close_stdin();
    co_await core.wait();
  }
  std::printf("start to bridge.ready:           %8.2f ms (best of 10)\n", best_ready_ms);

  auto core = process::Process::start(co_await asio::this_coro::executor, options);
  LineCounter lines(core);
  co_await lines.wait_lines(1);
  const double serial = co_await pings_per_second(core, lines, 20000, 1);
  const double pipelined = co_await pings_per_second(core, lines, 200000, 64);
  std::printf("app.ping round trips, 1 in flight:  %8.0f per second\n", serial);
  std::printf("app.ping round trips, 64 in flight: %8.0f per second\n", pipelined);
  std::printf("peak resident memory:            %s\n", peak_memory(core.pid()).c_str());
  core.close_stdin();
  co_await core.wait();
}

}  // namespace
}  // namespace korvane

int main() {
  korvane::async::run_blocking(korvane::run());
  return 0;
}
