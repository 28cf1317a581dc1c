// The orchestrator: takes up a stored run, then turns a loop that reaps
// finished attempts, refreshes readiness, admits ready tasks as far as the
// scheduler (and in a fleet run the router and the per-instance targets)
// allow, samples telemetry, reports status and waits. Each admitted task's
// attempts run as a coroutine of their own (attempt.cpp).

#include <system_error>
#include <utility>

#include "core/fleet/discovery.hpp"
#include "core/fleet/lifecycle.hpp"
#include "core/inference/backend.hpp"
#include "core/records/terms.hpp"
#include "core/layout/layout.hpp"
#include "core/lmstudio/client.hpp"
#include "core/lmstudio/log_stream.hpp"
#include "core/lmstudio/telemetry.hpp"
#include "core/records/ids.hpp"
#include "core/records/status.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/runtime/orchestrator_impl.hpp"
#include "core/runtime/run_folder.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/support/journal.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

using records::TaskRuntime;
using records::TaskStatus;

namespace {

// Shared by the two places that end tasks on an abort: abort() for tasks still waiting, and reap()
// for attempts that were cancelled.
constexpr const char* kAborted = "run aborted by user";

// Adapts the LM Studio client's sampler to the RuntimeSampler interface, so the loop can ask for a
// sample without knowing which backend is in use.
class LMStudioSampler : public RuntimeSampler {
 public:
  explicit LMStudioSampler(const config::LMStudioConfig& settings)
      : sampler_(lmstudio::runtime_sampler(settings)) {}
  Task<std::optional<records::TelemetrySample>> sample() override { return sampler_.sample(); }

 private:
  lmstudio::RuntimeTelemetrySampler sampler_;
};

// A snapshot of all statuses in the order of the task map. loop() takes one before and one after
// refreshing readiness and saves when they differ.
std::vector<TaskStatus> statuses_of(const records::RunState& state) {
  std::vector<TaskStatus> out;
  out.reserve(state.tasks.size());
  for (const auto& [id, task] : state.tasks) out.push_back(task.status);
  return out;
}

}  // namespace

// ------------------------------------------------------------------ construction

