// One admitted task's road: a fresh worktree, the coding agent, a salvage
// of a timed-out attempt that left changes, validation, reviewer routing and
// review, commit, and the merge into the integration worktree under the
// run's merge lock. Every failure on that road is judged by the run's retry
// policy (`handle_failure`); a granted retry runs at once in the same
// running slot.

#include "core/git/integration.hpp"
#include "core/git/repository.hpp"
#include "core/runtime/failure_records.hpp"
#include "core/runtime/orchestrator_impl.hpp"
#include "core/runtime/run_folder.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/journal.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "core/validation/validation.hpp"

namespace korvane::runtime {

using records::FailureKind;
using records::TaskRuntime;
using records::TaskStatus;

namespace {

constexpr const char* kSalvageReason = "worker timed out after producing changes; deterministic validation will decide";
constexpr const char* kSalvageNote =
    "[Korvane] OpenCode reached its time limit after producing changes; deterministic validation will decide whether "
    "they are usable.";
constexpr std::size_t kConflictCharacters = 4000;
constexpr std::size_t kStderrCharacters = 1000;

std::string read_log(const fs::path& path) {
  return text::repair_utf8(files::read_text_if_exists(path).value_or(""));
}

// The message of the agent's first error event: error.data.message, else
// error.message.
std::optional<std::string> agent_error_message(const std::string& stdout_text) {
  for (const std::string& line : text::split(stdout_text, '\n')) {
    const auto value = json::try_parse(line);
    if (!value || !value->is_object() || json::get_string(*value, "type") != "error") continue;
    const Json* error = json::get_object(*value, "error");
    if (!error) continue;
    if (const Json* data = json::member(*error, "data")) {
      if (!data->is_object()) continue;
      if (auto message = json::get_string(*data, "message"); message && !message->empty()) return message;
    }
    if (auto message = json::get_string(*error, "message"); message && !message->empty()) return message;
  }
  return std::nullopt;
}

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

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string upper(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Task<void> Orchestrator::Impl::execute(std::string task_id) {
  TaskRuntime& task = this->task(task_id);
  RetryContext retry_context = task.pending_retry_context;
  task.pending_retry_context.reset();
  for (;;) {
    if (task.retry_pending) {
      task.retry_pending = false;
      task.pending_retry_context.reset();
      task.status = TaskStatus::running;
      task.attempt_started_at = utc_now();
      save();
    }
    // A failure to create the worktree is left to the loop's reap.
    const git::WorktreeSpec created = co_await manager.create_task(task_id, task.attempts);
    const fs::path worktree = created.path;
    const std::string branch = created.branch;
    task.worktree = worktree.string();
    task.branch = branch;
    save();

    std::vector<std::string> dependencies;
    for (const std::string& dep : task.spec.depends_on) {
      const TaskRuntime* other = state.tasks.find(dep);
      dependencies.push_back(other && other->summary && !other->summary->empty() ? *other->summary : dep + " merged");
    }
    std::vector<std::string> plan_context;
    for (const auto& [id, other] : state.tasks) {
      plan_context.push_back(id + ": " + other.spec.title + " [" +
                             (id == task_id ? std::string("CURRENT TASK")
                                            : upper(records::to_string(other.status))) +
                             "]");
    }
    const fs::path folder = attempt_dir(task_id, task.attempts);

    std::unique_ptr<workers::OpenCodeWorker> fleet_worker;
    if (fleet_inventory) {
      std::vector<std::string> selectable;
      for (const auto& instance : fleet_inventory->instances) selectable.push_back(instance.instance_id);
      fleet_worker = std::make_unique<workers::OpenCodeWorker>(
          config, task.assigned_instance.value_or(model), selectable,
          [this](const std::string& id, const agent::Activity& a) { record_activity(id, a); },
          [this](const std::string& id, const std::string& command) { request_command_approval(id, command); },
          &config.worker.command_security.approved_commands);
    }
    workers::OpenCodeWorker& agent = fleet_worker ? *fleet_worker : *worker;
    std::vector<std::string> retry_parts;
    if (retry_context && !retry_context->empty()) retry_parts.push_back(*retry_context);
    for (std::string& note : approvals->context_for(task_id)) retry_parts.push_back(std::move(note));
    std::optional<std::string> retry_text;
    if (!retry_parts.empty()) retry_text = text::join(retry_parts, "\n");

    workers::WorkerResult result;
    std::exception_ptr launch_error;
    try {
      result = co_await agent.run(worktree, folder, state.goal, task.spec, dependencies, retry_text,
                                  task_progress(task_id), plan_context);
    } catch (...) {
      launch_error = std::current_exception();
    }
    collect_command_security(task, folder);
    if (launch_error) {
      if (is_cancellation(launch_error)) std::rethrow_exception(launch_error);
      task.attempt_started_at.reset();
      retry_context = co_await handle_failure(task, FailureKind::infrastructure_error,
                                              "worker launch failed: " + error_text(launch_error), worktree, folder);
      if (retry_context) continue;
      co_return;
    }

    task.worker_exit_code = result.exit_code;
    task.attempt_started_at.reset();
    task.activity.reset();
    task.summary = result.summary;
    task.wall_seconds = task.wall_seconds.value_or(0.0) + result.wall_seconds;

    if (result.exit_code != 0) {
      bool salvage = false;
      if (result.exit_code == workers::TIMEOUT_EXIT_CODE) {
        const git::GitResult status = co_await git::git(worktree, git::arguments("status", "--porcelain"));
        salvage = !text::is_blank(status.stdout_text);
      }
      if (!salvage) {
        const std::string err = read_log(folder / "stderr.log");
        const std::string out = read_log(folder / "stdout.log");
        const FailureKind kind = classify_worker_failure(result.exit_code, err, out);
        record_attempt(task, result.wall_seconds, false, std::string(records::to_string(kind)));
        retry_context = co_await handle_failure(task, kind, exit_detail(result.exit_code, out, err), worktree, folder,
                                                result.wall_seconds);
        if (retry_context) continue;
        co_return;
      }
      record_salvaged_timeout(task, folder);
      task.summary = text::trim(task.summary.value_or("") + "\n" + kSalvageNote);
      emit("worker_timeout_salvaged", Json{{"task_id", task_id}, {"timeout_seconds", config.worker.timeout_seconds}});
    }

    // Validation, bounded by the worker's own time limit: a hung test suite
    // fails the attempt as a time-out instead of holding the run.
    task.status = TaskStatus::validating;
    save();
    const validation::ValidationOutcome outcome =
        co_await validation::run_validation(worktree, config.project.test_command, folder / "validation.log",
                                            config.project.no_tests_is_failure,
                                            static_cast<double>(config.worker.timeout_seconds));
    task.validation_exit_code = outcome.exit_code;
    task.validation_passed = outcome.passed;
    task.validation_detail = outcome.detail;
    task.validation_command = outcome.command;
    emit("validation_completed", Json{{"task_id", task_id},
                                      {"attempt", task.attempts},
                                      {"passed", outcome.passed},
                                      {"exit_code", outcome.exit_code},
                                      {"command", outcome.command},
                                      {"detail", outcome.detail}});
    record_attempt(task, result.wall_seconds, outcome.passed, outcome.detail);
    if (!outcome.passed) {
      const FailureKind kind = outcome.timed_out ? FailureKind::timeout : FailureKind::validation_failure;
      retry_context = co_await handle_failure(task, kind, outcome.detail, worktree, folder, result.wall_seconds);
      if (retry_context) continue;
      co_return;
    }

    const fleet::ReviewerDecision route = route_reviewer(task, run_reviewer());
    task.reviewer_instance = route.instance;
    task.reviewer_tier = route.tier;
    task.reviewer_routing_reason = route.reason;
    const fleet::ModelInstance* reviewing = fleet_inventory ? fleet_inventory->instance(route.instance) : nullptr;
    task.reviewer_model = reviewing ? reviewing->model_key : model;
    journal::append_jsonl(journal("reviewer-decisions.jsonl"), route.record());
    emit("reviewer_routed", Json{{"task_id", task_id},
                                 {"tier", route.tier},
                                 {"instance", route.instance},
                                 {"reason", route.reason},
                                 {"security_matches", route.security_matches}});

    task.status = TaskStatus::reviewing;
    save();
    co_await git::git(worktree, git::arguments("add", "--all"));
    const std::string validation_output = read_log(folder / "validation.log");
    std::unique_ptr<reviewer::OpenCodeReviewer> fleet_reviewer;
    if (fleet_inventory) {
      std::vector<std::string> selectable;
      for (const auto& instance : fleet_inventory->instances) selectable.push_back(instance.instance_id);
      fleet_reviewer = std::make_unique<reviewer::OpenCodeReviewer>(config, route.instance, selectable);
    }
    reviewer::OpenCodeReviewer& judge = fleet_reviewer ? *fleet_reviewer : *reviewer;
    reviewer::ReviewResult review;
    std::exception_ptr review_error;
    try {
      review = co_await judge.run(worktree, folder, state.goal, task.spec, validation_output);
    } catch (...) {
      review_error = std::current_exception();
    }
    if (review_error) {
      if (is_cancellation(review_error)) std::rethrow_exception(review_error);
      const FailureKind kind = is_value_error(review_error) ? FailureKind::model_error : FailureKind::infrastructure_error;
      retry_context = co_await handle_failure(task, kind, "reviewer failed: " + error_text(review_error), worktree,
                                              folder, result.wall_seconds);
      if (retry_context) continue;
      co_return;
    }

    ++task.review_attempts;
    task.review_approved = review.approved;
    task.reviewer_reason = review.reason;
    task.reviewer_findings = review.findings;
    task.review_history.push_back(Json{{"attempt", task.attempts},
                                       {"approved", review.approved},
                                       {"reason", review.reason},
                                       {"findings", review.findings},
                                       {"model", optional_text(task.reviewer_model)},
                                       {"instance", route.instance},
                                       {"wall_seconds", review.wall_seconds}});
    emit("review_completed", Json{{"task_id", task_id},
                                  {"approved", review.approved},
                                  {"reviewer_instance", route.instance},
                                  {"reason", review.reason}});
    if (!review.approved) {
      ++task.review_rejections;
      const std::string detail = "reviewer rejected the implementation: " + review.reason +
                                 "; findings=" + json::journal_line(Json(review.findings));
      retry_context = co_await handle_failure(task, FailureKind::review_rejection, detail, worktree, folder,
                                              result.wall_seconds);
      if (retry_context) continue;
      co_return;
    }

    co_await git::commit_worker_changes(worktree, task_id);
    git::GitResult merge;
    {
      async::AsyncMutex::Guard guard = co_await merge_lock.lock();
      merge = co_await git::merge_branch(integration_path, branch);
    }
    if (merge.returncode == 0) {
      task.status = TaskStatus::merged;
      task.failure.reset();
      task.failure_type.reset();
      task.failure_reason.reset();
      task.retry_exhausted = false;
      task.ended_at = utc_now();
      save();
      emit("task_merged", Json{{"task_id", task_id}, {"branch", branch}});
      co_await manager.remove(worktree);
      task.worktree.reset();
      save();
      co_return;
    }

    const std::string conflict =
        text::utf8_tail_chars(text::repair_utf8(merge.stdout_text + "\n" + merge.stderr_text), kConflictCharacters);
    const git::WorktreeSpec resolution = manager.resolution_spec(task_id, task.attempts);
    records::MergeConflictState record;
    record.status = "detected";
    record.source_branch = branch;
    record.integration_branch = state.integration_branch;
    record.original_worktree = worktree.string();
    record.resolution_worktree = resolution.path.string();
    record.resolution_branch = resolution.branch;
    record.conflicting_files = merge.conflicting_files;
    record.related_tasks = {task_id};
    task.merge_conflict = record;
    save();
    files::write_text(folder / "merge-conflict.log", conflict);
    retry_context = co_await handle_failure(task, FailureKind::infrastructure_error,
                                            "merge conflict against the current integration branch: " + conflict,
                                            worktree, folder, result.wall_seconds, TaskStatus::needs_manual_resolution);
    if (retry_context) {
      task.merge_conflict.reset();
      save();
      continue;
    }
    co_await prepare_merge_resolution(task, branch, worktree.string(), folder, merge.conflicting_files);
    co_return;
  }
}

Task<RetryContext> Orchestrator::Impl::handle_failure(TaskRuntime& task, FailureKind kind, std::string detail,
                                                      std::optional<fs::path> worktree, fs::path attempt_folder,
                                                      double wall_seconds, TaskStatus terminal,
                                                      bool resume_via_admission) {
  const std::string id = task.spec.id;
  const std::string kind_name(records::to_string(kind));
  ++task.failure_counts[kind];
  const RetryDecision decision = decide_retry(kind, task.retry_counts_by_type.get(kind), task.retry_count,
                                              failure_policies, max_total_retries);
  bool escalated = false;
  std::optional<std::string> escalation_reason;
  if (decision.retry && decision.escalate_to_strong && router && task.assigned_tier == "fast" &&
      config.fleet.routing.escalate_failed_fast_task && task.fast_escalations < 1) {
    const auto route = router->route(task.spec, counts(), std::string("strong"));
    if (route && route->tier == "strong") {
      escalated = true;
      ++task.fast_escalations;
      task.fast_escalation_wasted_seconds += wall_seconds;
      assign(task, route->model, route->instance, route->tier, route->reason + "; " + kind_name + " retry escalated to strong");
      Json row = route->to_json();
      row["escalation"] = kind_name + "_to_strong";
      journal::append_jsonl(journal("routing-decisions.jsonl"), row);
      escalation_reason = route->reason;
    }
  }

  const Json record = full_failure_record(id, task.attempts, kind, detail, decision, escalated, escalation_reason);
  task.failure_type = kind;
  task.failure_reason = detail;
  task.failure_history.push_back(record);
  journal::append_jsonl(attempt_folder / "failure-decisions.jsonl", record);
  journal::append_jsonl(journal("failure-decisions.jsonl"), record);
  emit("task_failure_classified", Json{{"task_id", id},
                                       {"attempt", task.attempts},
                                       {"failure_type", kind_name},
                                       {"retry", decision.retry},
                                       {"escalated_to_strong", escalated},
                                       {"reason", detail},
                                       {"policy_reason", decision.reason}});

  if (!decision.retry) {
    task.status = terminal;
    task.retry_exhausted = true;
    task.retry_pending = false;
    task.pending_retry_context.reset();
    task.failure = failure_text(kind, detail, decision.reason);
    task.ended_at = record["timestamp"].get<std::string>();
    save();
    co_return std::nullopt;
  }

  ++task.retry_count;
  ++task.retry_counts_by_type[kind];
  const std::string target = escalated ? "strong model" : "the current assigned model";
  const std::string title = failure_title(kind);
  std::string context = title + " on attempt " + std::to_string(task.attempts) + ": " + detail +
                        ". A bounded retry was approved by policy (" + decision.reason + ") using " + target +
                        ". Address this exact failure and do not repeat the unsuccessful approach.";
  task.failure = title + ": " + detail + ". " + decision.reason + "; retry scheduled on " + target + ".";
  task.retry_exhausted = false;
  task.pending_retry_context = context;
  if (worktree) co_await manager.remove(*worktree);
  task.worktree.reset();
  task.branch.reset();
  if (resume_via_admission) {
    task.status = TaskStatus::pending;
    task.retry_pending = false;
  } else {
    task.status = TaskStatus::retrying;
    ++task.attempts;
    task.retry_pending = true;
  }
  save();
  emit("task_retry", Json{{"task_id", id},
                          {"failure_type", kind_name},
                          {"next_attempt", resume_via_admission ? task.attempts + 1 : task.attempts},
                          {"escalated_to_strong", escalated}});
  co_return context;
}

void Orchestrator::Impl::record_salvaged_timeout(TaskRuntime& task, const fs::path& attempt_folder) {
  ++task.failure_counts[FailureKind::timeout];
  const Json record = salvage_failure_record(task.spec.id, task.attempts, kSalvageReason);
  task.failure_type = FailureKind::timeout;
  task.failure_reason = kSalvageReason;
  task.failure = "Timeout: worker timed out after producing changes; deterministic validation will decide.";
  task.failure_history.push_back(record);
  journal::append_jsonl(attempt_folder / "failure-decisions.jsonl", record);
  journal::append_jsonl(journal("failure-decisions.jsonl"), record);
}

void Orchestrator::Impl::collect_command_security(TaskRuntime& task, const fs::path& attempt_folder) {
  const fs::path path = attempt_folder / "command-security-decisions.jsonl";
  std::error_code error;
  if (!fs::exists(path, error)) return;
  int allowed = 0, denied = 0;
  for (Json line : read_journal_objects(path)) {
    const auto action = json::get_string(line, "action");
    allowed += action == "allow";
    denied += action == "deny";
    line["task_id"] = task.spec.id;
    line["attempt"] = task.attempts;
    journal::append_jsonl(journal("command-security-decisions.jsonl"), line);
  }
  emit("worker_command_security_recorded",
       Json{{"task_id", task.spec.id}, {"attempt", task.attempts}, {"allowed", allowed}, {"denied", denied}});
}

void Orchestrator::Impl::assign(TaskRuntime& task, const std::string& model_key, const std::string& instance,
                                const std::optional<std::string>& tier, const std::string& reason) {
  task.assigned_model = model_key;
  task.assigned_instance = instance;
  task.assigned_tier = tier;
  task.routing_reason = reason;
  task.routing_history.push_back(Json{{"timestamp", utc_now()},
                                      {"tier", optional_text(tier)},
                                      {"model", model_key},
                                      {"instance", instance},
                                      {"reason", reason},
                                      {"attempt", task.attempts + 1}});
}

void Orchestrator::Impl::record_attempt(TaskRuntime& task, double wall_seconds, bool validation_passed,
                                        const std::string& outcome) {
  task.attempt_history.push_back(Json{{"attempt", task.attempts},
                                      {"is_retry", task.attempts > 1},
                                      {"tier", optional_text(task.assigned_tier)},
                                      {"model", optional_text(task.assigned_model)},
                                      {"instance", optional_text(task.assigned_instance)},
                                      {"wall_seconds", wall_seconds},
                                      {"validation_passed", validation_passed},
                                      {"outcome", outcome},
                                      {"token_use", nullptr}});
}

fleet::ReviewerDecision Orchestrator::Impl::route_reviewer(const TaskRuntime& task, const std::string& run_reviewer) {
  const fleet::ModelInstance* instance = fleet_inventory ? fleet_inventory->instance(run_reviewer) : nullptr;
  const std::string default_model = instance ? instance->model_key : model;
  if (!fleet_inventory) {
    fleet::ReviewerDecision decision;
    decision.task = task.spec.id;
    decision.tier = "strong";
    decision.instance = run_reviewer;
    decision.model = default_model;
    decision.reason = "single-model configuration; run reviewer used";
    return decision;
  }
  const fleet::ReviewerRouter reviewers(*fleet_inventory, config.fleet.routing.reviewer, run_reviewer, default_model);
  return reviewers.route(task.spec, counts(), task.attempts);
}

}  // namespace korvane::runtime
