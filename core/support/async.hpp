#pragma once
// The runtime glue of the core: one event loop running C++20 coroutines.
//
// Every wait honours cancellation: a cancelled coroutine's next wait throws
// asio's operation_aborted. Code that must clean up after a cancellation
// catches it, calls `begin_cleanup()` (so that its own waits can complete),
// does its bounded clean-up and rethrows.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/support/task.hpp"

namespace korvane::async {

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Waits; throws on cancellation.
Task<void> sleep_for(Clock::duration duration);

// Clears the cancelled state of the current coroutine chain and ignores
// further cancellation, so that clean-up after a cancellation can wait for
// what it stops. Use only for bounded clean-up, then rethrow:
//   co_await async::begin_cleanup();
// It must not be a coroutine itself: awaiting any coroutine of a cancelled
// chain throws at once, before it could run.
struct IgnoreCancellation {
  asio::cancellation_type operator()(asio::cancellation_type) const noexcept { return asio::cancellation_type::none; }
};
inline auto begin_cleanup() { return asio::this_coro::reset_cancellation_state(IgnoreCancellation{}); }

// The cancellation exception, for code that must raise it itself.
[[noreturn]] void throw_cancelled();

// Runs `body` on the shared thread pool and resumes on the caller's executor.
// When the caller is cancelled, `cancelled` becomes true; the body should
// notice it and return early. The caller always waits for the body to end,
// then throws the cancellation if there was one.
Task<void> run_on_pool(std::function<void(const std::atomic<bool>& cancelled)> body);

template <class F>
auto offload(F body) -> Task<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_on_pool(std::move(body));
  } else {
    std::optional<R> out;
    co_await run_on_pool([&](const std::atomic<bool>& cancelled) { out.emplace(body(cancelled)); });
    co_return std::move(*out);
  }
}

// Runs `task`; gives up after `limit`, cancelling it and waiting for it to
// unwind. nullopt (or false) on time-out.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}
Task<bool> with_timeout(Task<void> task, Clock::duration limit);

// A coroutine-aware mutex: waiters are served in arrival order, and a
// waiter that is cancelled leaves the queue.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  bool locked() const { return locked_; }

 private:
  struct Waiter;
  void unlock();

  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

// A notification that coroutines can wait on with a time limit. `notify`
// wakes every current waiter; it is not remembered for later waiters.
class Notifier {
 public:
  explicit Notifier(Executor executor) : executor_(std::move(executor)) {}
  // True when woken by notify, false when the limit passed.
  Task<bool> wait_for(Clock::duration limit);
  void notify();

 private:
  struct Waiter;
  Executor executor_;
  std::vector<Waiter*> waiters_;
};

// Runs `task` on a fresh event loop until it ends; for tests and small tools.
template <class T>
T run_blocking(Task<T> task) {
  asio::io_context loop;
  auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
  loop.run();
  return future.get();
}

}  // namespace korvane::async
