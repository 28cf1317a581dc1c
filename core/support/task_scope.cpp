#include "core/support/task_scope.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <list>
#include <utility>
#include <vector>

namespace korvane::async {

struct TaskScope::Child::State {
  asio::cancellation_signal signal;
  bool finished = false;
  bool cancel_requested = false;
  std::exception_ptr error;
  // Where it stands among the scope's children while it runs.
  std::list<std::shared_ptr<State>>::iterator position;
};

struct TaskScope::Shared {
  explicit Shared(Executor executor) : executor(std::move(executor)), ended(this->executor) {}
  Executor executor;
  Notifier ended;
  // The children that have not ended, in start order; a list, so that the
  // end of one of thousands of requests in flight costs no search.
  std::list<std::shared_ptr<Child::State>> children;
  // Children that ended in this pass of the loop. Each one's signal is still
  // bound to its completion when it ends: it is let go only after that
  // completion has unwound, together with the others of the pass.
  std::vector<std::shared_ptr<Child::State>> ended_children;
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
  state->position = shared_->children.insert(shared_->children.end(), state);
  asio::co_spawn(shared_->executor, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [shared = shared_, state](std::exception_ptr error) {
                   state->finished = true;
                   state->error = error;
                   shared->children.erase(state->position);
                   shared->ended.notify();
                   shared->ended_children.push_back(state);
                   if (shared->ended_children.size() > 1) return;
                   asio::post(shared->executor, [shared] {
                     const auto ended = std::exchange(shared->ended_children, {});
                   });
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
  co_return co_await with_cleanup(
      [&]() -> Task<bool> {
        while (running() > 0) {
          const auto now = Clock::now();
          if (now >= deadline) co_return false;
          co_await shared_->ended.wait_for(deadline - now);
        }
        co_return true;
      },
      [&](const std::exception_ptr& failure) -> Task<void> {
        if (failure) co_await close();
      });
}

Task<void> TaskScope::close() {
  cancel();
  while (running() > 0) co_await shared_->ended.wait_for(Clock::duration::max());
}

Task<bool> TaskScope::wait_for_end(Clock::duration limit) { return shared_->ended.wait_for(limit); }

}  // namespace korvane::async
