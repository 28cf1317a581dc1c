#include "core/support/async.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/thread_pool.hpp>
#include <memory>
#include <system_error>

namespace korvane::async {
namespace {

asio::thread_pool& pool() {
  // Blocking transfers wait on the network, not the processor, so the pool is
  // sized for requests in flight (a calibration runs many at once), not for
  // cores. Deliberately never destroyed: the process may end with work in
  // flight.
  static auto* shared = new asio::thread_pool(32);
  return *shared;
}

struct PoolState {
  std::atomic<bool> cancelled{false};
};

template <class Token>
auto async_run_on_pool(std::function<void(const std::atomic<bool>&)> body, Token&& token) {
  return asio::async_initiate<Token, void(std::exception_ptr)>(
      [](auto handler, std::function<void(const std::atomic<bool>&)> work) {
        auto state = std::make_shared<PoolState>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type) { state->cancelled.store(true); });
        }
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool(), [state, work = std::move(work), handler = std::move(handler),
                            guard = std::move(guard)]() mutable {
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

Task<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

void throw_cancelled() { throw std::system_error(asio::error::operation_aborted); }

Task<void> run_on_pool(std::function<void(const std::atomic<bool>&)> body) {
  co_await async_run_on_pool(std::move(body), asio::use_awaitable);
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
  auto woken = std::move(waiters_);
  waiters_.clear();
  for (Waiter* waiter : woken) {
    waiter->notified = true;
    waiter->timer->cancel();
  }
}

}  // namespace korvane::async
