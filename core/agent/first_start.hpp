#pragma once
// The first start of the coding agent in a home. The agent keeps a database
// in its data folder ($XDG_DATA_HOME, else $HOME/.local/share, as the
// child's environment has them) and creates and migrates it the first time
// it starts there. Agents that start together in a fresh home race on that
// set-up, and all but one can fail with "database is locked" before they do
// any work; a user's first run meets it as much as a test.
//
// So an agent's home is made ready before the agent starts: when its
// database is not there yet, `<agent> --pure db path`, which creates it,
// runs once and alone, and every other start in that home waits for it. A
// home made ready once in this process is not looked at again. A set-up
// that fails (an agent without that command, for one) is logged and the
// start goes on, as it would have without it.
//
// A confined agent has a private home of its own (sandbox.hpp), new for
// each task, so it never races; but the set-up would cost each start about
// a second. So one home per agent program is set up once in this process,
// confined, and every confined agent's home starts as a copy of it. That
// home also holds what keeps the agent from fetching its plugin package at
// every start: a package manifest that names it, already installed.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/task.hpp"

namespace korvane::sandbox {
class TaskSandbox;
}

namespace korvane::agent {

// Changes to the core's environment, as a child gets them.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The agent's data folder in a child with `environment`; empty when neither
// variable says.
std::filesystem::path data_folder(const Environment& environment);

// Makes the home of an agent started as `command` (the program and the
// arguments before its own) with `environment` in `folder` ready; see above.
// Cancelling it stops the set-up, which then counts as not done.
Task<void> prepare_home(std::vector<std::string> command, std::filesystem::path folder, Environment environment);

// Gives the private home of `sandbox` the ready-made home of the agent
// started as `command`; see above. A set-up that fails is logged and the
// agent starts in an empty home.
Task<void> furnish_home(std::vector<std::string> command, const sandbox::TaskSandbox& sandbox);

}  // namespace korvane::agent
