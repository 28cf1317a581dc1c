#pragma once
// One orchestrator at most drives a run folder, across processes too: two
// would write the same state.json and journals. The lock is an advisory
// flock on "<run folder>/run.lock", held while the run is live and released
// by the kernel when its holder dies, so a killed core never leaves a run
// locked.

#include <filesystem>

namespace korvane::runtime {

class RunLock {
 public:
  // Takes the lock; CoreError naming the run when another orchestrator
  // (in this process or another) holds it.
  explicit RunLock(const std::filesystem::path& run_dir);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Fails as the constructor does when the run is held, else returns at once
  // without keeping the lock.
  static void check_free(const std::filesystem::path& run_dir);
  // Whether an orchestrator (in this process or another) holds the run now.
  // Only looks: creates no lock file and takes nothing.
  static bool held(const std::filesystem::path& run_dir);

 private:
  int fd_ = -1;
};

}  // namespace korvane::runtime
