#pragma once
// One orchestrator at most drives a run folder, across processes too: two
// would write the same state.json and journals. The lock is an advisory
// flock on "<run folder>/run.lock", held while the run is live and released
// by the kernel when its holder dies, so a killed core never leaves a run
// locked.
//
// While it holds the lock, the holder keeps in the file which models its run
// uses ({"pid": <its process id>, "models": [<instance ids or model keys>]}),
// so that another core serving the same project leaves them loaded when it
// stops models.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace korvane::runtime {

class RunLock {
 public:
  // Takes the lock; CoreError naming the run when another orchestrator
  // (in this process or another) holds it.
  explicit RunLock(const std::filesystem::path& run_dir);
  // Empties the file (no models are held any more) and releases the lock.
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Records the models (instance ids or model keys) the run uses, replacing
  // what the file held. A failure to write is an error of its kind.
  void hold(const std::vector<std::string>& models);

  // Fails as the constructor does when the run is held, else returns at once
  // without keeping the lock.
  static void check_free(const std::filesystem::path& run_dir);
  // Whether an orchestrator (in this process or another) holds the run now.
  // Only looks: creates no lock file and takes nothing.
  static bool held(const std::filesystem::path& run_dir);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The models that live runs of the project at `root` hold whose lock is held
// by another process: what this process must not unload. Runs of this
// process, unlocked runs and unreadable files count for nothing.
std::set<std::string> models_held_elsewhere(const std::filesystem::path& root);

}  // namespace korvane::runtime
