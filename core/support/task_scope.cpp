#include "core/support/task_scope.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <vector>

namespace korvane::async {

struct TaskScope::Child::State {
  asio::cancellation_signal signal;
  bool finished = false;
  bool cancel_requested = false;
  std::exception_ptr error;
};

struct TaskScope::Shared {
  explicit Shared(Executor executor) : executor(std::move(executor)), ended(this->executor) {}
  Executor executor;
  Notifier ended;
  // The children that have not ended, in start order.
  std::vector<std::shared_ptr<Child::State>> children;
};

bool TaskScope::Child::finished() const { return !state_ || state_->finished; }

std::exception_ptr TaskScope::Child::error() const { return state_ ? state_->error : nullptr; }

bool TaskScope::Child::cancel_requested() const { return state_ && state_->cancel_requested; }

void TaskScope::Child::cancel() {
  if (!state_ || state_->finished || state_->cancel_requested) return;
  state_->cancel_requested = true;
  state_->signal.emit(asio::cancellation_type::terminal);
}

TaskScope::TaskScope(Executor executor) : shared_(std::make_shared<Shared>(std::move(executor))) {}

TaskScope::~TaskScope() { cancel(); }

TaskScope::Child TaskScope::spawn(Task<void> task) {
  auto state = std::make_shared<Child::State>();
  shared_->children.push_back(state);
  asio::co_spawn(shared_->executor, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [shared = shared_, state](std::exception_ptr error) {
                   state->finished = true;
                   state->error = error;
                   std::erase(shared->children, state);
                   shared->ended.notify();
                   // The child's signal is still bound to this completion:
                   // it is let go only after the completion has unwound.
                   asio::post(shared->executor, [state] {});
                 }));
  return Child(std::move(state));
}

std::size_t TaskScope::running() const { return shared_->children.size(); }

void TaskScope::cancel() {
  // A copy: a child's end changes the list.
  const auto children = shared_->children;
  for (const auto& state : children) Child(state).cancel();
}

Task<void> TaskScope::join() { co_await join_until(Clock::time_point::max()); }

Task<bool> TaskScope::join_until(Clock::time_point deadline) {
  std::exception_ptr cancelled;
  try {
    while (running() > 0) {
      const auto now = Clock::now();
      if (now >= deadline) co_return false;
      co_await shared_->ended.wait_for(deadline - now);
    }
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    co_await begin_cleanup();
    co_await close();
    std::rethrow_exception(cancelled);
  }
  co_return true;
}

Task<void> TaskScope::close() {
  cancel();
  while (running() > 0) co_await shared_->ended.wait_for(Clock::duration::max());
}

Task<bool> TaskScope::wait_for_end(Clock::duration limit) { return shared_->ended.wait_for(limit); }

}  // namespace korvane::async
