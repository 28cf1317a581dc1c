#pragma once
// Which processes stopping a local server may signal.
//
// A server this core started (`SetupCommandRunner::spawn`) is remembered
// for as long as the core runs, so stopping that server signals exactly it
// and what it started. A server the core did not start is stopped only
// through the processes of the current user whose executable name is
// exactly the server's; a program that merely mentions the name on its
// command line (an editor holding ollama-notes.txt) and another user's
// process are never signalled.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvane::setup {

// Remembers a detached server under the file name of its program.
void remember_started_server(pid_t pid, std::string program_name);

// SIGTERM to the session of every remembered server of that name that still
// runs; those that have ended are collected and forgotten. The number
// signalled.
int stop_started_servers(std::string_view program_name);

// SIGTERM to every process of the current user (its real user id) whose
// executable name, as the kernel records it, is exactly `program_name`;
// never to the core itself. The number signalled; 0 where the process table
// cannot be read (there the caller uses the system's exact-name tool).
int stop_own_processes_named(std::string_view program_name);

// Whether this system's process table can be read by
// `stop_own_processes_named`.
bool can_list_processes();

}  // namespace korvane::setup
