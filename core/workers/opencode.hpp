#pragma once
// The coding worker: one attempt of one planned task. It starts the coding
// agent in the task's worktree with a prompt built from the run's goal and the
// task, hands it a provider configuration that carries the command-security
// permission rules, turns each agent event into a display line while it runs,
// and records the attempt's output and the shell commands the agent ran in
// the attempt folder:
//
//   command-security-policy.json       before the agent starts
//   worker-events.jsonl                each non-empty output line, trimmed
//   activity.jsonl                     one journal line per activity (appended)
//   stdout.log, stderr.log             after the agent ends
//   command-security-decisions.jsonl   after the agent ends, and on cancellation (appended)
//   summary.json                       last
//
// It does not judge the work: validation, review, commit and merge follow.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/activity.hpp"
#include "core/config/config.hpp"
#include "core/records/plan.hpp"
#include "core/security/commands.hpp"
#include "core/support/task.hpp"

namespace korvane::sandbox {
class TaskSandbox;
struct TaskPlace;
}

namespace korvane::workers {

inline constexpr std::size_t SUMMARY_CHARACTERS = 4000;
inline constexpr int TIMEOUT_EXIT_CODE = 124;

struct WorkerResult {
  int exit_code = 0;  // the agent's, minus the signal that ended it, or 124 after the time limit
  std::string started_at;
  std::string ended_at;
  double wall_seconds = 0.0;  // monotonic
  std::optional<std::string> session_id;
  std::string summary;  // the trimmed tail of the agent's JSON output, not a digest
};

// One progress report for the run's live view.
struct WorkerProgress {
  std::string kind;
  std::string title;   // the activity's display text
  std::string detail;  // "12,345 tokens", or empty
};

class OpenCodeWorker {
 public:
  using ActivityCallback = std::function<void(const std::string& task_id, const agent::Activity&)>;
  using BlockedCommandCallback = std::function<void(const std::string& task_id, const std::string& command)>;
  using ProgressCallback = std::function<void(const WorkerProgress&)>;

  // `approved_commands` is the run's live approved list (the one its approval
  // broker extends), read when an attempt starts and again when it ends; it
  // must outlive the worker. Without it the configuration's list is used.
  OpenCodeWorker(config::Config config, std::string model,
                 std::optional<std::vector<std::string>> selectable_models = std::nullopt,
                 ActivityCallback on_activity = {}, BlockedCommandCallback on_blocked_command = {},
                 const std::vector<std::string>* approved_commands = nullptr);

  // Runs one attempt; the agent has ended or been stopped when this returns
  // or raises. A launch failure (missing executable, a prompt too large for
  // one argument) is raised unchanged, after the policy file is written. A
  // cancellation stops the agent's whole group, writes the decisions file
  // and goes on; no logs or summary are written then. `on_activity` must not
  // raise; errors of `on_blocked_command` are ignored and a `progress` that
  // raises is not called again in the attempt.
  // The agent runs in `sandbox`, which must outlive the call.
  Task<WorkerResult> run(std::filesystem::path worktree, std::filesystem::path artifact_dir, std::string goal,
                         records::TaskSpec task, std::vector<std::string> dependency_summaries,
                         std::optional<std::string> retry_context, const sandbox::TaskSandbox& sandbox,
                         ProgressCallback progress = {},
                         std::optional<std::vector<std::string>> plan_context = std::nullopt);

  const std::string& model() const { return model_; }

 private:
  const std::vector<std::string>& approved() const;

  config::Config config_;
  std::string model_;
  std::optional<std::vector<std::string>> selectable_models_;
  ActivityCallback on_activity_;
  BlockedCommandCallback on_blocked_command_;
  const std::vector<std::string>* approved_commands_;
};

// The worker's prompt; `test_command` is the validator the worktree will be
// checked with (empty when none).
std::string worker_prompt(const std::string& goal, const records::TaskSpec& task,
                          const std::vector<std::string>& dependency_summaries,
                          const std::vector<std::string>& test_command, const std::optional<std::string>& retry_context,
                          const std::optional<std::vector<std::string>>& plan_context);

// The session id of the first output line that is a JSON object holding a
// text under "sessionID", "session_id" or "sessionId", else nullopt.
std::optional<std::string> session_id(std::string_view stdout_text);

// Decides every shell command of the agent's output under `approved_commands`
// (for the `task`: its worktree and branch; in the folder the agent named
// with the command, if any) and appends one line per decision to the
// attempt's command-security-decisions.jsonl (created when missing).
std::vector<security::CommandDecision> record_command_decisions(const std::filesystem::path& artifact_dir,
                                                                std::string_view output,
                                                                const std::vector<std::string>& approved_commands,
                                                                const security::CommandContext& task = {});

// The worktree and the branch checked out in it before the agent starts,
// read from the worktree's own git folder in `place`: what the agent's
// rules and the decisions take as the task's own. No branch when git cannot
// tell (then no branch counts as the task's).
Task<security::CommandContext> task_context(std::filesystem::path worktree, const sandbox::TaskPlace& place);

// "12,345": thousands grouped by commas.
std::string group_thousands(std::int64_t value);

}  // namespace korvane::workers