Orchestrator::Impl::Impl(fs::path root_, config::Config config_, records::RunState state_, StatusCallback status,
                         ActivityCallback activity, ApprovalCallback approval, ApprovalEndedCallback approval_ended)
    : root(std::move(root_)),
      config(std::move(config_)),
      state(std::move(state_)),
      run_dir(layout::run_folder(root, state.run_id)),
      store(run_dir),
      manager(root, state.run_id),
      status_callback(std::move(status)),
      activity_callback(std::move(activity)),
      approval_callback(std::move(approval)),
      approval_ended_callback(std::move(approval_ended)) {
  // Task ids become folder and branch names: a stored state is checked
  // before any of them is used.
  for (const auto& [id, task] : state.tasks) {
    records::require_plain_id(id, "task id");
    // Lookups go by the map key while the router is handed the spec, so the two must name the same
    // task.
    if (task.spec.id != id) throw ValidationError("The run state lists task " + id + " under another id.");
  }
  capacity = read_capacity(root);
  // A fixed scheduler is rebuilt with the stored target itself; other modes get the starting
  // concurrency, which may be unset.
  const std::optional<int> concurrency =
      state.scheduler == to_string(records::SchedulerMode::fixed) ? std::optional<int>(state.target_concurrency) : state.starting_concurrency;
  scheduler = build_scheduler(state.scheduler, config, capacity, state.parallel_limit, concurrency, state.user_ceiling);
  // Null when the scheduler is of another kind; observe() uses that as its test for whether a
  // target can move.
  adaptive = dynamic_cast<scheduler::AdaptiveScheduler*>(scheduler.get());
  // observe() stores each new target in the state, so a resumed run goes on from there: if the
  // last saved target was 6, it starts at 6 and not at the starting concurrency.
  if (adaptive) adaptive->set_target(state.target_concurrency);

  const Json manifest = read_manifest(run_dir);
  const auto manifest_model = json::get_string(manifest, "model");
  if (!manifest_model) throw CoreError("The run manifest of " + state.run_id + " names no model.");
  model = *manifest_model;
  const Json* policy = json::member(manifest, "retry_policy");
  // A manifest without a retry_policy hands a null Json to load_retry_policy.
  std::tie(failure_policies, max_total_retries) = load_retry_policy(policy ? *policy : Json());
  // A run keeps the approvals recorded when it was created.
  if (const Json* security = json::get_object(manifest, "command_security")) {
    // Any missing level of this nesting leaves the configured approvals as they are. The
    // replacement has to happen before the broker and the worker are built below, since both are
    // given this list.
    const Json* categories = json::get_object(*security, "categories");
    const Json* required = categories ? json::get_object(*categories, "approval_required") : nullptr;
    const Json* patterns = required ? json::get_array(*required, "approved_patterns") : nullptr;
    // One entry that is not a string rejects the whole recorded list. An empty list passes the
    // test, so a run recorded with no approvals ends up with none, whatever the configuration
    // holds now.
    if (patterns && std::all_of(patterns->begin(), patterns->end(), [](const Json& p) { return p.is_string(); })) {
      config.worker.command_security.approved_commands = patterns->get<std::vector<std::string>>();
    }
  }

  // Unset outside fleet mode, which differs from an empty list: in a fleet run it holds the
  // instance ids, even if there are none.
  std::optional<std::vector<std::string>> selectable;
  if (state.fleet_enabled) {
    fleet_inventory = fleet::FleetInventory::from_json(state.fleet_topology, "fleet_topology");
    router = std::make_unique<fleet::FleetRouter>(*fleet_inventory, config.fleet.routing);
    // Without adaptive mode or with the controller disabled the map stays empty, and the
    // per-instance part of observe() has nothing to do. Instances without the worker role get no
    // controller.
    if (state.scheduler == to_string(records::SchedulerMode::adaptive) && config.controller.enabled) {
      for (const auto& instance : fleet_inventory->instances) {
        if (!instance.has_role(to_string(records::Role::worker))) continue;
        instance_controllers.emplace(instance.instance_id, fleet::InstanceAdmissionController(
                                                               *fleet_inventory, instance.instance_id, config.controller));
      }
    }
    selectable.emplace();
    for (const auto& instance : fleet_inventory->instances) selectable->push_back(instance.instance_id);
  }

  // Uses the approvals settled above. The last argument is how the broker writes commands to an
  // approvals file: they are merged into what the file already holds.
  approvals = std::make_unique<security::CommandApprovalBroker>(
      root, config.worker.command_security.approved_commands, state.run_id, approval_callback,
      [](const fs::path& file, const std::vector<std::string>& commands) {
        config_files::merge_approved_commands(file, commands);
      });
  // The worker's callbacks capture this and it is given a pointer into config, so the Impl must
  // stay at one address; the public class keeps it behind a unique_ptr.
  if (!state.fleet_enabled) {
    worker = std::make_unique<workers::OpenCodeWorker>(
        config, model, std::nullopt, [this](const std::string& id, const agent::Activity& a) { record_activity(id, a); },
        [this](const std::string& id, const std::string& command) { request_command_approval(id, command); },
        &config.worker.command_security.approved_commands);
  }
  reviewer = std::make_unique<reviewer::OpenCodeReviewer>(config, run_reviewer(), selectable);
  if (config::traits(config.inference.backend).telemetry) {
    telemetry_sampler = std::make_unique<LMStudioSampler>(config.lmstudio);
  } else {
    telemetry_sampler = std::make_unique<NoRuntimeTelemetry>();
  }
}

// Defined here because the header merely forward-declares LogObserver, and destroying a unique_ptr
// needs the complete type.
Orchestrator::Impl::~Impl() = default;

// ------------------------------------------------------------------ helpers

void Orchestrator::Impl::save() { store.save(state); }

void Orchestrator::Impl::save_if_changed() {
  if (!store.unchanged_since_save(state)) save();
}

void Orchestrator::Impl::emit(JournalEvent event, Json data) {
  journal::event(journal("events.jsonl"), records::name(event), data);
}

fs::path Orchestrator::Impl::attempt_dir(const std::string& task_id, int attempt) const {
  return attempt_folder(run_dir, task_id, attempt);
}

int Orchestrator::Impl::ready_count() const {
  int ready = 0;
  for (const auto& [id, task] : state.tasks) ready += task.status == TaskStatus::ready;
  return ready;
}

// The floor keeps the loop from spinning on a tiny or zero setting: 0.1 becomes 0.25 seconds,
// while 2 stays 2.
double Orchestrator::Impl::poll_seconds() const { return std::max(0.25, config.lmstudio.telemetry_poll_seconds); }

