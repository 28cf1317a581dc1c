#pragma once
// What a task may see, category by category. Every process that runs code
// an agent could have written or changed sees the machine through one of
// these views:
//
//   the system (/usr, /etc, /opt, the root's links into /usr, /sys)  read-only
//   the PATH's toolchains and the agent's installation               read-only
//   a private home where the user's home is, and a private /tmp       writable, empty at first
//   the task's worktree                                               writable
//     its .git file                                                   read-only
//   the project's Python environment (.venv, venv), but to git        read-only
//   the repository's shared git folder (objects, refs, config, hooks) read-only
//     the worktree's own folder in it (index, HEAD, logs)             writable
//       its commondir and gitdir pointers                             read-only
//   git's private object folder (the core's own git only)             writable
//   the user's git configuration (the core's own git only)            read-only
//   the rest of the home, the project outside the worktree (its files,
//   other worktrees, the runs' records), the state folder, every
//   socket of the session (SSH and GPG agents, the display, D-Bus)    absent
//   abstract sockets (not files: the network namespace is shared)     scoped
//     out by the kernel where it can (process::Options)
//
// The planner sees the project itself read-only, without its `.korvane`
// folder, in place of a worktree. The network stays open: agents talk to
// the local inference server.
//
// The environment is rebuilt, not inherited: the PATH's absolute folders,
// the locale, the time zone, the user's name, the proxy settings, the
// variables that locate a toolchain, HOME and TMPDIR inside the sandbox,
// and for the agent the OPENCODE_ settings; nothing else of the core's
// (no KORVANE_ variable, no agent socket, no token the task is not given).

#include <filesystem>
#include <vector>

#include "core/sandbox/view.hpp"

namespace korvane::sandbox {

enum class Role {
  agent,      // the coding agent and everything it starts
  validator,  // the project's own test command
  git,        // the core's git commands in a task's worktree
  planner,    // the planning agent, in the project itself
};

// Where a task works.
struct TaskPlace {
  std::filesystem::path project;            // the project's top folder
  std::filesystem::path worktree;           // empty for the planner
  std::filesystem::path git_folder;         // the worktree's own folder in the shared one
  std::filesystem::path common_git_folder;  // the repository's shared git folder
};

// The machine a view is built for.
struct Host {
  std::filesystem::path home;
  std::filesystem::path state_folder;
  std::vector<std::filesystem::path> system_folders;  // those that exist
  std::vector<std::filesystem::path> path_folders;    // the PATH's absolute folders, in order
  Variables variables;                                // the core's environment
  std::vector<std::filesystem::path> installation;    // the agent's installation folders
  std::filesystem::path private_folder;  // the task's own: home/, tmp/ and objects/ below it
  // Whether a private folder can be shown at another path (bubblewrap can;
  // a Seatbelt profile cannot, so there HOME and TMPDIR name the private
  // folders themselves).
  bool remaps = true;
};

// The facts of this machine for a task whose private folder is
// `private_folder` and whose agent is `agent_executable` (a path; empty
// when no agent runs).
Host this_host(const std::filesystem::path& private_folder, const std::filesystem::path& agent_executable);

// The view of `role` at `place`.
View task_view(const TaskPlace& place, Role role, const Host& host);

// The private folders below a task's own folder.
std::filesystem::path private_home(const Host& host);
std::filesystem::path private_temporary(const Host& host);
std::filesystem::path private_objects(const Host& host);

// The folders an executable's installation needs: the folder holding it
// (the one above when that is a "bin" folder), or the outermost
// node_modules folder it lies in; for the path as given, for each link on
// the way to the program and for the program itself.
std::vector<std::filesystem::path> installation_folders(const std::filesystem::path& executable);

}  // namespace korvane::sandbox
