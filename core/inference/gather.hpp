#pragma once
// Runs several tasks of one type at once and gives their results in order.
// When one fails, the others are cancelled and the first failure is raised;
// cancelling the caller cancels them all.

#include <asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/support/async.hpp"

namespace korvane::inference {
namespace detail {

// Splits the range in halves joined by asio's `&&`, which runs both at once
// and carries cancellation and failures between them.
template <class T>
Task<std::vector<T>> gather_range(std::vector<Task<T>>& tasks, std::size_t begin, std::size_t end) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<T> out;
  if (end - begin == 1) {
    out.push_back(co_await std::move(tasks[begin]));
  } else if (end > begin) {
    const std::size_t middle = begin + (end - begin) / 2;
    auto [left, right] = co_await (gather_range(tasks, begin, middle) && gather_range(tasks, middle, end));
    out = std::move(left);
    for (auto& item : right) out.push_back(std::move(item));
  }
  co_return out;
}

}  // namespace detail

template <class T>
Task<std::vector<T>> gather(std::vector<Task<T>> tasks) {
  co_return co_await detail::gather_range(tasks, 0, tasks.size());
}

}  // namespace korvane::inference
