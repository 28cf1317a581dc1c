// Child coroutines of a scope end before their owner lets go of them, on
// the normal path, at a deadline, under the owner's cancellation and when
// the scope is destroyed.
#include "core/support/task_scope.hpp"

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace korvane::async {
namespace {

using namespace std::chrono_literals;

// Waits until cancelled, then spends a little clean-up time before it
// lets the cancellation go on, as a child that stops a process does.
Task<void> stops_slowly(bool* cleaned_up) {
  std::exception_ptr cancelled;
  try {
    co_await sleep_for(1h);
  } catch (...) {
    cancelled = std::current_exception();
  }
  co_await begin_cleanup();
  co_await sleep_for(5ms);
  *cleaned_up = true;
  std::rethrow_exception(cancelled);
}

Task<void> sets_after(Clock::duration delay, bool* done) {
  co_await sleep_for(delay);
  *done = true;
}

Task<void> fails() {
  co_await sleep_for(1ms);
  throw CoreError("the child failed");
}

bool is_cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST(TaskScope, JoinWaitsForEveryChildAndKeepsHowEachEnded) {
  run_blocking([]() -> Task<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    bool done = false;
    const auto worker = scope.spawn(sets_after(2ms, &done));
    const auto failing = scope.spawn(fails());
    EXPECT_EQ(scope.running(), 2u);
    co_await scope.join();
    EXPECT_EQ(scope.running(), 0u);
    EXPECT_TRUE(done);
    EXPECT_TRUE(worker.finished());
    EXPECT_FALSE(worker.error());
    EXPECT_TRUE(failing.finished());
    if (!failing.error()) {
      ADD_FAILURE() << "the failure is not kept";
      co_return;
    }
    EXPECT_THROW(std::rethrow_exception(failing.error()), CoreError);
  }());
}

TEST(TaskScope, AnOwnerCancelledWhileJoiningStillWaitsForItsChildrenToStop) {
  bool first = false, second = false;
  bool owner_cancelled = false;
  run_blocking([&]() -> Task<void> {
    auto owner = [&]() -> Task<void> {
      TaskScope scope(co_await asio::this_coro::executor);
      scope.spawn(stops_slowly(&first));
      scope.spawn(stops_slowly(&second));
      try {
        co_await scope.join();
      } catch (const std::system_error&) {
        owner_cancelled = true;
        // By the time the owner sees its cancellation, both children have
        // finished their clean-up.
        EXPECT_TRUE(first && second);
        EXPECT_EQ(scope.running(), 0u);
        throw;
      }
    };
    EXPECT_FALSE(co_await with_timeout(owner(), 10ms));
  }());
  EXPECT_TRUE(owner_cancelled);
  EXPECT_TRUE(first && second);
}

TEST(TaskScope, JoinUntilGivesUpAtItsDeadlineAndCloseEndsWhatIsLeft) {
  run_blocking([]() -> Task<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    bool cleaned_up = false;
    const auto child = scope.spawn(stops_slowly(&cleaned_up));
    EXPECT_FALSE(co_await scope.join_until(Clock::now() + 5ms));
    EXPECT_EQ(scope.running(), 1u);
    EXPECT_FALSE(child.finished());
    co_await scope.close();
    EXPECT_TRUE(cleaned_up);
    EXPECT_TRUE(child.cancel_requested());
    EXPECT_TRUE(is_cancelled(child.error()));
    EXPECT_TRUE(co_await scope.join_until(Clock::now()));
  }());
}

TEST(TaskScope, OneChildCanBeCancelledAndWaitForEndWakesOnItsEnd) {
  run_blocking([]() -> Task<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    bool first = false, second = false;
    auto cancelled = scope.spawn(stops_slowly(&first));
    const auto kept = scope.spawn(stops_slowly(&second));
    EXPECT_FALSE(co_await scope.wait_for_end(1ms)) << "nothing has ended yet";
    cancelled.cancel();
    EXPECT_TRUE(co_await scope.wait_for_end(1h));
    EXPECT_TRUE(cancelled.finished());
    EXPECT_TRUE(first);
    EXPECT_FALSE(kept.finished());
    EXPECT_FALSE(kept.cancel_requested());
    co_await scope.close();
    EXPECT_TRUE(second);
  }());
}

TEST(TaskScope, DestroyingAScopeCancelsTheChildrenThatStillRun) {
  bool cleaned_up = false;
  TaskScope::Child child;
  run_blocking([&]() -> Task<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    child = scope.spawn(stops_slowly(&cleaned_up));
    co_await sleep_for(1ms);
  }());
  // The loop ran until the cancelled child had ended.
  EXPECT_TRUE(cleaned_up);
  EXPECT_TRUE(child.finished());
  EXPECT_TRUE(is_cancelled(child.error()));
}

}  // namespace
}  // namespace korvane::async
