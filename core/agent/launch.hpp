#pragma once
// Starting the coding agent: the one place that turns an argument list into
// an agent process, for the planner, the workers and the catalogue check.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sandbox/sandbox.hpp"
#include "core/support/process.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::agent {

// The longest single argument the kernel passes to a new program (Linux's
// MAX_ARG_STRLEN, its terminating NUL included).
inline constexpr std::size_t MAX_ARGUMENT_BYTES = 131072;

// Starts the agent with `arguments` after the executable (resolved like any
// tool) inside `sandbox` as `role`: working folder `folder`, standard input
// the null device, both outputs piped, a process group of its own; its
// home is made ready first (core/agent/first_start.hpp). A prompt that no
// single argument can carry fails with InvalidArgument before anything
// starts; other launch failures are the process layer's errors.
Task<process::Process> launch_agent(const config::Config& config, std::vector<std::string> arguments,
                                    std::filesystem::path folder,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> environment,
                                    const sandbox::TaskSandbox& sandbox, sandbox::Role role);

// A sandbox for an agent that works in the project `root` itself (the
// planner, the catalogue check): the project read-only. `executable` is
// the configured agent, `unconfined` the configuration's choice.
Task<std::unique_ptr<sandbox::TaskSandbox>> project_sandbox(std::string executable, bool unconfined,
                                                            std::filesystem::path root);

}  // namespace korvane::agent
