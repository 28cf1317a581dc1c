#include "core/support/async.hpp"

#include "core/support/errors.hpp"
#include "core/support/log.hpp"
#include "core/support/own_thread.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvane::async {
namespace {

asio::thread_pool& pool() {
  // Sized for the blocking work of the core (hashing, copies, short reads),
  // not for cores. Deliberately never destroyed: the process may end with
  // work in flight.
  static auto* shared = new asio::thread_pool(32);
  return *shared;
}

// Threads for work that waits on the outside world for as long as it takes
// (an HTTP download into a sink): each job gets a thread of its own, a new one whenever
// no thread is waiting for work, so the number of such jobs in flight is
// never capped by a pool; a thread idle for kIdle ends. Never destroyed,
// like the pool.
class OwnThreads {
 public:
  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job needs a waiting thread of its own.
    if (waiting_ >= jobs_.size()) {
      ready_.notify_one();
      return;
    }
    lock.unlock();
    std::thread([this] { serve(); }).detach();
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(30);

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      while (jobs_.empty()) {
        ++waiting_;
        const bool woken = ready_.wait_for(lock, kIdle, [&] { return !jobs_.empty(); });
        --waiting_;
        if (!woken) return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t waiting_ = 0;
};

OwnThreads& own_threads() {
  static auto* shared = new OwnThreads();
  return *shared;
}

struct PoolState {
  std::atomic<bool> cancelled{false};
};

// Runs `work` through `post` (which hands a job to some thread) and
// completes on the caller's executor; a cancellation of the caller sets the
// flag the work watches.
template <class Post, class Token>
auto async_run_off_loop(Post post, std::function<void(const std::atomic<bool>&)> body, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [post](auto handler, std::function<void(const std::atomic<bool>&)> work) {
        auto state = std::make_shared<PoolState>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type) { state->cancelled.store(true); });
        }
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        post([state, work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
          std::exception_ptr error;
          try {
            work(state->cancelled);
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = guard.get_executor();
          asio::dispatch(executor, [handler = std::move(handler), error, state]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            if (!error && state->cancelled.load()) {
              error = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
            }
            std::move(handler)(error);
          });
        });
      },
      token, std::move(body));
}

}  // namespace

Task<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void throw_cancelled() { throw std::system_error(asio::error::operation_aborted); }

namespace detail {

bool ended_by_cancellation(const std::exception_ptr& failure, asio::cancellation_type state) noexcept {
  return state != asio::cancellation_type::none || is_cancellation(failure);
}

void pass_cancellation_on(const std::exception_ptr& failure) {
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  throw_cancelled();
}

void report_cleanup_failure(const std::exception_ptr& failure) noexcept {
  try {
    log::warning("A clean-up after a cancellation failed: " + error_text(failure));
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace detail

Task<void> run_on_pool(std::function<void(const std::atomic<bool>&)> body) {
  const auto on_pool = [](auto job) { asio::post(pool(), std::move(job)); };
  co_await async_run_off_loop(on_pool, std::move(body), asio::use_awaitable);
}

Task<void> run_on_own_thread(std::function<void(const std::atomic<bool>&)> body) {
  // std::function wants a copyable job; the completion handler is not.
  const auto on_own_thread = [](auto job) {
    auto shared = std::make_shared<decltype(job)>(std::move(job));
    own_threads().post([shared] { (*shared)(); });
  };
  co_await async_run_off_loop(on_own_thread, std::move(body), asio::use_awaitable);
}

Task<bool> with_timeout(Task<void> task, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

// ------------------------------------------------------------------ mutex

struct AsyncMutex::Waiter {
  asio::steady_timer* timer;
  bool granted = false;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  Waiter waiter{&timer};
  waiters_.push_back(&waiter);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (waiter.granted) co_return Guard(this);
  std::erase(waiters_, &waiter);
  throw_cancelled();
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the first waiter, so nobody can overtake it.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer->cancel();
}

// ------------------------------------------------------------------ notifier

struct Notifier::Waiter {
  asio::steady_timer* timer;
  bool notified = false;
};

Task<bool> Notifier::wait_for(Clock::duration limit) {
  asio::steady_timer timer(executor_, limit);
  Waiter waiter{&timer};
  waiters_.push_back(&waiter);
  std::error_code error;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  std::erase(waiters_, &waiter);
  if (waiter.notified) co_return true;
  if (error == asio::error::operation_aborted) throw_cancelled();
  co_return false;
}

void Notifier::notify() {
  // A cancelled timer completes later, never inside cancel(): the list
  // cannot change under the loop, and it keeps its room for the next waits.
  for (Waiter* waiter : waiters_) {
    waiter->notified = true;
    waiter->timer->cancel();
  }
  waiters_.clear();
}

}  // namespace korvane::async
