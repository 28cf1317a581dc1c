#pragma once
// One task's sandbox: the private folder its processes get (a home, a /tmp
// and git's private object folder, all removed with the sandbox) and the
// command lines that run a process of the task inside it (task_view.hpp
// says what each kind of process sees).
//
// Nothing of a task starts unconfined unless the user said so: where
// confinement cannot be set up here (no bubblewrap, user namespaces
// refused), opening a sandbox fails with a sentence that names what is
// missing and how to get it. The user's "worker.unconfined" (read from the
// machine-wide korvane.toml only, which no agent's change can reach) makes
// a sandbox that runs everything as given, with the core's own environment.

#include <filesystem>
#include <memory>
#include <string>

#include "core/sandbox/task_view.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/task.hpp"

namespace korvane::sandbox {

struct Readiness {
  bool ready = false;
  std::string program;    // the sandbox's program (bwrap's path)
  std::string mechanism;  // "bubblewrap 0.8.0"
  std::string problem;    // one sentence: what is missing
  std::string remedy;     // one or two sentences: how to get it
};

// Whether tasks can be confined on this machine. A success is remembered
// for the life of the process; a failure is looked at again each time, so
// that installing the missing piece needs no restart.
Task<Readiness> readiness();

// The sentence a task fails with when `readiness` is not ready.
std::string unavailable_text(const Readiness& readiness);

// Fails with CoreError (`unavailable_text`) unless tasks can be confined
// here or `unconfined` says they run without; returns the sandbox's program
// (empty when unconfined).
Task<std::string> require_confinement(bool unconfined);

class TaskSandbox {
 public:
  // A sandbox for a task at `place`, whose agent (if any) is the program
  // `agent_executable`. Fails with CoreError (`unavailable_text`) when
  // confinement cannot be set up and `unconfined` is false.
  static Task<std::unique_ptr<TaskSandbox>> open(TaskPlace place, bool unconfined,
                                                 std::filesystem::path agent_executable = {});

  TaskSandbox(const TaskSandbox&) = delete;
  TaskSandbox& operator=(const TaskSandbox&) = delete;

  // `options` made to run as `role`: the program and its arguments inside
  // the sandbox, the working folder as given (the view's when none is), and
  // the environment the view's, with the changes `options` lists on top.
  // Unconfined, `options` as they are.
  process::Options confine(process::Options options, Role role) const;

  bool confined() const { return confined_; }
  const TaskPlace& place() const { return place_; }
  // What `role` sees; unconfined, nothing is hidden but this is still the
  // description of what a confined task would see.
  View view(Role role) const;

  // The private home, as the host sees it.
  std::filesystem::path home_folder() const;

  // git's private object folder: the core's git writes new objects here,
  // never into the repository, until the core has taken them in.
  std::filesystem::path objects_folder() const;
  // Empties it.
  void clear_objects() const;

 private:
  TaskSandbox(TaskPlace place, bool confined, std::string program, std::filesystem::path agent_executable);

  files::TemporaryDirectory folder_{"korvane-task-"};
  TaskPlace place_;
  bool confined_ = false;
  std::string program_;
  // A set-user-ID bubblewrap drops a task's capabilities itself and needs
  // the privileges the socket scope would deny it.
  [[maybe_unused]] bool set_user_id_ = false;
  Host host_;
};

}  // namespace korvane::sandbox
