#pragma once
// Carrying out an approved install action.
//
// A package-manager action runs its command through the runner. A remote
// installer script is never piped into a shell; it is
//   1. fetched over https only (certificates verified, redirects followed but
//      never to plain http) into a new temporary folder; an HTTP error status
//      or an interrupted transfer fails the action;
//   2. checked: complete and not empty; its SHA-256 is logged with its
//      address; a pinned digest (core/config/vendors.hpp) must equal it;
//   3. run as a file: on macOS and Linux by a login shell
//      (`/bin/bash -lc "<bash|sh> '<file>' <arguments>"`), on Windows by
//      `powershell.exe -NoProfile -ExecutionPolicy Bypass -File <file>.ps1`,
//      the policy relaxed for that one process; then the folder is deleted.
// A fetch or check failure gives exit code 1 with a reason naming the step
// as the error output, and the script is not run.

#include <string>
#include <string_view>

#include "core/setup/actions.hpp"
#include "core/setup/runner.hpp"

namespace korvane::setup {

Task<CommandResult> run_install_action(SetupCommandRunner& runner, const InstallAction& action,
                                       std::string system = tools::current_system(),
                                       double time_limit_seconds = SetupCommandRunner::DEFAULT_TIME_LIMIT_SECONDS);

}  // namespace korvane::setup
