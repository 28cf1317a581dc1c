/*
 * Reduces a repository path to one canonical string and uses it as the key for taking or testing a
 * lock in a table shared by the whole process.
 */
#include "core/git/repository_lock.hpp"

namespace korvane::git {
namespace {

namespace fs = std::filesystem;

// Links followed where the folders exist, "." and ".." taken away, no
// trailing "/".
std::string lock_key(const fs::path& repository) {
  std::error_code error;
  const fs::path absolute = fs::absolute(repository, error);
  fs::path out = fs::weakly_canonical(error ? repository : absolute, error);
  out = (error ? repository : out).lexically_normal();
  // "/srv/project/" has an empty last component, so its parent "/srv/project" is taken; "/" is its
  // own parent and stays.
  if (!out.has_filename() && out.has_parent_path()) out = out.parent_path();
  return out.string();
}

async::NamedLocks& repositories() {
  static async::NamedLocks table;
  return table;
}

}  // namespace

Task<RepositoryLock> lock_repository(fs::path repository) {
  co_return co_await repositories().acquire(lock_key(repository));
}

bool repository_locked(const fs::path& repository) { return repositories().held(lock_key(repository)); }

}  // namespace korvane::git