fleet::RunningCounts Orchestrator::Impl::counts() const { return fleet::assignment_counts(state.tasks); }

// The reviewer is added when it differs from the run's model. Instance ids are appended without
// such a check, so a name may occur twice.
std::vector<std::string> Orchestrator::Impl::held_models() const {
  std::vector<std::string> out = {model};
  if (const std::string reviewer = run_reviewer(); reviewer != model) out.push_back(reviewer);
  if (fleet_inventory) {
    for (const auto& instance : fleet_inventory->instances) out.push_back(instance.instance_id);
  }
  return out;
}

// The run's own reviewer comes first, then its planner, then the worker model. An empty string
// counts as unset.
std::string Orchestrator::Impl::run_reviewer() const {
  if (state.reviewer_model && !state.reviewer_model->empty()) return *state.reviewer_model;
  if (state.planner_model && !state.planner_model->empty()) return *state.planner_model;
  return model;
}

// ------------------------------------------------------------------ the run

Task<records::RunState> Orchestrator::Impl::run() {
  // Held for the whole call and released by the kernel if this core dies.
  RunLock run_lock(run_dir);
  // The lock is a local declared ahead of everything else in this coroutine, so it is destroyed
  // last, after the cleanup below has run.
  run_lock.hold(held_models());
  executor = co_await asio::this_coro::executor;
  // Until this line attempts is null, which is why abort() tests it before cancelling.
  attempts = std::make_unique<async::TaskScope>(*executor);
  started_at = utc_now();
  // Whatever an earlier, killed core of this run left working is stopped
  // before anything here touches the worktrees.
  stop_leftover_processes(run_dir);
  ledger = std::make_unique<ProcessLedger>(run_dir, manager.root());
  // Where no sandbox can be set up the run stops here, with the sentence
  // that says what is missing, before a model loads or a worktree is made.
  co_await sandbox::require_confinement(config.worker.unconfined);

  co_await ensure_models_loaded();
  integration_path = co_await manager.create_integration();
  // The checkout is confined before the repair and recovery steps, so that they find the
  // integration member filled in.
  integration = co_await git::confine_checkout(root, integration_path, state.integration_branch,
                                               config.worker.unconfined);
  co_await repair_integration_worktree();
  co_await recover_finished_merges();
  co_await cleanup_recovered_worktrees();
  co_await recover_manual_resolutions();
  // Comes after the recovery steps so that readiness is worked out from the statuses they leave
  // behind.
  state.refresh_readiness();
  save();

  if (config::traits(config.inference.backend).telemetry) {
    log_observer = std::make_unique<lmstudio::LogObserver>(config.lmstudio.lms_executable);
    // Streamed samples take the same path as polled ones, through observe(). They can arrive while
    // the loop is waiting, so the target may change between two turns.
    const bool started =
        log_observer->start(*executor, [this](const records::TelemetrySample& sample) { return observe(sample); });
    // A stream that cannot start does not end the run: it goes on with the polled samples alone.
    // Resetting the pointer also makes the cleanup skip the stop.
    if (!started) {
      log_observer.reset();
      emit(JournalEvent::telemetry_degraded,
           Json{{"source", "lms log stream"}, {"safe_target", state.target_concurrency}});
    }
  } else {
    // Neither source delivers samples for such a backend, so observe() is not reached from here
    // and the target keeps its present value.
    emit(JournalEvent::telemetry_degraded,
         Json{{"source", "backend does not expose pressure"}, {"safe_target", state.target_concurrency}});
  }
  bool resumed = false;
  // admit() counts attempts up before it starts one, so a single task with a count above zero
  // shows that the run has been worked on before.
  for (const auto& [id, task] : state.tasks) resumed = resumed || task.attempts > 0;
  emit(JournalEvent::run_started, Json{{"resumed", resumed}});
  // Repairs made before this point may have added failure records; they go to the journal now,
  // before the first admission.
  record_unpersisted_failures();

  // A scope of its own, apart from the attempts, so that process sampling can go on while the
  // attempts are being stopped.
  async::TaskScope watching(*executor);
  watching.spawn(watch_processes());

  co_await async::with_cleanup(
      [&]() -> Task<void> {
        co_await loop();
        co_await reap();
      },
      [&]() -> Task<void> {
        // Whole on every way out: the summary below is written with the
        // attempts already stopped, and a late cancellation stops nothing
        // half-way.
        co_await async::begin_cleanup();
        // Stopped first, so that no streamed sample moves the target or saves the state during the
        // steps below.
        if (log_observer) co_await log_observer->stop();
        co_await stop_attempts();
        // The watcher ends after the attempts, so processes are still sampled while they wind
        // down. The ledger is cleared last, when no attempt or watcher is left to add to it.
        co_await watching.close();
        ledger->clear();
        save();
        // No attempt is left to ask, and no answer could change the run now.
        end_command_approvals();
      });

  write_summary();
  emit(JournalEvent::run_finished);
  // all_of is true for an empty map, hence the separate test: a run without tasks does not count
  // as merged. If even one task ended in another status, the integration worktree is kept.
  const bool all_merged =
      !state.tasks.empty() && std::all_of(state.tasks.begin(), state.tasks.end(), [](const auto& entry) {
        return entry.second.status == TaskStatus::merged;
      });
  if (all_merged) co_await manager.remove(integration_path);
  co_return state;
}

