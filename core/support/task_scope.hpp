#pragma once
// Child coroutines bound to a scope. A coroutine that starts others to run
// beside it (readers of a child's pipes, a run's attempts, a bridge's
// requests) starts them in a scope, and the scope's owner ends them: it
// cancels them and waits for their end before it lets go of what they use.
//
//   async::TaskScope scope(executor);
//   auto reader = scope.spawn(read_output(process));
//   co_await scope.join();   // or join_until(deadline), or close()
//
// Every wait of the scope honours the caller's cancellation the same way:
// the children are cancelled and still awaited, then the cancellation goes
// on, so no child outlives its owner on that path either. A child's failure
// is kept in its handle and stops no other child.
//
// Everything here runs on one event loop and needs no lock.

#include <cstddef>
#include <exception>
#include <memory>

#include "core/support/async.hpp"

namespace korvane::async {

class TaskScope {
 public:
  // A started child, as its owner sees it; copies share one child.
  class Child {
   public:
    Child() = default;
    bool finished() const;
    // How it ended: null while it runs and when it returned normally.
    std::exception_ptr error() const;
    // Asks it to stop: its next wait throws the cancellation. Does nothing
    // once it was asked or has ended.
    void cancel();
    bool cancel_requested() const;

   private:
    friend class TaskScope;
    struct State;
    explicit Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit TaskScope(Executor executor);
  // Cancels the children that still run. A destructor cannot wait, so an
  // owner awaits join(), join_until() or close() before it ends; the
  // children's bookkeeping stays valid until they have ended.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` on the scope's executor; it begins running once the
  // caller next suspends.
  Child spawn(Task<void> task);
  // Children that have not ended yet.
  std::size_t running() const;
  // Cancels every child that still runs.
  void cancel();

  // Waits until every child has ended.
  Task<void> join();
  // The same, giving up at `deadline`: false when children still run then
  // (they are left running).
  Task<bool> join_until(Clock::time_point deadline);
  // cancel() and join(). A caller that has been cancelled awaits it after
  // begin_cleanup(), like any clean-up; its wait then ignores cancellation.
  Task<void> close();
  // Waits until a child ends or `limit` passes; true when one ended. The
  // caller's cancellation is thrown and leaves the children alone.
  Task<bool> wait_for_end(Clock::duration limit);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::async
