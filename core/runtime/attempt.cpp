// One admitted task's road: a fresh worktree, then the attempt's steps
// (attempt_steps.hpp: the coding agent, validation, review and the merge)
// until one fails or the task is merged. Every failure on that road is
// judged by the run's retry policy (`handle_failure`); a granted retry runs
// at once in the same running slot.

#include "core/backends/backends.hpp"
#include "core/runtime/attempt_steps.hpp"
#include "core/runtime/failure_records.hpp"
#include "core/runtime/orchestrator_impl.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/errors.hpp"
#include "core/support/journal.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "core/support/tools.hpp"

namespace korvane::runtime {

using records::FailureKind;
using records::TaskRuntime;
using records::TaskStatus;

namespace {

// How long a retry after an infrastructure failure waits for the inference
// server to answer, and how often it asks.
constexpr std::chrono::seconds kServerWait{120};
// The pause between two probes; it must also fit before the deadline for another probe to be made.
constexpr std::chrono::seconds kServerPoll{1};
// The timeout handed to a probe's backend, kept short beside kServerWait so that one unanswered
// probe does not use up the wait.
constexpr double kServerProbeSeconds = 2.0;

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string upper(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Each turn of the loop is one attempt in its own worktree and folder. The loop ends when the
// steps report no failure or when handle_failure returns no context; otherwise the returned
// context is carried into the next turn.
Task<void> Orchestrator::Impl::execute(std::string task_id) {
  TaskRuntime& task = this->task(task_id);
  // A retry that came back through admission left its context on the task. It is copied before the
  // reset, so the first attempt here still gets it and the record does not keep it for later.
  RetryContext retry_context = task.pending_retry_context;
  task.pending_retry_context.reset();
  for (;;) {
    // Set by handle_failure for a retry in this slot. The attempt number was already raised there,
    // so only the status and start time are brought up to date here.
    if (task.retry_pending) {
      task.retry_pending = false;
      task.pending_retry_context.reset();
      task.status = TaskStatus::running;
      task.attempt_started_at = utc_now();
      save();
    }
    // A failure to create the worktree is left to the loop's reap.
    const git::WorktreeSpec created = co_await manager.create_task(task_id, task.attempts);
    // The folder is chosen by the same attempt number as the worktree, so a retry does not write
    // over the files of the attempt before it.
    Attempt attempt{task, created.path, created.branch, attempt_dir(task_id, task.attempts)};
    task.worktree = attempt.worktree.string();
    task.branch = attempt.branch;
    save();

    // An empty outcome means success throughout this function and attempt_steps.
    StepOutcome failure;
    // Declared outside the try block because attempt.checkout points into it and is used until
    // attempt_steps has finished.
    git::ConfinedCheckout confined;
    // The handler only records the failure, since C++ does not allow co_await inside a catch
    // block; handle_failure runs further down. Filling the last field, no_retry, makes it refuse a
    // retry whatever the policy says.
    try {
      confined = co_await git::confine_checkout(root, created.path, created.branch, config.worker.unconfined,
                                                tools::resolve_executable(config.worker.executable));
    } catch (const Error& error) {
      // No other attempt finds a sandbox or a worktree this one could not.
      failure = StepFailure{FailureKind::infrastructure_error, error.what(), 0.0, TaskStatus::failed, std::nullopt,
                            error.what()};
    }
    if (!failure) {
      attempt.checkout = &confined.checkout;
      failure = co_await attempt_steps(attempt, retry_context);
    }
    if (!failure) co_return;
    // The false keeps a granted retry in this loop instead of sending the task back to pending.
    retry_context = co_await handle_failure(task, failure->kind, failure->detail, attempt.worktree, attempt.folder,
                                            failure->wall_seconds, failure->terminal, false, failure->no_retry);
    // A granted retry has already removed the conflicting worktree, so the recorded conflict is
    // dropped with it. Without a retry handle_failure leaves the worktree in place, and it is
    // handed on with its branch for the conflict to be resolved.
    if (failure->conflicting_files) {
      if (retry_context) {
        task.merge_conflict.reset();
        save();
      } else {
        co_await prepare_merge_resolution(task, attempt.branch, attempt.worktree.string(), attempt.folder,
                                          *failure->conflicting_files);
      }
    }
    if (!retry_context) co_return;
  }
}

// Runs agent, validation, review and merge in that order and returns the first failure, so a later
// step never sees work that an earlier one turned down.
Task<StepOutcome> Orchestrator::Impl::attempt_steps(Attempt& attempt, const RetryContext& retry_context) {
  TaskRuntime& task = attempt.task;
  const std::string& task_id = task.spec.id;
  AgentBrief brief;
  brief.goal = state.goal;
  // A dependency without a usable summary still gets a line: for "api" that is "api merged".
  for (const std::string& dep : task.spec.depends_on) {
    const TaskRuntime* other = state.tasks.find(dep);
    brief.dependencies.push_back(other && other->summary && !other->summary->empty() ? *other->summary
                                                                                     : dep + " merged");
  }
  // Lists the whole plan, the current task included, as lines such as "api: Add the API [CURRENT
  // TASK]"; the other tasks show their status in capitals.
  for (const auto& [id, other] : state.tasks) {
    brief.plan_context.push_back(id + ": " + other.spec.title + " [" +
                                 (id == task_id ? std::string("CURRENT TASK")
                                                : upper(records::to_string(other.status))) +
                                 "]");
  }
  // With a fleet, the attempt gets its own worker bound to the task's assigned instance; otherwise
  // the shared one is used. The pointer lives in this coroutine's frame, so the reference taken
  // from it below stays valid across every co_await.
  std::unique_ptr<workers::OpenCodeWorker> fleet_worker;
  if (fleet_inventory) {
    fleet_worker = std::make_unique<workers::OpenCodeWorker>(
        config, task.assigned_instance.value_or(model), selectable_instances(),
        [this](const std::string& id, const agent::Activity& a) { record_activity(id, a); },
        [this](const std::string& id, const std::string& command) { request_command_approval(id, command); },
        &config.worker.command_security.approved_commands);
  }
  workers::OpenCodeWorker& agent = fleet_worker ? *fleet_worker : *worker;
  std::vector<std::string> retry_parts;
  // The failure context comes before the approval notes. With neither present, retry_text is left
  // unset.
  if (retry_context && !retry_context->empty()) retry_parts.push_back(*retry_context);
  for (std::string& note : approvals->context_for(task_id)) retry_parts.push_back(std::move(note));
  if (!retry_parts.empty()) brief.retry_text = text::join(retry_parts, "\n");
  brief.progress = task_progress(task_id);
  brief.timeout_seconds = config.worker.timeout_seconds;
  StepOutcome failure = co_await run_agent(*this, agent, std::move(brief), attempt);
  if (failure) co_return failure;

  failure = co_await validate(*this, config.project, config.worker.timeout_seconds, attempt);
  if (failure) co_return failure;

  ReviewSetup setup;
  setup.route = route_reviewer(task, run_reviewer());
  // The lookup may yield null, and the model key then falls back to the run's model. The key goes
  // into the setup, while the reviewer itself is built with the instance id.
  const fleet::ModelInstance* reviewing = fleet_inventory ? fleet_inventory->instance(setup.route.instance) : nullptr;
  setup.reviewer_model = reviewing ? reviewing->model_key : model;
  setup.goal = state.goal;
  std::unique_ptr<reviewer::OpenCodeReviewer> fleet_reviewer;
  if (fleet_inventory) {
    fleet_reviewer = std::make_unique<reviewer::OpenCodeReviewer>(config, setup.route.instance, selectable_instances());
  }
  // Must come after fleet_reviewer is built, because the setup holding the route is moved away in
  // the next statement.
  reviewer::OpenCodeReviewer& judge = fleet_reviewer ? *fleet_reviewer : *reviewer;
  failure = co_await review(*this, judge, std::move(setup), attempt);
  if (failure) co_return failure;

  MergeTarget target{merge_lock, integration.checkout, state.integration_branch, manager};
  co_return co_await merge(*this, target, attempt);
}

// Dereferences fleet_inventory without a check, so call it only when a fleet is configured.
std::vector<std::string> Orchestrator::Impl::selectable_instances() const {
  std::vector<std::string> selectable;
  for (const auto& instance : fleet_inventory->instances) selectable.push_back(instance.instance_id);
  return selectable;
}

// Records the failure, then either closes the task with the terminal status and returns nothing,
// or prepares a retry and returns the text that tells the next attempt what went wrong.
Task<RetryContext> Orchestrator::Impl::handle_failure(TaskRuntime& task, FailureKind kind, std::string detail,
                                                      std::optional<fs::path> worktree, fs::path attempt_folder,
                                                      double wall_seconds, TaskStatus terminal,
                                                      bool resume_via_admission, std::optional<std::string> no_retry) {
  const std::string id = task.spec.id;
  const std::string kind_name(records::to_string(kind));
  // Counts every failure, while retry_count and retry_counts_by_type grow only when a retry is
  // granted.
  ++task.failure_counts[kind];
  // The counts passed in are the retries already granted; this one is added only after the
  // decision.
  RetryDecision decision = decide_retry(kind, task.retry_counts_by_type.get(kind), task.retry_count,
                                        failure_policies, max_total_retries);
  // Applied after the policy, so it overrides a granted retry, and its text becomes the reason in
  // the records.
  if (no_retry) {
    decision.retry = false;
    decision.escalate_to_strong = false;
    decision.reason = std::move(*no_retry);
  }
  bool escalated = false;
  std::optional<std::string> escalation_reason;
  // A task moves up from the fast tier at most once. If the router offers no strong route, the
  // retry still goes ahead on the current assignment.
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

  // Built before the attempt number is raised, so it names the attempt that failed. The same
  // record goes to the task's history, the attempt's folder and the run's journal.
  const Json record = full_failure_record(id, task.attempts, kind, detail, decision, escalated, escalation_reason);
  task.failure_type = kind;
  task.failure_reason = detail;
  task.failure_history.push_back(record);
  journal::append_jsonl(attempt_folder / "failure-decisions.jsonl", record);
  journal::append_jsonl(journal("failure-decisions.jsonl"), record);
  emit(JournalEvent::task_failure_classified, Json{{"task_id", id},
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
    // Taken from the record, so the task's end and its last failure carry the same time.
    task.ended_at = record["timestamp"].get<std::string>();
    save();
    co_return std::nullopt;
  }

  ++task.retry_count;
  ++task.retry_counts_by_type[kind];
  const std::string target = escalated ? "strong model" : "the current assigned model";
  const std::string title = failure_title(kind);
  std::string context = title + " on attempt " + std::to_string(task.attempts) + ": " + text::full_stop(detail) +
                        " A bounded retry was approved by policy (" + decision.reason + ") using " + target +
                        ". Address this exact failure and do not repeat the unsuccessful approach.";
  task.failure =
      title + ": " + text::full_stop(detail) + " " + decision.reason + "; retry scheduled on " + target + ".";
  task.retry_exhausted = false;
  // Kept on the task as well as returned: the loop in execute uses the returned copy, while a task
  // sent back through admission finds this one when execute starts again.
  task.pending_retry_context = context;
  if (worktree) co_await manager.remove(*worktree);
  task.worktree.reset();
  task.branch.reset();
  // Through admission the attempt number stays as it is; in the same slot it is raised now. With
  // attempts at 1, the event below therefore reports next_attempt 2 either way.
  if (resume_via_admission) {
    task.status = TaskStatus::pending;
    task.retry_pending = false;
  } else {
    task.status = TaskStatus::retrying;
    ++task.attempts;
    task.retry_pending = true;
  }
  // Saved before the wait for the server, so the scheduled retry is on record during that time.
  save();
  emit(JournalEvent::task_retry, Json{{"task_id", id},
                                      {"failure_type", kind_name},
                                      {"next_attempt", resume_via_admission ? task.attempts + 1 : task.attempts},
                                      {"escalated_to_strong", escalated}});
  if (kind == FailureKind::infrastructure_error && !resume_via_admission) co_await await_inference_server();
  co_return context;
}

// An infrastructure failure is often the server gone for a moment: a retry
// started before it answers again fails the same way and spends the task's
// last attempt. So the retry waits, within kServerWait, until the server
// lists its models; a server that stays away gets the retry anyway, which
// then fails with what is wrong. Cancelling the attempt ends the wait.
Task<void> Orchestrator::Impl::await_inference_server() {
  const auto deadline = async::Clock::now() + kServerWait;
  for (;;) {
    try {
      auto backend = backends::create_inference_backend(config, kServerProbeSeconds);
      // The list itself is not used; a call that returns without an error is proof enough that the
      // server answers.
      co_await backend->models();
      co_await backend->close();
      co_return;
    } catch (const Error&) {
      // Not answering yet.
    }
    // Gives up when the next pause would pass the deadline: after 119.5 seconds, one more second
    // makes 120.5, so it returns at once. At 118 seconds it sleeps and asks again.
    if (async::Clock::now() + kServerPoll > deadline) co_return;
    co_await async::sleep_for(kServerPoll);
  }
}

void Orchestrator::Impl::assign(TaskRuntime& task, const std::string& model_key, const std::string& instance,
                                const std::optional<std::string>& tier, const std::string& reason) {
  task.assigned_model = model_key;
  task.assigned_instance = instance;
  task.assigned_tier = tier;
  task.routing_reason = reason;
  // The entry names the attempt the assignment is for, not the one behind it: handle_failure calls
  // this before raising the number, so an escalation after attempt 1 is listed under attempt 2.
  task.routing_history.push_back(Json{{"timestamp", utc_now()},
                                      {"tier", json::text_or_null(tier)},
                                      {"model", model_key},
                                      {"instance", instance},
                                      {"reason", reason},
                                      {"attempt", task.attempts + 1}});
}

fleet::ReviewerDecision Orchestrator::Impl::route_reviewer(const TaskRuntime& task, const std::string& run_reviewer) {
  // Without a fleet, or when the inventory has no such instance, the run's model serves as the
  // default.
  const fleet::ModelInstance* instance = fleet_inventory ? fleet_inventory->instance(run_reviewer) : nullptr;
  const std::string default_model = instance ? instance->model_key : model;
  // One configured model leaves nothing to choose, so the decision is filled in by hand, always
  // with tier "strong", and the router, which needs an inventory, is not built.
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
