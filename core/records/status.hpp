#pragma once
// The two enumerations every run record shares, with their lower-case string
// values (the form state.json, the journals and the bridge carry).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::records {

enum class TaskStatus {
  pending,                  // waiting for dependencies that are not all merged yet
  ready,                    // every dependency merged; may be admitted
  running,                  // a coding agent works on the task
  validating,               // the project's validation runs on the worktree
  reviewing,                // a reviewer model judges the change
  merged,                   // merged into the integration branch (terminal)
  failed,                   // given up (terminal)
  retrying,                 // a bounded retry was approved; next attempt about to start
  needs_manual_resolution,  // a merge conflict waits for the user
  blocked,                  // a dependency failed, needs resolution or is blocked itself
};

enum class FailureKind {
  model_error,
  review_rejection,
  timeout,
  validation_failure,
  dependency_problem,
  infrastructure_error,
};

// Every kind in its canonical order (the order of the retry policy table).
inline constexpr std::array<FailureKind, 6> kFailureKinds = {
    FailureKind::model_error,        FailureKind::review_rejection,   FailureKind::timeout,
    FailureKind::validation_failure, FailureKind::dependency_problem, FailureKind::infrastructure_error,
};

// The groups of statuses that callers decide on, one row each in status.cpp.
// The page keeps a copy, which a contract test (tests/bridge) holds equal.
enum class StatusGroup {
  active,          // an attempt is under way and holds its instance: running, validating, reviewing, retrying
  settled,         // changes no more without the user: merged, failed, needs_manual_resolution, blocked
  unfinished,      // settled without merging: failed, needs_manual_resolution, blocked
  failed,          // failed, or waiting for a manual conflict resolution
  waiting,         // not started: pending, ready
  kept_by_resume,  // what a resume that retries nothing leaves as it is: merged, failed, needs_manual_resolution
  count,           // not a group: how many there are
};

bool in(StatusGroup group, TaskStatus status);
std::string_view to_string(StatusGroup group);
// The statuses of a group, in TaskStatus order.
std::vector<TaskStatus> members(StatusGroup group);

std::string_view to_string(TaskStatus status);
std::string_view to_string(FailureKind kind);

// nullopt when the text is not one of the values.
std::optional<TaskStatus> task_status_from(std::string_view value);
std::optional<FailureKind> failure_kind_from(std::string_view value);

}  // namespace korvane::records
