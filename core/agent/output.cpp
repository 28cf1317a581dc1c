#include "core/agent/output.hpp"

#include <vector>

#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/task_scope.hpp"
#include "core/support/text.hpp"

namespace korvane::agent {
namespace {

using namespace std::chrono_literals;

// Splits standard output into lines and hands each to the handlers.
struct LineDispatch {
  ActivityHandler on_activity;
  LineHandler on_line;
  Workspace workspace;
  std::string pending;

  bool active() const { return static_cast<bool>(on_activity) || static_cast<bool>(on_line); }

  void deliver(std::string_view line) {
    if (on_line) on_line(line);
    if (on_activity) {
      if (auto activity = summarize_line(text::repair_utf8(line), workspace)) on_activity(*activity);
    }
  }

  void feed(std::string_view chunk) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = chunk.find('\n', start);
      if (end == std::string_view::npos) break;
      if (pending.empty()) {
        deliver(chunk.substr(start, end - start));
      } else {
        pending.append(chunk.substr(start, end - start));
        deliver(pending);
        pending.clear();
      }
      start = end + 1;
    }
    pending.append(chunk.substr(start));
  }

  void finish() {
    if (!pending.empty()) deliver(pending);
    pending.clear();
  }
};

struct Collection {
  process::Process* process;
  ProcessOutput output;
  LineDispatch lines;
};

Task<void> read_stdout(Collection* c) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  while (true) {
    const std::size_t n = co_await c->process->read_stdout(std::span<char>(buffer.get(), kChunkSize));
    if (n == 0) break;
    c->output.stdout_bytes.append(buffer.get(), n);
    if (c->lines.active()) c->lines.feed(std::string_view(buffer.get(), n));
  }
  if (c->lines.active()) c->lines.finish();
}

Task<void> read_stderr(Collection* c) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  while (true) {
    const std::size_t n = co_await c->process->read_stderr(std::span<char>(buffer.get(), kChunkSize));
    if (n == 0) break;
    c->output.stderr_bytes.append(buffer.get(), n);
  }
}

}  // namespace

Task<ProcessOutput> communicate_with_activity(process::Process& process, std::optional<double> timeout_seconds,
                                              ActivityHandler on_activity, LineHandler on_line, Workspace workspace) {
  Collection c{&process, {}, {std::move(on_activity), std::move(on_line), std::move(workspace), {}}};
  // The readers run on their own, so that a time-out stops the process while
  // they keep reading what it wrote until its pipes close.
  async::TaskScope readers(co_await asio::this_coro::executor);
  readers.spawn(read_stdout(&c));
  readers.spawn(read_stderr(&c));

  bool finished = false;
  co_await async::with_cleanup(
      [&]() -> Task<void> {
        const auto deadline = timeout_seconds
                                  ? async::Clock::now() + std::chrono::duration_cast<async::Clock::duration>(
                                                              std::chrono::duration<double>(*timeout_seconds))
                                  : async::Clock::time_point::max();
        // A cancellation here has stopped and awaited the readers already.
        finished = co_await readers.join_until(deadline);
        if (finished) co_await process.wait();
      },
      [&](const std::exception_ptr& failure) -> Task<void> {
        if (failure) {
          co_await readers.close();
          co_await process.stop(kStopGrace);
        } else if (!finished) {
          co_await process.stop(kStopGrace);
          c.output.timed_out = true;
          // The group is gone; a descendant that left it may still hold a
          // pipe, so the wait for the readers is bounded too.
          if (!co_await readers.join_until(async::Clock::now() + kStopGrace)) co_await readers.close();
        }
      });
  co_return std::move(c.output);
}

}  // namespace korvane::agent
