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
#include <asio/cancellation_state.hpp>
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
#include <exception>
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

// Awaits `work()`, then `clean_up` on every way out (a return, an error, a
// cancellation), then passes the work's outcome on: its value, or what it
// threw. `clean_up` is called with the work's failure (null when the work
// returned) or with nothing, and returns void or a Task<void>.
//
// When the coroutine has been cancelled by the time the work ends (the work
// threw the cancellation, threw anything else, or even returned), the
// clean-up runs with cancellation ignored (begin_cleanup), so its own waits
// complete, and the cancellation passes on after it, never an error in its
// place: an error of that clean-up is logged. Otherwise the clean-up waits
// as any wait does, and an error it throws passes on instead of the work's
// outcome.
//
// Both callables live in this coroutine's frame while it runs, so closures
// that capture by reference are safe to pass; a closure that owns strings
// or the like is named before the co_await (g++ 12 destroys a temporary in
// an awaited call's arguments twice).
//   co_return co_await async::with_cleanup(
//       [&]() -> Task<Result> { co_return co_await use(*backend); },
//       [&]() -> Task<void> { co_await backend->close(); });
template <class Work, class CleanUp>
auto with_cleanup(Work work, CleanUp clean_up) -> Task<typename std::invoke_result_t<Work&>::value_type>;

// Runs `task` on a fresh event loop until it ends; for tests and small tools.
template <class T>
T run_blocking(Task<T> task) {
  asio::io_context loop;
  auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
  loop.run();
  return future.get();
}

namespace detail {

// True when `failure` is the cancellation or `state` (the coroutine's
// cancellation state) says it was cancelled.
bool ended_by_cancellation(const std::exception_ptr& failure, asio::cancellation_type state) noexcept;
// Raises the cancellation: `failure` itself when it is one.
[[noreturn]] void pass_cancellation_on(const std::exception_ptr& failure);
// Writes what a clean-up after a cancellation threw to the diagnostics.
void report_cleanup_failure(const std::exception_ptr& failure) noexcept;

template <class CleanUp>
Task<void> run_cleanup(CleanUp& clean_up, const std::exception_ptr& failure) {
  if constexpr (std::is_invocable_v<CleanUp&, const std::exception_ptr&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<CleanUp&, const std::exception_ptr&>>) {
      clean_up(failure);
    } else {
      co_await clean_up(failure);
    }
  } else if constexpr (std::is_void_v<std::invoke_result_t<CleanUp&>>) {
    clean_up();
  } else {
    co_await clean_up();
  }
}

}  // namespace detail

template <class Work, class CleanUp>
auto with_cleanup(Work work, CleanUp clean_up) -> Task<typename std::invoke_result_t<Work&>::value_type> {
  using T = typename std::invoke_result_t<Work&>::value_type;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await work();
      value.emplace(true);
    } else {
      value.emplace(co_await work());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Read before any wait: a wait of a cancelled coroutine throws at once.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const bool cancelled = detail::ended_by_cancellation(failure, state.cancelled());
  if (cancelled) co_await begin_cleanup();
  std::exception_ptr cleanup_failure;
  try {
    co_await detail::run_cleanup(clean_up, failure);
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  if (cancelled) {
    if (cleanup_failure) detail::report_cleanup_failure(cleanup_failure);
    detail::pass_cancellation_on(failure);
  }
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace korvane::async