// One turn reaps, refreshes readiness, admits, samples and reports, then waits. Reaping comes
// first so that the places and dependencies freed by finished attempts count in the same turn's
// admissions.
Task<void> Orchestrator::Impl::loop() {
  const auto poll = std::chrono::duration_cast<async::Clock::duration>(std::chrono::duration<double>(poll_seconds()));
  // Statuses alone do not end the loop: a task can already be merged while its coroutine is still
  // removing the worktree, and that coroutine has to be reaped.
  while (!state.complete() || !running.empty()) {
    co_await reap();
    const auto before = statuses_of(state);
    state.refresh_readiness();
    if (statuses_of(state) != before) save();
    record_unpersisted_failures();
    admit();
    co_await sample_runtime();
    // Counted after the sampling, which can suspend: an attempt or a live control may have changed
    // statuses meanwhile.
    const int ready = ready_count();
    journal::append_jsonl(journal("runtime-status.jsonl"), Json{{"timestamp", utc_now()},
                                                       {"target", state.target_concurrency},
                                                       {"running", static_cast<int>(running.size())},
                                                       {"ready", ready}});
    // The sample is empty until the first one has arrived; afterwards it is the latest one, even
    // if this turn brought none.
    if (status_callback) status_callback(state, last_sample, static_cast<int>(running.size()));
    if (running.empty() && ready == 0) {
      // Readiness is refreshed again because the state may have changed while sampling was
      // suspended, for instance through abort(). If the run is still incomplete after that, no
      // attempt is left that could move it forward, and waiting would last for ever.
      state.refresh_readiness();
      if (state.complete()) break;
      throw CoreError("run is stalled with no ready or running tasks");
    }
    if (!running.empty()) {
      // An attempt may have ended during the sampling. The wait is then skipped, so that it is
      // reaped at once and not after a further end or a full poll interval.
      const bool any_finished =
          std::any_of(running.begin(), running.end(), [](const AttemptTask& a) { return a.child.finished(); });
      if (!any_finished) co_await attempts->wait_for_end(poll);
      continue;
    }
    // Nothing runs although tasks are ready: admissions are paused, or the
    // scheduler or the instances allowed none this turn.
    co_await async::sleep_for(poll);
  }
}

