#include "core/workers/opencode.hpp"

#include "core/agent/configuration.hpp"
#include "core/agent/launch.hpp"
#include "core/agent/output.hpp"
#include "core/git/checkout.hpp"
#include "core/git/repository.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/journal.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "core/validation/validation.hpp"

namespace korvane::workers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDecisionsFile = "command-security-decisions.jsonl";

std::string list_text(const std::vector<std::string>& items) { return json::spaced(Json(items)); }

// Appends to an attempt file from inside the output collection, where an
// error must not end the reading (the agent would block on a full pipe).
void append_quietly(const fs::path& path, const std::string& line) {
  try {
    files::append_line(path, line);
  } catch (const std::exception& error) {
    log::warning(std::string("Could not record agent output: ") + error.what());
  }
}

// Everything the observer needs during one attempt.
struct AttemptObserver {
  std::string task_id;
  fs::path worktree;
  fs::path activity_file;
  const OpenCodeWorker::ActivityCallback* on_activity;
  const OpenCodeWorker::BlockedCommandCallback* on_blocked_command;
  OpenCodeWorker::ProgressCallback progress;
  // The output line the activity in hand was read from: each line reaches
  // the line handler before its activity.
  std::string last_line = {};

  void operator()(const agent::Activity& raw) {
    const agent::Activity activity = agent::relative_activity(raw, worktree);
    Json line = Json::object();
    line["timestamp"] = utc_now();
    line["kind"] = activity.kind;
    line["tool"] = activity.tool ? Json(*activity.tool) : Json(nullptr);
    line["text"] = activity.text;
    line["total_tokens"] = activity.total_tokens ? Json(*activity.total_tokens) : Json(nullptr);
    append_quietly(activity_file, json::journal_line(line) + "\n");
    if (*on_activity) (*on_activity)(task_id, activity);
    if (activity.kind == "tool-blocked" && activity.command && *on_blocked_command) {
      try {
        (*on_blocked_command)(task_id, agent::shell_command_of(last_line).value_or(*activity.command));
      } catch (...) {
        // The attempt goes on; the refusal is in the decisions file anyway.
      }
    }
    if (progress) {
      try {
        progress(WorkerProgress{activity.kind, activity.text,
                                activity.total_tokens ? group_thousands(*activity.total_tokens) + " tokens" : ""});
      } catch (...) {
        progress = nullptr;
      }
    }
  }
};

}  // namespace

