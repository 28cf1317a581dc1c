#pragma once
// Coroutine-aware locks by name, for work that must not overlap per thing
// (a repository, an agent's home) rather than per object. A name's lock
// exists while anyone holds or waits for it; waiters are served in arrival
// order, and a cancelled waiter leaves the queue. The table is guarded, so
// loops on several threads (in tests) may share it; one lock is used by one
// loop at a time.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/support/async.hpp"

namespace korvane::async {

class NamedLocks {
 public:
  // Holds a name's lock until it is destroyed.
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;

   private:
    friend class NamedLocks;
    Lock(std::shared_ptr<AsyncMutex> mutex, AsyncMutex::Guard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
    // Declared first, so that the guard lets go before the mutex may go.
    std::shared_ptr<AsyncMutex> mutex_;
    AsyncMutex::Guard guard_;
  };

  // Waits until nobody else holds `name`'s lock.
  Task<Lock> acquire(std::string name);
  // Whether somebody holds `name`'s lock now.
  bool held(const std::string& name) const;

 private:
  std::shared_ptr<AsyncMutex> lock_for(const std::string& name);

  mutable std::mutex table_mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> locks_;
};

}  // namespace korvane::async