// Moves ready tasks to running, in the order of the task map. There is no suspension point inside,
// so the counts it reads cannot be changed by another coroutine halfway.
void Orchestrator::Impl::admit() {
  if (!admission_enabled) return;
  // The ids are collected first because the loop below changes the statuses that select them.
  std::vector<std::string> ready;
  for (const auto& [id, task] : state.tasks) {
    if (task.status == TaskStatus::ready) ready.push_back(id);
  }
  // The result is used to index the ready list, so the scheduler must not return more than the
  // ready count it is given.
  const int count = scheduler->admissions(static_cast<int>(running.size()), static_cast<int>(ready.size()),
                                          state.user_ceiling, state.parallel_limit);
  for (int i = 0; i < count; ++i) {
    const std::string& id = ready[static_cast<std::size_t>(i)];
    TaskRuntime& task = this->task(id);
    if (router) {
      // A retry that comes back through admission stays on its instance, but needs all three: the
      // retry context, the instance and the tier. If one is missing, the task is routed like a new
      // one.
      const bool preserved = task.pending_retry_context && task.assigned_instance && task.assigned_tier;
      if (preserved) {
        emit(JournalEvent::retry_assignment_preserved,
             Json{{"task_id", id}, {"instance", *task.assigned_instance}, {"tier", *task.assigned_tier}});
      } else {
        // The counts are taken afresh for each task, so the router sees the assignments made
        // earlier in this turn. If 3 are admitted and the second finds no instance, two attempts
        // start.
        const auto decision = router->route(task.spec, counts());
        // A task no instance can take keeps its place; its share of this
        // turn's admissions is not handed to a later task.
        if (!decision) continue;
        assign(task, decision->model, decision->instance, decision->tier, decision->reason);
        journal::append_jsonl(journal("routing-decisions.jsonl"), decision->to_json());
      }
    } else {
      // The model stands in as its own instance, so tasks carry the same assignment fields with or
      // without a fleet.
      task.assigned_model = model;
      task.assigned_instance = model;
      task.routing_reason = "legacy single-model configuration";
    }
    // Status and attempt number are saved before the coroutine starts. If the core dies right
    // afterwards, the stored state shows an attempt in flight, which prepare_resume can turn into
    // a retry.
    task.status = TaskStatus::running;
    ++task.attempts;
    // Kept from the first attempt across retries, whereas the attempt's own start time is renewed
    // with each admission.
    if (!task.started_at) task.started_at = utc_now();
    task.attempt_started_at = utc_now();
    save();
    emit(JournalEvent::worker_admitted,
         Json{{"task_id", id}, {"attempt", task.attempts}, {"target", scheduler->target()}});
    start_attempt(id);
  }
}

void Orchestrator::Impl::start_attempt(const std::string& task_id) {
  // execute() takes the id by value, so the coroutine owns its copy; admit()'s list of ids is gone
  // by the time the attempt resumes.
  running.push_back(AttemptTask{task_id, attempts->spawn(execute(task_id))});
}

// Settles finished attempts. One that ended without an error needs nothing here beyond removal;
// cancellations and escaped exceptions are turned into task statuses.
Task<void> Orchestrator::Impl::reap() {
  std::vector<AttemptTask> finished;
  // All finished attempts leave the running list before any is handled, since handle_failure() can
  // suspend and the list should by then hold just the unfinished ones.
  std::erase_if(running, [&](const AttemptTask& attempt) {
    if (!attempt.child.finished()) return false;
    finished.push_back(attempt);
    return true;
  });
  for (const AttemptTask& attempt : finished) {
    TaskRuntime& task = this->task(attempt.task_id);
    const std::exception_ptr error = attempt.child.error();
    // Once a cancel was requested, any error counts as the cancellation, even another exception
    // thrown while the attempt was unwinding. An attempt that was asked to stop but finished
    // without an error keeps its result.
    const bool cancelled = error && (attempt.child.cancel_requested() || is_cancellation(error));
    if (cancelled) {
      // A cancellation can land while a merged task's worktree is being
      // removed or a resolution is being prepared: those keep their status.
      if (task.status != TaskStatus::merged && task.status != TaskStatus::needs_manual_resolution) {
        task.status = TaskStatus::failed;
        task.failure = kAborted;
        task.ended_at = utc_now();
      }
      emit(JournalEvent::worker_aborted, Json{{"task_id", attempt.task_id}});
    } else if (error) {
      // A failure before the worktree existed still needs a path to report. Attempt 2 of task
      // "build" gets "uncreated-build-2" under the manager's root.
      const fs::path worktree =
          task.worktree ? fs::path(*task.worktree)
                        : manager.root() / ("uncreated-" + attempt.task_id + "-" + std::to_string(task.attempts));
      // The coroutine that would have carried on with a retry is gone, so a granted one is sent
      // back through admit(); that is what the final true asks for.
      co_await handle_failure(task, records::FailureKind::infrastructure_error,
                              "unhandled worker infrastructure error: " + error_text(error), worktree,
                              attempt_dir(attempt.task_id, task.attempts), 0.0, TaskStatus::failed, true);
    }
  }
  // The outcomes just recorded may unblock dependent tasks or rule them out.
  state.refresh_readiness();
  save_if_changed();
}

Task<void> Orchestrator::Impl::stop_attempts() {
  // The list is cleared without reaping, so interrupted tasks keep their active statuses and are
  // not marked as failed. A later resume can then recognise them.
  co_await attempts->close();
  running.clear();
}

// Has no end of its own: it runs until run() closes the scope it was spawned in.
Task<void> Orchestrator::Impl::watch_processes() {
  for (;;) {
    ledger->sample();
    co_await async::sleep_for(std::chrono::milliseconds(200));
  }
}