std::string group_thousands(std::int64_t value) {
  const bool negative = value < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out = negative ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string worker_prompt(const std::string& goal, const records::TaskSpec& task,
                          const std::vector<std::string>& dependency_summaries,
                          const std::vector<std::string>& test_command, const std::optional<std::string>& retry_context,
                          const std::optional<std::vector<std::string>>& plan_context) {
  std::string overview;
  if (plan_context && !plan_context->empty()) {
    for (const auto& line : *plan_context) {
      if (!overview.empty()) overview += '\n';
      overview += "  " + line;
    }
  } else {
    overview = "  none";
  }
  const std::string validator =
      test_command.empty()
          ? "none detected; this project has no automated test suite, so verify your change directly"
          : list_text(test_command);
  const std::string retry = retry_context && !retry_context->empty() ? *retry_context : "none";

  const std::vector<std::string> lines = {
      "You are one Korvane coding worker in an isolated Git worktree.",
      "Implement the specific task completely. You may inspect and edit only this worktree.",
      "Do not modify other",
      "repositories or global configuration. Run focused tests. Do not merely describe changes.",
      "",
      "Read before you write. This is a real repository, not a blank page:",
      "- Before editing any file, read it. Before creating one, list the directory it belongs in",
      "  and read a neighbouring file of the same kind.",
      "- Search the repository for every symbol, module, config key, or command you intend to",
      "  use, and confirm it exists and takes the arguments you are about to pass. Never assume",
      "  an API, a dependency, a script, or a file path — verify it in the tree.",
      "- Follow the conventions already in this repository: its naming, its layout, its imports,",
      "  its error handling, its test style, its comment density. Match the surrounding code",
      "  rather than introducing a style it does not use.",
      "- The files hint below is a hint, not the answer. Check it, and look wider when it is",
      "  incomplete or wrong.",
      "- Coordinate with other tasks in the plan: focus strictly on your task scope and do not",
      "  duplicate changes handled by sibling tasks.",
      "- If what you find contradicts the task description, trust the repository and say so in",
      "  your summary.",
      "",
      "Tool usage rules:",
      "- Always use relative file paths from the worktree root (e.g. `src/app.py`).",
      "- The `read` tool is strictly for reading individual files. NEVER call `read` on a directory or the root path.",
      "- To inspect directory structure or discover files, use `glob`, `grep`, or safe shell commands (e.g. `ls`, "
      "`find`).",
      "- Do not call `read` on files that do not exist yet (e.g. when scaffolding or creating new files from "
      "scratch); verify file existence with `glob` or write them directly.",
      "",
      "Overall goal: " + goal,
      "",
      "Plan overview (all tasks in this run):",
      overview,
      "",
      "Task: " + task.title,
      "Description: " + task.description,
      "Acceptance criteria: " + list_text(task.acceptance_criteria),
      "Files hint: " + list_text(task.files_hint),
      "Dependency summaries: " + list_text(dependency_summaries),
      "Project validator: " + validator,
      "Retry context: " + retry,
      "",
      "Command security:",
      "- Safe-default inspection, package install, and test commands run automatically.",
      "- Any other command is denied on first use and sent to the user as an approval request.",
      "  An approval applies from your next attempt onward, not to the call that was denied.",
      "- Host-wide destructive commands remain blocked and are never offered for approval.",
      "- Use the built-in read, glob, and grep tools for file inspection.",
      "- Run a denied command once, then continue with built-in read/edit tools. Do not retry it",
      "  in a loop and do not work around the policy; name the command in your summary so the",
      "  user can see what the task still needs.",
      "",
      "Finish by summarizing files changed and tests run.",
      "Korvane will independently validate and commit the work.",
  };
  return text::join(lines, "\n") + "\n";
}

std::optional<std::string> session_id(std::string_view stdout_text) {
  for (const auto& raw : text::split(stdout_text, '\n')) {
    const std::string_view line = text::trim_view(raw);
    if (line.empty() || line.front() != '{') continue;
    const auto event = json::try_parse(line);
    if (!event || !event->is_object()) continue;
    for (const char* key : {"sessionID", "session_id", "sessionId"}) {
      if (auto value = json::get_string(*event, key)) return value;
    }
  }
  return std::nullopt;
}

std::vector<security::CommandDecision> record_command_decisions(const fs::path& artifact_dir, std::string_view output,
                                                                const std::vector<std::string>& approved_commands,
                                                                const security::CommandContext& task) {
  const fs::path path = artifact_dir / kDecisionsFile;
  files::append_line(path, "");  // created when missing
  std::vector<security::CommandDecision> decisions;
  for (const auto& call : security::extract_shell_calls(output)) {
    security::CommandContext where = task;
    if (call.folder) where.folder = *call.folder;
    decisions.push_back(security::decide_command(call.command, approved_commands, where));
    journal::append_jsonl(path, decisions.back().to_json());
  }
  return decisions;
}

// The branch is read from the worktree's own git folder, never from what
// the worktree holds: one whose .git file went missing would otherwise give
// the branch of the project around it as the task's.
Task<security::CommandContext> task_context(fs::path worktree, const sandbox::TaskPlace& place) {
  security::CommandContext task{worktree, std::nullopt};
  if (!fs::is_directory(worktree) || place.git_folder.empty()) co_return task;
  try {
    const git::Checkout checkout{place.worktree, place.git_folder, place.common_git_folder, {}, nullptr};
    const git::GitResult head =
        co_await git::git_in(checkout, git::arguments("symbolic-ref", "--quiet", "--short", "HEAD"), false);
    const std::string branch = text::trim(head.stdout_text);
    if (head.returncode == 0 && !branch.empty()) task.branch = branch;
  } catch (const Error& error) {
    // Without git the branch stays unknown, which only refuses more.
    log::warning(std::string("Could not read the task's branch: ") + error.what());
  }
  co_return task;
}

OpenCodeWorker::OpenCodeWorker(config::Config config, std::string model,
                               std::optional<std::vector<std::string>> selectable_models, ActivityCallback on_activity,
                               BlockedCommandCallback on_blocked_command,
                               const std::vector<std::string>* approved_commands)
    : config_(std::move(config)),
      model_(std::move(model)),
      selectable_models_(std::move(selectable_models)),
      on_activity_(std::move(on_activity)),
      on_blocked_command_(std::move(on_blocked_command)),
      approved_commands_(approved_commands) {}

const std::vector<std::string>& OpenCodeWorker::approved() const {
  return approved_commands_ ? *approved_commands_ : config_.worker.command_security.approved_commands;
}

Task<WorkerResult> OpenCodeWorker::run(fs::path worktree, fs::path artifact_dir, std::string goal,
                                       records::TaskSpec task, std::vector<std::string> dependency_summaries,
                                       std::optional<std::string> retry_context,
                                       const sandbox::TaskSandbox& sandbox, ProgressCallback progress,
                                       std::optional<std::vector<std::string>> plan_context) {
  fs::create_directories(artifact_dir);
  const std::string prompt =
      worker_prompt(goal, task, dependency_summaries,
                    validation::resolve_test_command(worktree, config_.project.test_command), retry_context,
                    plan_context);

  // The agent enforces the approvals as they stand now; approvals given
  // while it runs count from the next attempt (and in the decisions below).
  config::Config agent_config = config_;
  agent_config.worker.command_security.approved_commands = approved();
  const security::CommandContext own = co_await task_context(worktree, sandbox.place());
  const Json document = agent::opencode_config(agent_config, model_, selectable_models_, true, own);
  files::atomic_write(artifact_dir / "command-security-policy.json",
                    json::document(security::policy_document(agent_config.worker.command_security.approved_commands),
                                   true));

  WorkerResult result;
  result.started_at = utc_now();
  const auto clock_start = async::Clock::now();
  std::vector<std::string> arguments = {"run",  "--pure", "--model",         "korvane/" + model_,
                                        "--format", "json", "--dir", worktree.string(), prompt};
  process::Process child = co_await agent::launch_agent(config_, std::move(arguments), worktree,
                                                        agent::agent_environment(config_, document), sandbox,
                                                        sandbox::Role::agent);

  const fs::path events_file = artifact_dir / "worker-events.jsonl";
  files::write_text(events_file, "");
  AttemptObserver observer{task.id, worktree, artifact_dir / "activity.jsonl", &on_activity_, &on_blocked_command_,
                           std::move(progress)};
  auto record_line = [&events_file, &observer](std::string_view line) {
    const std::string text = text::trim(text::repair_utf8(line));
    observer.last_line = text;
    if (!text.empty()) append_quietly(events_file, text + "\n");
  };

  agent::ProcessOutput output = co_await async::with_cleanup(
      [&]() -> Task<agent::ProcessOutput> {
        co_return co_await agent::communicate_with_activity(child, config_.worker.timeout_seconds,
                                                            std::ref(observer), record_line, worktree);
      },
      // The collector has stopped the agent's group; what it ran before is
      // still known only from its output, which a failure drops.
      [&](const std::exception_ptr& failure) {
        if (!failure) return;
        try {
          record_command_decisions(artifact_dir, "", approved());
        } catch (const std::exception& error) {
          log::warning(std::string("Could not record command decisions: ") + error.what());
        }
      });

  if (output.timed_out) {
    output.stderr_bytes +=
        "\nOpenCode worker timed out after " + std::to_string(config_.worker.timeout_seconds) + " seconds.";
    result.exit_code = TIMEOUT_EXIT_CODE;
  } else {
    result.exit_code = child.exit_status().value_or(0);
  }
  std::string stdout_text = text::repair_utf8(output.stdout_bytes);
  output.stdout_bytes = std::string();
  files::write_text(artifact_dir / "stdout.log", stdout_text);
  files::write_text(artifact_dir / "stderr.log", text::repair_utf8(output.stderr_bytes));

  const auto decisions = record_command_decisions(artifact_dir, stdout_text, approved(), own);
  result.summary = text::trim(text::utf8_tail_chars(text::trim_view(stdout_text), SUMMARY_CHARACTERS));
  result.ended_at = utc_now();
  result.wall_seconds = std::chrono::duration<double>(async::Clock::now() - clock_start).count();
  result.session_id = session_id(stdout_text);

  int allowed = 0;
  for (const auto& decision : decisions) allowed += decision.action == security::CommandAction::Allow ? 1 : 0;
  Json summary = Json::object();
  summary["exit_code"] = result.exit_code;
  summary["started_at"] = result.started_at;
  summary["ended_at"] = result.ended_at;
  summary["wall_seconds"] = result.wall_seconds;
  summary["session_id"] = result.session_id ? Json(*result.session_id) : Json(nullptr);
  summary["summary"] = result.summary;
  summary["command_security"] = Json{{"observed_commands", decisions.size()},
                                     {"allowed", allowed},
                                     {"denied", static_cast<int>(decisions.size()) - allowed}};
  files::atomic_write(artifact_dir / "summary.json", json::document(summary, true));
  co_return result;
}

}  // namespace korvane::workers
