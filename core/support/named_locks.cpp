/*
 * Hands out one shared mutex per name; the table keeps only weak pointers, so a coroutine in
 * acquire owns the mutex from before it waits until its Lock is destroyed.
 */
#include "core/support/named_locks.hpp"

namespace korvane::async {

std::shared_ptr<AsyncMutex> NamedLocks::lock_for(const std::string& name) {
  std::lock_guard guard(table_mutex_);
  // Sweeps out names nobody holds or waits for, so the table does not grow with each name ever
  // used.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[name];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<AsyncMutex>();
    slot = lock;
  }
  return lock;
}

Task<NamedLocks::Lock> NamedLocks::acquire(std::string name) {
  std::shared_ptr<AsyncMutex> mutex = lock_for(name);
  AsyncMutex::Guard guard = co_await mutex->lock();
  co_return Lock(std::move(mutex), std::move(guard));
}

bool NamedLocks::held(const std::string& name) const {
  std::lock_guard guard(table_mutex_);
  const auto it = locks_.find(name);
  if (it == locks_.end()) return false;
  const auto mutex = it->second.lock();
  return mutex && mutex->locked();
}

}  // namespace korvane::async
