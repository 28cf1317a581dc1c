// with_cleanup: the clean-up runs on every way out of the work, whole even
// under a cancellation, and the outcome the caller sees is the work's, the
// clean-up's error, or the cancellation, by one rule.
#include "core/support/async.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <functional>
#include <string>

#include "core/support/errors.hpp"
#include "core/support/task_scope.hpp"

namespace korvane::async {
namespace {

using namespace std::chrono_literals;

std::string outcome_text(const std::exception_ptr& error) {
  if (!error) return "returned";
  if (is_cancellation(error)) return "cancelled";
  return error_text(error);
}

// Runs `body` as a scope's child, cancels it once `*reached` holds (never
// when null) and returns how the child ended.
std::exception_ptr ending_of(std::function<Task<void>()> body, const bool* reached) {
  std::exception_ptr ended;
  run_blocking([&]() -> Task<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    auto child = scope.spawn(body());
    if (reached) {
      const Executor executor = co_await asio::this_coro::executor;
      while (!*reached) co_await asio::post(executor, asio::use_awaitable);
      child.cancel();
    }
    co_await scope.join();
    ended = child.error();
  }());
  return ended;
}

TEST(WithCleanup, TheCleanUpSeesHowTheWorkEndedAndTheOutcomePassesOn) {
  const struct {
    const char* name;
    bool work_fails;
    bool cleanup_fails;
    const char* seen_by_cleanup;
    std::string outcome;
  } cases[] = {
      {"both succeed", false, false, "returned", "returned 7"},
      {"the work fails", true, false, "the work failed", "the work failed"},
      {"the clean-up fails after a success", false, true, "returned", "the clean-up failed"},
      {"the clean-up's error replaces the work's", true, true, "the work failed", "the clean-up failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen = "not run";
    int value = 0;
    const std::exception_ptr ended = ending_of(
        [&]() -> Task<void> {
          value = co_await with_cleanup(
              [&]() -> Task<int> {
                co_await sleep_for(0ms);
                if (c.work_fails) throw CoreError("the work failed");
                co_return 7;
              },
              [&](const std::exception_ptr& failure) -> Task<void> {
                co_await sleep_for(0ms);
                seen = outcome_text(failure);
                if (c.cleanup_fails) throw ValidationError("the clean-up failed");
              });
        },
        nullptr);
    EXPECT_EQ(seen, c.seen_by_cleanup);
    EXPECT_EQ(ended ? outcome_text(ended) : "returned " + std::to_string(value), c.outcome);
  }
}

// However the work ends once it is cancelled (the cancellation itself, the
// error a pair of joined waits makes of it, or a wait that completed
// anyway), the clean-up's own waits complete and the caller sees the
// cancellation, even when the clean-up fails.
TEST(WithCleanup, ACancelledWorkIsCleanedUpWholeAndTheCancellationPassesOn) {
  enum class Ending { cancellation, other_error, returned };
  for (const Ending ending : {Ending::cancellation, Ending::other_error, Ending::returned}) {
    for (const bool cleanup_fails : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(ending)) + (cleanup_fails ? " clean-up fails" : ""));
      bool waiting = false;
      bool cleaned_up = false;
      std::string seen;
      const std::exception_ptr ended = ending_of(
          [&]() -> Task<void> {
            co_await with_cleanup(
                [&]() -> Task<void> {
                  waiting = true;
                  bool aborted = false;
                  try {
                    co_await sleep_for(1h);
                  } catch (const std::system_error&) {
                    if (ending == Ending::cancellation) throw;
                    aborted = true;
                  }
                  if (aborted && ending == Ending::other_error) throw CoreError("a reader broke off");
                },
                [&](const std::exception_ptr& failure) -> Task<void> {
                  seen = outcome_text(failure);
                  co_await sleep_for(1ms);
                  co_await sleep_for(0ms);
                  cleaned_up = true;
                  if (cleanup_fails) throw CoreError("could not stop it");
                });
          },
          &waiting);
      EXPECT_TRUE(cleaned_up);
      EXPECT_EQ(seen, ending == Ending::cancellation  ? "cancelled"
                      : ending == Ending::other_error ? "a reader broke off"
                                                      : "returned");
      EXPECT_EQ(outcome_text(ended), "cancelled");
    }
  }
}

// Only a cancellation turns cancellation off: after a success or an error
// the caller's later waits are still cancelled as any are.
TEST(WithCleanup, LeavesTheCallerCancellableWhenTheWorkWasNot) {
  for (const bool work_fails : {false, true}) {
    SCOPED_TRACE(work_fails ? "after an error" : "after a success");
    bool waiting = false;
    const std::exception_ptr ended = ending_of(
        [&]() -> Task<void> {
          try {
            co_await with_cleanup(
                [&]() -> Task<void> {
                  co_await sleep_for(0ms);
                  if (work_fails) throw CoreError("the work failed");
                },
                []() {});
          } catch (const CoreError&) {
          }
          waiting = true;
          co_await sleep_for(1h);
        },
        &waiting);
    EXPECT_EQ(outcome_text(ended), "cancelled");
  }
}

}  // namespace
}  // namespace korvane::async