// ------------------------------------------------------------------ telemetry

Task<void> Orchestrator::Impl::sample_runtime() {
  // No sample is an ordinary result: the previous one stays in last_sample and the controllers are
  // not consulted.
  if (auto sample = co_await telemetry_sampler->sample()) co_await observe(*sample);
}

// Takes in one sample from either the poll or the log stream: it is journalled, then offered to
// the per-instance controllers and to the adaptive scheduler. It takes the sample by value and
// awaits nothing, so two samples cannot interleave.
Task<void> Orchestrator::Impl::observe(records::TelemetrySample sample) {
  last_sample = sample;
  journal::append_jsonl(journal("telemetry.jsonl"), sample.to_json());
  if (fleet_inventory) {
    for (const auto& [instance_id, pressure] : lmstudio::parse_instance_pressure(sample.raw)) {
      // Figures for instances that are not in the inventory are dropped.
      if (fleet::ModelInstance* instance = fleet_inventory->instance(instance_id)) {
        instance->queued_requests = pressure.queued_requests;
        instance->generation_status = pressure.generation_status;
      }
    }
    const fleet::RunningCounts running_counts = counts();
    for (auto& [instance_id, controller] : instance_controllers) {
      const fleet::ModelInstance* instance = fleet_inventory->instance(instance_id);
      if (!instance) continue;
      // The figures come from the inventory and not straight from the sample, so an instance this
      // sample does not mention is judged by its last known ones.
      const auto decision = controller.observe(instance->queued_requests, instance->generation_status,
                                               fleet::running_on(running_counts, instance_id));
      if (decision) journal::append_jsonl(journal("fleet-controller-decisions.jsonl"), decision->to_json());
    }
  }
  if (adaptive) {
    const auto decision = adaptive->observe(sample, static_cast<int>(running.size()), ready_count());
    if (decision) {
      // The state mirrors the scheduler's target for the status report and for a restart. A move
      // from 4 to 5 is saved here and read back by the constructor.
      state.target_concurrency = decision->new_target;
      journal::append_jsonl(journal("controller-decisions.jsonl"), decision->to_json());
      save();
    }
  }
  co_return;
}

Task<void> Orchestrator::Impl::ensure_models_loaded() {
  if (!config::traits(config.inference.backend).load_unload) co_return;
  try {
    fleet::FleetInventory inventory = co_await fleet::discover_fleet(root, config);
    co_await fleet::ensure_configured_models(root, config, inventory);
  } catch (const std::exception& error) {
    // Must come before the warning: a cancellation caught here would otherwise be logged as a
    // failed load, and the run would carry on.
    rethrow_cancellation();
    log::warning(std::string("Could not load the run's models: ") + error.what());
  }
}

// Records made by resumption, the user's retry and readiness are journalled
// once, here, and marked so that they are not journalled again.
void Orchestrator::Impl::record_unpersisted_failures() {
  bool changed = false;
  for (auto& [id, task] : state.tasks) {
    for (Json& entry : task.failure_history) {
      // An entry without the mark counts as not yet journalled, just like one marked false.
      if (json::get_bool(entry, "artifact_recorded") == true) continue;
      // A copy, so that the task id goes into the journal line without being added to the stored
      // record.
      Json line = entry;
      line["task_id"] = id;
      journal::append_jsonl(journal("failure-decisions.jsonl"), line);
      entry["artifact_recorded"] = true;
      changed = true;
    }
  }
  // The marks are saved after the lines are written. If the core dies in between, an entry is
  // journalled twice after a restart, but not lost.
  if (changed) save();
}

// ------------------------------------------------------------------ hooks

void Orchestrator::Impl::record_activity(const std::string& task_id, const agent::Activity& activity) {
  // An unknown id is ignored, where task() would throw. The text is changed in memory and reaches
  // state.json with a later save.
  if (TaskRuntime* task = state.tasks.find(task_id)) task->activity = activity.text;
}

void Orchestrator::Impl::request_command_approval(const std::string& task_id, const std::string& command) {
  const auto request = approvals->request(command, task_id);
  // When the broker opens no new question there is nothing to journal.
  if (!request) return;
  emit(JournalEvent::command_approval_requested,
       Json{{"task_id", task_id}, {"request_id", request->request_id}, {"command", request->command}});
}

