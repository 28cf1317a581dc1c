#pragma once
// Finding outside tools and running short commands to completion.
//
// A desktop application started from the file manager often has a PATH that
// misses where developers install their tools, so `resolve_executable` also
// tries each tool's usual install locations. Those locations are one table
// (`tool_candidates`), which the doctor reads too: what it reports as found
// is what a launch starts.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/task.hpp"

namespace korvane::tools {

struct CommandResult {
  int returncode = 0;  // -1 when the command ran out of time; minus the signal when killed by one
  std::string stdout_text;
  std::string stderr_text;
};

// The lower-cased last path component of an executable name without a
// trailing ".exe" (backslashes count as separators): "C:\\Tools\\OpenCode2.EXE"
// gives "opencode2". Used wherever a configured executable is compared by name.
std::string executable_stem(std::string_view value);

// Variables by name; an empty map stands for the process environment.
using Environment = std::map<std::string, std::string, std::less<>>;

// A variable of `environment` (of the process when it is empty), or nullopt.
std::optional<std::string> variable(const Environment& environment, const std::string& name);
// HOME when it is set and not empty, else the user's home folder.
std::string home_folder(const Environment& environment = {});

// The running system's name: "Darwin", "Windows" or "Linux".
std::string current_system();

// Where a tool is looked for after the PATH, in order, for "lms", "opencode"
// and "opencode2", "ollama", "llama-server" and "llamacpp", "vllm", "hf" and
// "huggingface-cli", "git", and "bwrap" (the sandbox, on Linux) (by
// `executable_stem`); empty for any other.
// "~" is the environment's HOME; the Windows list (for `system` "Windows")
// uses USERPROFILE, LOCALAPPDATA, APPDATA, ProgramFiles and ProgramFiles(x86).
std::vector<std::string> tool_candidates(std::string_view executable, std::string_view system,
                                         const Environment& environment = {});

// Whether a configured executable names a file by its path (it holds a
// folder separator) rather than a program to look up by name.
bool names_a_path(std::string_view executable);

// A path when the tool is found, else `executable` unchanged. A path (after
// "~" expansion) stands for itself when it is an executable file; a bare
// name is looked up in the PATH's absolute folders only, never in the
// working folder, and then in the tool's install locations. Never fails.
std::string resolve_executable(const std::string& executable);

// The Hugging Face tool ("hf", else "huggingface-cli"): beside the vLLM
// executable `vllm_executable` resolves to (a pip install puts them in one
// folder), else on the PATH or in its install locations. CoreError naming
// the package to install when there is none.
std::string resolve_huggingface_cli(const std::string& vllm_executable);

// The command line ready to launch: the program resolved (and on Windows a
// .cmd or .bat script wrapped in "cmd.exe /c").
std::vector<std::string> normalize_subprocess_command(const std::vector<std::string>& args);

// Runs a command with the null device as input, both outputs captured, under
// a time limit. On time-out the process is killed and the result is
// (-1, "", "command timed out"). A program that cannot be started fails with
// NotFoundError or PermissionError. Cancelling the caller terminates the
// child (killing it after 5 s) before the cancellation goes on.
Task<CommandResult> run_command(std::vector<std::string> args, double timeout_seconds = 10.0);

}  // namespace korvane::tools
