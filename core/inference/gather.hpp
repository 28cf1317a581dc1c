#pragma once
// Runs several tasks of one type at once and gives their results in order.
// Every task runs to its end; then the first failure in task order, if any,
// is raised. Cancelling the caller cancels them all, and the call then
// raises the cancellation.

#include <asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/async.hpp"
#include "core/support/errors.hpp"

namespace korvane::inference {
namespace detail {

template <class T>
struct Gathered {
  std::vector<Task<T>> tasks;
  std::vector<std::optional<T>> results;
  std::vector<std::exception_ptr> failures;
};

// Splits the range in halves joined by asio's `&&`, which runs both at once
// and passes a cancellation on to both. Nothing here throws, so `&&` never
// cancels a sibling halfway or merges failures into one.
template <class T>
Task<void> run_range(Gathered<T>& all, std::size_t begin, std::size_t end) {
  using namespace asio::experimental::awaitable_operators;
  if (end - begin == 1) {
    try {
      all.results[begin].emplace(co_await std::move(all.tasks[begin]));
    } catch (...) {
      all.failures[begin] = std::current_exception();
    }
  } else if (end > begin) {
    const std::size_t middle = begin + (end - begin) / 2;
    co_await (run_range(all, begin, middle) && run_range(all, middle, end));
  }
}

}  // namespace detail

template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  detail::Gathered<T> all;
  const std::size_t count = tasks.size();
  all.tasks = std::move(tasks);
  all.results.resize(count);
  all.failures.resize(count);
  co_await detail::run_range(all, 0, count);
  // A cancellation before any failure a task met first: the caller is going.
  for (const std::exception_ptr& failure : all.failures) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
  }
  std::vector<T> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (all.failures[i]) std::rethrow_exception(all.failures[i]);
    out.push_back(std::move(*all.results[i]));
  }
  co_return out;
}

}  // namespace korvane::inference
