// The registry of running downloads: one per key, and cancels that answer
// only once the download's task has let go of its registration.
#include "core/downloads/registry.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/support/errors.hpp"

namespace korvane::downloads {
namespace {

using namespace std::chrono_literals;

// A download that holds its registration until its task is cancelled, then
// takes `unwind` to let go (as a transfer takes a moment to stop).
struct HeldDownload {
  asio::cancellation_signal signal;
  bool ended = false;
  bool saw_cancel_mark = false;
};

Task<void> hold(DownloadRegistry& registry, HeldDownload& held, std::string key, async::Clock::duration unwind) {
  auto registration = registry.add(key, "request-" + key, [&held] { held.signal.emit(asio::cancellation_type::terminal); });
  try {
    co_await async::sleep_for(1h);
  } catch (...) {
    held.saw_cancel_mark = registration.cancelled();
  }
  co_await async::begin_cleanup();
  co_await async::sleep_for(unwind);
  held.ended = true;
}

// Runs the loop until `done` holds (or 10 s passed, which fails the test).
#define run_until(loop, done) run_until_at(loop, done, __LINE__)
void run_until_at(asio::io_context& loop, const std::function<bool()>& done, int line) {
  const auto deadline = async::Clock::now() + 10s;
  loop.restart();  // a loop that ran out of work stays stopped until then
  while (!done() && async::Clock::now() < deadline) loop.run_one_for(10ms);
  EXPECT_TRUE(done()) << "line " << line;
}

void start(asio::io_context& loop, DownloadRegistry& registry, HeldDownload& held, const std::string& key,
           async::Clock::duration unwind) {
  asio::co_spawn(loop, hold(registry, held, key, unwind),
                 asio::bind_cancellation_slot(held.signal.slot(), asio::detached));
}

TEST(DownloadRegistry, CancelAnswersAfterTheDownloadHasUnwound) {
  asio::io_context loop;
  DownloadRegistry registry(loop.get_executor());
  HeldDownload a, b;
  start(loop, registry, a, "org/a", 50ms);
  start(loop, registry, b, "org/b", 0ms);
  loop.poll();
  EXPECT_TRUE(registry.busy("org/a"));
  EXPECT_THROW(registry.add("org/a", "other", [] {}), CoreError) << "a second download of the same key";

  std::vector<std::string> stopped;
  bool a_ended_when_answered = false;
  asio::co_spawn(loop, [&]() -> Task<void> {
    stopped = co_await registry.cancel(std::string("org/a"));
    a_ended_when_answered = a.ended;
  }, asio::detached);
  loop.run_for(20ms);
  // Taken out at once, but still unwinding: no new download of it yet.
  EXPECT_TRUE(registry.busy("org/a"));
  EXPECT_TRUE(stopped.empty());
  run_until(loop, [&] { return !stopped.empty(); });
  EXPECT_EQ(stopped, std::vector<std::string>{"org/a"});
  EXPECT_TRUE(a_ended_when_answered);
  EXPECT_TRUE(a.saw_cancel_mark);
  EXPECT_FALSE(registry.busy("org/a"));
  EXPECT_FALSE(b.ended) << "only the named download is cancelled";

  // Without a key: every download; with nothing running: no keys.
  stopped.clear();
  asio::co_spawn(loop, [&]() -> Task<void> { stopped = co_await registry.cancel(std::nullopt); }, asio::detached);
  run_until(loop, [&] { return !stopped.empty(); });
  EXPECT_EQ(stopped, std::vector<std::string>{"org/b"});
  EXPECT_TRUE(b.ended);
  stopped = {"x"};
  asio::co_spawn(loop, [&]() -> Task<void> { stopped = co_await registry.cancel(std::nullopt); }, asio::detached);
  run_until(loop, [&] { return stopped.empty(); });
}

TEST(DownloadRegistry, ACancelGivesUpWaitingAfterItsLimit) {
  asio::io_context loop;
  DownloadRegistry registry(loop.get_executor());
  HeldDownload stubborn;
  start(loop, registry, stubborn, "org/slow", 500ms);
  loop.poll();
  std::optional<std::vector<std::string>> stopped;
  bool ended_when_answered = true;
  asio::co_spawn(loop, [&]() -> Task<void> {
    stopped = co_await registry.cancel(std::nullopt, {}, 100ms);
    ended_when_answered = stubborn.ended;
  }, asio::detached);
  run_until(loop, [&] { return stopped.has_value(); });
  EXPECT_EQ(*stopped, std::vector<std::string>{"org/slow"});
  EXPECT_FALSE(ended_when_answered);
  run_until(loop, [&] { return stubborn.ended; });
}

TEST(DownloadRegistry, RequestCancelStopsTheToolFirstAndMarks) {
  asio::io_context loop;
  DownloadRegistry registry(loop.get_executor());
  std::vector<std::string> order;
  std::optional<DownloadRegistry::Registration> registration;
  registration.emplace(registry.add("org/cli", "r-1", [&] { order.push_back("task"); }));
  registration->attach_tool([&]() -> Task<void> {
    co_await async::sleep_for(10ms);
    order.push_back("tool stopped");
  });
  auto other = registry.add("org/other", "r-2", [] {});
  asio::co_spawn(loop, registry.stop_for_request("r-1"), asio::detached);
  loop.run();
  EXPECT_EQ(order, std::vector<std::string>{"tool stopped"}) << "the bridge cancels the task itself";
  EXPECT_TRUE(registration->cancelled());
  EXPECT_FALSE(other.cancelled());
  EXPECT_TRUE(registry.busy("org/cli")) << "until its task has unwound";
  registration.reset();
  EXPECT_FALSE(registry.busy("org/cli"));
}

}  // namespace
}  // namespace korvane::downloads
