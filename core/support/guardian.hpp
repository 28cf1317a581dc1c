#pragma once
// The guardian: what makes the core's children die with the core, however
// the core ends (a SIGKILL included). It is a small process forked from the
// core that holds the other end of a socket from it. Every child the core
// starts leads a process group of its own and registers that group on the
// socket before it runs its program; the core unregisters the group once it
// has ended it. When the socket closes, the core is gone: the guardian
// freezes each group still registered with the processes descended from it
// (see process_tree.hpp), kills them all and exits.
//
// A child that lost the core before the guardian could act is stopped by
// its parent-death signal, which keeps its own children attached to it for
// the guardian to find.
//
// A core and its guardian can die together (a `killall -9`, the
// out-of-memory killer, a test that kills both). Their children are then
// left stopped with nobody to end them. So every guarded child is started
// with the variable below naming its core, and each guardian, once
// started, ends every stopped group whose core is gone, with what descends
// from it.
//
// The guardian leaves the core's process group and session, closes every
// descriptor but its socket (so that it holds no pipe of the core open) and
// ignores the signals a terminal or a session's end sends, so that it
// outlives the core long enough to act. It is started once per process and
// again when it has gone missing; its only cost while the core runs is one
// small message per child.

#include <sys/types.h>

#include <string>

namespace korvane::process::guardian {

// Starts the guardian unless it runs. Forking it while the core is still
// small keeps the copy of memory it shares small too, so the bridge calls
// this once it is ready, before its first command; otherwise the first
// child starts it. False when it
// could not be started (children then die by the parent-death signal
// alone).
bool ensure_started();

// The variable that names a guarded child's core.
inline constexpr char kStartedByVariable[] = "KORVANE_STARTED_BY";
// "KORVANE_STARTED_BY=<pid>:<start ticks>" of this process: the entry a
// guarded child's environment carries.
const std::string& started_by_entry();

// The descriptor a new child announces its group on before it runs its
// program (close-on-exec), or -1 when there is no guardian.
int announce_descriptor();

// Sent by a child before it runs its program, so that no moment of the
// program runs unguarded. The child may still share the core's memory:
// this makes one system call and writes nothing else, errno included.
void announce_group(int descriptor, pid_t group);
// Recorded by the core once the child has started: a guardian started
// again is told every group still held.
void hold_group(pid_t group);
// Sent by the core once the group is ended and before its leader is
// reaped, so that a reused id is never killed.
void release_group(pid_t group);

// The guardian's process id, or -1; for tests.
pid_t guardian_pid();

}  // namespace korvane::process::guardian
