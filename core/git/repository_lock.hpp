#pragma once
// Worktree and branch operations on one repository wait for each other,
// across every run of this core: one run's prune must not meet another
// run's half-added worktree, nor two runs cut branches at the same moment.
// The lock is keyed by the repository's resolved folder, so that two names
// of one folder (a symbolic link, a "..") share it.

#include <filesystem>

#include "core/support/named_locks.hpp"

namespace korvane::git {

using RepositoryLock = async::NamedLocks::Lock;

// Waits until no other operation on `repository` holds its lock.
Task<RepositoryLock> lock_repository(std::filesystem::path repository);
// Whether an operation on `repository` holds its lock now.
bool repository_locked(const std::filesystem::path& repository);

}  // namespace korvane::git
