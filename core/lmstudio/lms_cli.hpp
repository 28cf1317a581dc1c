#pragma once
// Finding outside tools and running short commands to completion.
//
// A desktop application started from the file manager often has a PATH that
// misses where developers install their tools, so `resolve_executable` also
// tries each tool's usual install locations.

#include <string>
#include <vector>

#include "core/support/async.hpp"

namespace korvane::lmstudio {

struct CommandResult {
  int returncode = 0;  // -1 when the command ran out of time; minus the signal when killed by one
  std::string stdout_text;
  std::string stderr_text;
};

// An absolute path when the tool is found, else `executable` unchanged.
// Never fails.
std::string resolve_executable(const std::string& executable);

// The command line ready to launch: the program resolved (and on Windows a
// .cmd or .bat script wrapped in "cmd.exe /c").
std::vector<std::string> normalize_subprocess_command(const std::vector<std::string>& args);

// Runs a command with the null device as input, both outputs captured, under
// a time limit. On time-out the process is killed and the result is
// (-1, "", "command timed out"). A program that cannot be started fails with
// NotFoundError or PermissionError. Cancelling the caller terminates the
// child (killing it after 5 s) before the cancellation goes on.
Task<CommandResult> run_command(std::vector<std::string> args, double timeout_seconds = 10.0);

}  // namespace korvane::lmstudio