void Orchestrator::Impl::journal_approval_outcome(const security::ApprovalOutcome& outcome, bool run_ended) {
  Json entry{{"task_id", outcome.request.task_id},
             {"request_id", outcome.request.request_id},
             {"command", outcome.request.command},
             {"decision", security::to_text(outcome.decision)},
             {"approved", outcome.approved},
             {"remembered", outcome.remembered}};
  // Present just when the run's end closed the question, so a line without it records an answer
  // that was given.
  if (run_ended) entry["run_ended"] = true;
  emit(JournalEvent::command_approval_resolved, std::move(entry));
}

void Orchestrator::Impl::end_command_approvals() {
  for (const security::ApprovalOutcome& ended : approvals->end_pending()) {
    journal_approval_outcome(ended, /*run_ended=*/true);
    // The outcome is journalled even if nobody listens for the announcement.
    if (!approval_ended_callback) continue;
    // The run's own end must not fail for an announcement.
    try {
      approval_ended_callback(ended);
    } catch (const std::exception& error) {
      log::warning(std::string("The end of a command approval could not be announced: ") + error.what());
    }
  }
}

workers::OpenCodeWorker::ProgressCallback Orchestrator::Impl::task_progress(const std::string& task_id) {
  // Without a listener the worker gets an empty callback.
  if (!activity_callback) return {};
  // The id is captured by copy because the callback outlives this call, and with it the reference
  // parameter.
  return [this, task_id](const workers::WorkerProgress& progress) {
    activity_callback(task_id, Json{{"kind", progress.kind}, {"title", progress.title}, {"detail", progress.detail}});
  };
}

// ------------------------------------------------------------------ public face

Orchestrator::Orchestrator(fs::path root, config::Config config, records::RunState state, StatusCallback status,
                           ActivityCallback activity, ApprovalCallback approval, ApprovalEndedCallback approval_ended)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(config), std::move(state), std::move(status),
                                   std::move(activity), std::move(approval), std::move(approval_ended))) {}

// Defined where Impl is complete; the public header just declares it.
Orchestrator::~Orchestrator() = default;

// The coroutine works on the Impl's members, so this object must outlive the returned task.
Task<records::RunState> Orchestrator::run() { return impl_->run(); }

// Attempts already running go on and are still reaped. With ready tasks but nothing running, the
// loop sleeps from poll to poll until admission is resumed.
void Orchestrator::stop_admitting() {
  impl_->admission_enabled = false;
  impl_->emit(JournalEvent::admission_paused, Json{{"running", static_cast<int>(impl_->running.size())}});
}

// Starts nothing itself; the next turn of the loop does the admitting.
void Orchestrator::resume_admitting() {
  impl_->admission_enabled = true;
  impl_->emit(JournalEvent::admission_resumed, Json{{"running", static_cast<int>(impl_->running.size())}});
}

// Waiting tasks have no coroutine that could report a cancellation, so they are failed right here.
// Running ones are asked to cancel and get their status when the loop reaps them, after which the
// run can end.
void Orchestrator::abort() {
  Impl& impl = *impl_;
  // Keeps a retry that is granted while the run winds down from being admitted again.
  impl.admission_enabled = false;
  impl.emit(JournalEvent::run_abort_requested, Json{{"running", static_cast<int>(impl.running.size())}});
  for (auto& [id, task] : impl.state.tasks) {
    if (records::in(records::StatusGroup::waiting, task.status)) {
      task.status = TaskStatus::failed;
      task.failure = kAborted;
      task.ended_at = utc_now();
    }
  }
  if (impl.attempts) impl.attempts->cancel();
  impl.save();
}

security::ApprovalOutcome Orchestrator::resolve_command_approval(const std::string& request_id,
                                                                 security::ApprovalDecision decision) {
  security::ApprovalOutcome outcome = impl_->approvals->resolve(request_id, decision);
  // Answers go to the same journal as the questions, and the shared request id links the two.
  impl_->journal_approval_outcome(outcome, /*run_ended=*/false);
  return outcome;
}

std::vector<security::ApprovalRequest> Orchestrator::pending_command_approvals() const {
  return impl_->approvals->snapshot();
}

// A reference to the live state, which goes on changing while the run is under way; a caller that
// needs a fixed view must copy it.
const records::RunState& Orchestrator::state() const { return impl_->state; }

const fs::path& Orchestrator::run_dir() const { return impl_->run_dir; }

}  // namespace korvane::runtime
