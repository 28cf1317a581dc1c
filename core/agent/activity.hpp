#pragma once
// One agent step phrased for display, and the summariser that turns the
// agent's JSON events into such steps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_fwd.hpp"

namespace korvane::agent {

struct Activity {
  std::string kind;  // "tool", "tool-error", "tool-blocked", "step", "reasoning"
  std::string text;
  std::optional<std::string> tool;
  std::optional<std::int64_t> total_tokens;  // only on "step"
  std::optional<std::string> command;        // only on "tool-blocked": the refused command, whole

  Json to_json() const;
  bool operator==(const Activity&) const = default;
};

using Workspace = std::optional<std::filesystem::path>;

// The display step of one agent event, or nullopt when it describes none.
std::optional<Activity> summarize_event(const Json& event, const Workspace& workspace);
// The same for one output line; lines that are not JSON objects give nothing.
std::optional<Activity> summarize_line(std::string_view line, const Workspace& workspace);
// The command of a tool event line as the agent ran it, only trimmed (an
// activity's `command` has its blanks collapsed): what an approval must name
// for the agent's rules to match the agent's next identical command.
std::optional<std::string> shell_command_of(std::string_view line);
// The activity with paths into the worktree (or any run worktree) shortened.
Activity relative_activity(const Activity& activity, const std::filesystem::path& worktree);

// Replaces the workspace's own paths in `text` (the root rule): "<root>/" is
// removed, a bare "<root>" becomes ".". Unchanged when no root occurs.
std::string relativize(const std::string& text, const std::filesystem::path& workspace, bool* changed = nullptr);

}  // namespace korvane::agent
