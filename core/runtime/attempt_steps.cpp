/*
 * Takes one task attempt from the agent's run to the merge as four coroutines, meant to run in the
 * order run_agent, validate, review, merge. They share the TaskRuntime behind Attempt and write
 * results into it as they arrive, so a failed step still leaves what it learned. An empty
 * StepOutcome lets the attempt go on; a filled one stops it and carries the failure's kind and
 * detail. run_agent comes first because it sets agent_seconds, which the later steps report, and
 * validate leaves the validation.log that review reads. A caught cancellation is rethrown and
 * never becomes a failure.
 */
#include "core/runtime/attempt_steps.hpp"

#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/runtime/failure_records.hpp"
#include "core/runtime/failures.hpp"
#include "core/runtime/run_folder.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/journal.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "core/validation/validation.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
using records::FailureKind;
using records::TaskRuntime;
using records::TaskStatus;

namespace {

constexpr const char* kSalvageReason = "worker timed out after producing changes; deterministic validation will decide";
// Goes into the task's summary, while kSalvageReason goes into the failure record and
// failure_reason.
constexpr const char* kSalvageNote =
    "[Korvane] OpenCode reached its time limit after producing changes; deterministic validation will decide whether "
    "they are usable.";
// Both limits apply to the end of the text, where command output usually names its final error.
constexpr std::size_t kConflictCharacters = 4000;
constexpr std::size_t kStderrCharacters = 1000;

// Always returns a filled StepOutcome, so callers may use -> on it without a check. The terminal
// status starts as failed with no conflicting files and no no_retry reason; validate and merge
// overwrite these afterwards where they need something else.
StepOutcome failed(FailureKind kind, std::string detail, double wall_seconds = 0.0) {
  return StepFailure{kind, std::move(detail), wall_seconds, TaskStatus::failed, std::nullopt, std::nullopt};
}

// A log that does not exist reads as empty text. Broken UTF-8 is repaired here because the text
// ends up in failure details and prompts, not just in string searches.
std::string read_log(const fs::path& path) {
  return text::repair_utf8(files::read_text_if_exists(path).value_or(""));
}

// The message of the agent's first error event: error.data.message, else
// error.message.
std::optional<std::string> agent_error_message(const std::string& stdout_text) {
  // Standard output is read as one JSON value per line. Lines that do not parse, are not objects
  // or have another type are skipped, and so is an error event without a usable message: the
  // search goes on to the next one.
  for (const std::string& line : text::split(stdout_text, '\n')) {
    const auto value = json::try_parse(line);
    if (!value || !value->is_object() || json::get_string(*value, "type") != "error") continue;
    const Json* error = json::get_object(*value, "error");
    if (!error) continue;
    // An object without a non-empty message falls through to error.message below; a data member of
    // another type drops the whole event.
    if (const Json* data = json::member(*error, "data")) {
      if (!data->is_object()) continue;
      if (auto message = json::get_string(*data, "message"); message && !message->empty()) return message;
    }
    if (auto message = json::get_string(*error, "message"); message && !message->empty()) return message;
  }
  return std::nullopt;
}

// Prefers the agent's own error message and falls back to the end of stderr. Exit code 1 with the
// message "rate limited" gives "OpenCode exited 1: rate limited"; with neither source the text
// stays "OpenCode exited 1".
std::string exit_detail(int exit_code, const std::string& stdout_text, const std::string& stderr_text) {
  std::string detail = "OpenCode exited " + std::to_string(exit_code);
  if (auto message = agent_error_message(stdout_text)) return detail + ": " + *message;
  const std::string trimmed = text::trim(stderr_text);
  if (!trimmed.empty()) detail += ": " + text::utf8_tail_chars(trimmed, kStderrCharacters);
  return detail;
}

// A value error of the reviewer is the model's fault; anything else is the
// backend's or the machine's.
bool is_value_error(const std::exception_ptr& error) {
  // The type behind an exception_ptr can be found only by rethrowing it and seeing which handler
  // catches it.
  try {
    std::rethrow_exception(error);
  } catch (const InvalidArgument&) {
    return true;
  } catch (const ValidationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The agent's command decisions of the attempt, added to the run's journal.
void collect_command_security(RunRecorder& run, TaskRuntime& task, const fs::path& attempt_folder) {
  const fs::path path = attempt_folder / "command-security-decisions.jsonl";
  // With the error_code overload a failed lookup does not throw; it counts as no file, and then no
  // event is emitted either.
  std::error_code error;
  if (!fs::exists(path, error)) return;
  int allowed = 0, denied = 0;
  for (Json line : read_journal_objects(path)) {
    const auto action = json::get_string(line, "action");
    // The comparison adds 0 or 1. Two "allow" lines and one "deny" give allowed 2 and denied 1; a
    // line with another action or none is still journaled but counted in neither.
    allowed += action == "allow";
    denied += action == "deny";
    // Each line gets its task and attempt because the run's journal mixes the decisions of all
    // attempts, whereas the attempt folder's file needs no such labels.
    line["task_id"] = task.spec.id;
    line["attempt"] = task.attempts;
    journal::append_jsonl(run.journal("command-security-decisions.jsonl"), line);
  }
  run.emit(JournalEvent::worker_command_security_recorded,
           Json{{"task_id", task.spec.id}, {"attempt", task.attempts}, {"allowed", allowed}, {"denied", denied}});
}

// Counts the time-out among the task's failures although the attempt goes on. One record object is
// built and used three times, so the task's history and both journals carry the same timestamp. A
// later successful merge clears failure, failure_type and failure_reason, but the history entry
// and the count remain.
void record_salvaged_timeout(RunRecorder& run, TaskRuntime& task, const fs::path& attempt_folder) {
  const Json record = salvage_failure_record(task.spec.id, task.attempts, kSalvageReason);
  record_failure(task, FailureKind::timeout, kSalvageReason, record);
  task.failure = "Timeout: worker timed out after producing changes; deterministic validation will decide.";
  journal::append_jsonl(attempt_folder / "failure-decisions.jsonl", record);
  journal::append_jsonl(run.journal("failure-decisions.jsonl"), record);
}

// Adapts the commit to the Task<void> that git_step takes. The checkout is held by reference and
// must outlive the task.
Task<void> commit(const git::Checkout& checkout, std::string task_id) {
  co_await git::commit_worker_changes(checkout, std::move(task_id));
}

// The core's own git work on the attempt's worktree: what it refuses (a
// damaged worktree, git's own failure) fails the attempt as the
// infrastructure's with its sentence.
Task<StepOutcome> git_step(Task<void> work, const Attempt& attempt) {
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return std::nullopt;
  // Cancellation must reach the caller as an exception: returned as a failure, it would be judged
  // for a retry like an ordinary error.
  if (is_cancellation(error)) std::rethrow_exception(error);
  co_return failed(FailureKind::infrastructure_error, error_text(error), attempt.agent_seconds);
}

}  // namespace

// Called once for an attempt whose agent ran to an exit: by run_agent when the exit ends the
// attempt, otherwise by validate, whose verdict is then the outcome. A launch failure adds no
// entry here. Call it before task.attempts changes, since both the number and is_retry come from
// it: attempt 1 is no retry, attempt 2 is.
void record_attempt(TaskRuntime& task, double wall_seconds, bool validation_passed, const std::string& outcome) {
  task.attempt_history.push_back(Json{{"attempt", task.attempts},
                                      {"is_retry", task.attempts > 1},
                                      {"tier", json::text_or_null(task.assigned_tier)},
                                      {"model", json::text_or_null(task.assigned_model)},
                                      {"instance", json::text_or_null(task.assigned_instance)},
                                      {"wall_seconds", wall_seconds},
                                      {"validation_passed", validation_passed},
                                      {"outcome", outcome},
                                      {"token_use", nullptr}});
}

// Launches the agent, stores its result on the task and then decides between three ends: exit 0
// goes on, a time-out with changes in the worktree is salvaged and goes on, any other exit fails
// with its classified kind. attempt.checkout and its sandbox must be set before the call.
Task<StepOutcome> run_agent(RunRecorder& run, workers::OpenCodeWorker& agent, AgentBrief brief, Attempt& attempt) {
  TaskRuntime& task = attempt.task;
  workers::WorkerResult result;
  std::exception_ptr launch_error;
  try {
    result = co_await agent.run(attempt.worktree, attempt.folder, brief.goal, task.spec, brief.dependencies,
                                brief.retry_text, *attempt.checkout->sandbox, brief.progress, brief.plan_context);
  } catch (...) {
    launch_error = std::current_exception();
  }
  // Runs before the launch error is looked at, so the decisions taken before a failure or a
  // cancellation reach the run's journal as well.
  collect_command_security(run, task, attempt.folder);
  if (launch_error) {
    // A cancelled attempt leaves with attempt_started_at untouched; an ordinary launch failure
    // clears it first. The result is still default-built on this path and must not be read.
    if (is_cancellation(launch_error)) std::rethrow_exception(launch_error);
    task.attempt_started_at.reset();
    co_return failed(FailureKind::infrastructure_error, "worker launch failed: " + error_text(launch_error));
  }

  // Stored before the exit code is judged, so a failed agent leaves its exit code, summary and
  // time on the task too.
  task.worker_exit_code = result.exit_code;
  task.attempt_started_at.reset();
  task.activity.reset();
  task.summary = result.summary;
  // The task's time adds up over its attempts while agent_seconds covers this one alone: after
  // attempts of 40 and 25 seconds, the task holds 65 and the attempt 25.
  task.wall_seconds = task.wall_seconds.value_or(0.0) + result.wall_seconds;
  attempt.agent_seconds = result.wall_seconds;
  if (result.exit_code == 0) co_return std::nullopt;

  bool salvage = false;
  if (result.exit_code == workers::TIMEOUT_EXIT_CODE) {
    // Porcelain status prints a line for each changed or untracked path and nothing for an
    // unchanged worktree, so blank output means there is nothing to salvage.
    const git::GitResult status = co_await git::git_in(*attempt.checkout, git::arguments("status", "--porcelain"));
    salvage = !text::is_blank(status.stdout_text);
  }
  // A time-out without changes also ends here. The logs are read from the attempt folder, and
  // classify_worker_failure searches both for signs of an infrastructure error.
  if (!salvage) {
    const std::string err = read_log(attempt.folder / "stderr.log");
    const std::string out = read_log(attempt.folder / "stdout.log");
    const FailureKind kind = classify_worker_failure(result.exit_code, err, out);
    record_attempt(task, result.wall_seconds, false, std::string(records::to_string(kind)));
    co_return failed(kind, exit_detail(result.exit_code, out, err), result.wall_seconds);
  }
  record_salvaged_timeout(run, task, attempt.folder);
  // The note follows whatever summary the agent left; trimming removes the leading newline when
  // there was none.
  task.summary = text::trim(task.summary.value_or("") + "\n" + kSalvageNote);
  run.emit(JournalEvent::worker_timeout_salvaged,
           Json{{"task_id", task.spec.id}, {"timeout_seconds", brief.timeout_seconds}});
  co_return std::nullopt;
}

// Runs the project's test command in the attempt's sandbox and copies the outcome onto the task
// before judging it. The attempt's history entry is written here for passes and failures alike,
// with the agent's seconds and not the validator's.
Task<StepOutcome> validate(RunRecorder& run, const config::ProjectConfig& project, int timeout_seconds,
                           Attempt& attempt) {
  TaskRuntime& task = attempt.task;
  // Saved before the long wait, so that state.json shows the task as validating while the tests
  // run.
  task.status = TaskStatus::validating;
  run.save();
  const validation::ValidationOutcome outcome =
      co_await validation::run_validation(attempt.worktree, project.test_command, attempt.folder / "validation.log",
                                          *attempt.checkout->sandbox, project.no_tests_is_failure,
                                          static_cast<double>(timeout_seconds));
  task.validation_exit_code = outcome.exit_code;
  task.validation_passed = outcome.passed;
  task.validation_detail = outcome.detail;
  task.validation_command = outcome.command;
  run.emit(JournalEvent::validation_completed, Json{{"task_id", task.spec.id},
                                                    {"attempt", task.attempts},
                                                    {"passed", outcome.passed},
                                                    {"exit_code", outcome.exit_code},
                                                    {"command", outcome.command},
                                                    {"detail", outcome.detail}});
  record_attempt(task, attempt.agent_seconds, outcome.passed, outcome.detail);
  if (outcome.passed) co_return std::nullopt;
  // A validator stopped by its time limit is charged to the time-out budget, not to that of
  // validation failures.
  StepOutcome failure = failed(outcome.timed_out ? FailureKind::timeout : FailureKind::validation_failure,
                               outcome.detail, attempt.agent_seconds);
  // no_retry is set after the failure is built, and the failure keeps its kind; this text tells
  // the retry policy's caller to end the task without spending a retry.
  if (outcome.cannot_run) failure->no_retry = "not retried: no change of the task's code lets the validator run";
  co_return failure;
}

// Records the routing, stages the worktree, lets the reviewer judge it and turns a rejection into
// a failure. The routing is written first, so it stays on the task and in the journal even if the
// review itself breaks down.
Task<StepOutcome> review(RunRecorder& run, reviewer::OpenCodeReviewer& judge, ReviewSetup setup, Attempt& attempt) {
  TaskRuntime& task = attempt.task;
  // Refers into setup, which was passed by value and therefore lives in the coroutine's frame
  // across every co_await.
  const fleet::ReviewerDecision& route = setup.route;
  task.reviewer_instance = route.instance;
  task.reviewer_tier = route.tier;
  task.reviewer_routing_reason = route.reason;
  task.reviewer_model = setup.reviewer_model;
  journal::append_jsonl(run.journal("reviewer-decisions.jsonl"), route.record());
  run.emit(JournalEvent::reviewer_routed, Json{{"task_id", task.spec.id},
                                               {"tier", route.tier},
                                               {"instance", route.instance},
                                               {"reason", route.reason},
                                               {"security_matches", route.security_matches}});

  task.status = TaskStatus::reviewing;
  run.save();
  // Staging precedes the reviewer's run on the same checkout. A git failure at this point returns
  // at once as an infrastructure error, before any review is counted.
  if (StepOutcome damaged = co_await git_step(git::stage_all(*attempt.checkout), attempt)) co_return damaged;
  const std::string validation_output = read_log(attempt.folder / "validation.log");
  reviewer::ReviewResult verdict;
  std::exception_ptr review_error;
  try {
    verdict = co_await judge.run(*attempt.checkout, attempt.folder, setup.goal, task.spec, validation_output);
  } catch (...) {
    review_error = std::current_exception();
  }
  if (review_error) {
    if (is_cancellation(review_error)) std::rethrow_exception(review_error);
    const FailureKind kind = is_value_error(review_error) ? FailureKind::model_error : FailureKind::infrastructure_error;
    co_return failed(kind, "reviewer failed: " + error_text(review_error), attempt.agent_seconds);
  }

  // Counted only once a verdict exists: a reviewer that threw raises neither counter. A rejection
  // raises both, an approval just this one.
  ++task.review_attempts;
  task.review_approved = verdict.approved;
  task.reviewer_reason = verdict.reason;
  task.reviewer_findings = verdict.findings;
  task.review_history.push_back(Json{{"attempt", task.attempts},
                                     {"approved", verdict.approved},
                                     {"reason", verdict.reason},
                                     {"findings", verdict.findings},
                                     {"model", json::text_or_null(task.reviewer_model)},
                                     {"instance", route.instance},
                                     {"wall_seconds", verdict.wall_seconds}});
  run.emit(JournalEvent::review_completed, Json{{"task_id", task.spec.id},
                                                {"approved", verdict.approved},
                                                {"reviewer_instance", route.instance},
                                                {"reason", verdict.reason}});
  if (verdict.approved) co_return std::nullopt;
  ++task.review_rejections;
  // The findings are put into the detail as JSON, so the failure text holds the reviewer's
  // evidence as well as the reason.
  co_return failed(FailureKind::review_rejection,
                   "reviewer rejected the implementation: " + verdict.reason +
                       "; findings=" + json::journal_line(Json(verdict.findings)),
                   attempt.agent_seconds);
}

// Commits the worktree, counts the files changed, merges the branch and closes the task or records
// a conflict. MergeTarget holds references, so the lock, the integration checkout and the worktree
// manager must outlive the coroutine.
Task<StepOutcome> merge(RunRecorder& run, MergeTarget target, Attempt& attempt) {
  TaskRuntime& task = attempt.task;
  if (StepOutcome damaged = co_await git_step(commit(*attempt.checkout, task.spec.id), attempt)) co_return damaged;
  // What the change touched since it forked from the integration branch:
  // an approved change can be empty, and the run says so rather than count
  // it as work done. A count git cannot give stays unknown.
  const auto changed = co_await git::git_in(
      *attempt.checkout, git::arguments("diff", "--no-ext-diff", "--name-only", target.integration_branch + "...HEAD"),
      false);
  if (changed.returncode == 0) {
    int files = 0;
    // Counts non-blank lines: "a.cpp\nb.cpp\n" gives 2, because the empty piece after the last
    // newline adds nothing. Empty output gives 0, which differs from a failed diff, where
    // files_changed is left as it was.
    for (const auto& line : text::split(changed.stdout_text, '\n')) files += !text::is_blank(line);
    task.files_changed = files;
  }
  git::GitResult merged;
  {
    // Attempts share one integration worktree, so merges must take turns. The guard ends with this
    // block, which keeps saving, events and worktree removal from holding up other merges.
    async::AsyncMutex::Guard guard = co_await target.lock.lock();
    merged = co_await git::merge_branch(target.integration, attempt.branch);
  }
  if (merged.returncode == 0) {
    task.status = TaskStatus::merged;
    // An earlier failed or salvaged attempt may have left these set; a merged task must not still
    // show a failure.
    task.failure.reset();
    task.failure_type.reset();
    task.failure_reason.reset();
    task.retry_exhausted = false;
    task.ended_at = utc_now();
    // Saved before the worktree goes, so that a stop during the removal leaves state.json saying
    // merged. The second save records that the worktree is gone.
    run.save();
    run.emit(JournalEvent::task_merged, Json{{"task_id", task.spec.id}, {"branch", attempt.branch}});
    co_await target.worktrees.remove(attempt.worktree);
    task.worktree.reset();
    run.save();
    co_return std::nullopt;
  }

  const std::string conflict =
      text::utf8_tail_chars(text::repair_utf8(merged.stdout_text + "\n" + merged.stderr_text), kConflictCharacters);
  const git::WorktreeSpec resolution = target.worktrees.resolution_spec(task.spec.id, task.attempts);
  records::MergeConflictState record;
  record.status = "detected";
  record.source_branch = attempt.branch;
  record.integration_branch = target.integration_branch;
  record.original_worktree = attempt.worktree.string();
  record.resolution_worktree = resolution.path.string();
  record.resolution_branch = resolution.branch;
  // Copied here, because the same list is moved into the failure further down; swapping the two
  // would leave the task's record empty.
  record.conflicting_files = merged.conflicting_files;
  record.related_tasks = {task.spec.id};
  task.merge_conflict = record;
  run.save();
  files::write_text(attempt.folder / "merge-conflict.log", conflict);
  StepOutcome failure =
      failed(FailureKind::infrastructure_error,
             "merge conflict against the current integration branch: " + conflict, attempt.agent_seconds);
  // Replaces the default failed status: if no retry follows, the task waits for a manual
  // resolution.
  failure->terminal = TaskStatus::needs_manual_resolution;
  failure->conflicting_files = std::move(merged.conflicting_files);
  co_return failure;
}

}  // namespace korvane::runtime
