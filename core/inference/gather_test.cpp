#include "core/inference/gather.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "core/support/errors.hpp"

namespace korvane::inference {
namespace {

Task<int> fails(std::string text) {
  co_await async::sleep_for(std::chrono::milliseconds(0));
  throw CoreError(text);
}

Task<int> waits() {
  co_await async::sleep_for(std::chrono::hours(1));
  co_return 1;
}

// Cancels the caller once the tasks before it have had their turn, then
// waits.
Task<int> cancels(asio::io_context& loop, asio::cancellation_signal& cancel) {
  co_await async::sleep_for(std::chrono::milliseconds(0));
  co_await async::sleep_for(std::chrono::milliseconds(0));
  asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
  co_return co_await waits();
}

Task<int> answers(int value) {
  co_await async::sleep_for(std::chrono::milliseconds(0));
  co_return value;
}

template <class... Tasks>
std::vector<Task<int>> tasks_of(Tasks... tasks) {
  std::vector<Task<int>> out;
  (out.push_back(std::move(tasks)), ...);
  return out;
}

// Results in order, the first failure in task order, and a cancellation of
// the caller over a failure a task met before it: the caller is going, and
// a failure would be reported in its place.
TEST(Gather, GivesResultsInOrderTheFirstFailureAndACancellationOverAnyFailure) {
  EXPECT_EQ(async::run_blocking(gather(tasks_of(answers(1), answers(2), answers(3)))), (std::vector<int>{1, 2, 3}));
  try {
    async::run_blocking(gather(tasks_of(answers(1), fails("second"), fails("third"))));
    ADD_FAILURE() << "a failure must be raised";
  } catch (const CoreError& error) {
    EXPECT_STREQ(error.what(), "second");
  }

  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  asio::co_spawn(loop, gather(tasks_of(fails("before the cancellation"), cancels(loop, cancel))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, std::vector<int>) {
                   outcome = error;
                 }));
  loop.run();
  EXPECT_TRUE(is_cancellation(outcome)) << error_text(outcome);
}

}  // namespace
}  // namespace korvane::inference
