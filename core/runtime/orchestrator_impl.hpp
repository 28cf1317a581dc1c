#pragma once
// The orchestrator's state, shared by the files that carry out its steps:
// orchestrator.cpp (the constructor, the loop, admission, reaping,
// telemetry and the live controls), attempt.cpp (one task's attempts),
// manual_resolution.cpp (merge conflicts left to the user), recovery.cpp
// (repairs at the start of a run) and summary.cpp (summary.json).
//
// Everything here runs on the core's one event loop; the state is changed
// only between suspension points, so nothing in it needs a lock.

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/controller.hpp"
#include "core/fleet/models.hpp"
#include "core/fleet/reviewer_routing.hpp"
#include "core/fleet/routing.hpp"
#include "core/git/checkout.hpp"
#include "core/git/worktrees.hpp"
#include "core/records/run_state.hpp"
#include "core/records/telemetry.hpp"
#include "core/reviewer/opencode.hpp"
#include "core/runtime/attempt_steps.hpp"
#include "core/runtime/failures.hpp"
#include "core/runtime/leftovers.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/runtime/run_lock.hpp"
#include "core/runtime/state.hpp"
#include "core/scheduler/adaptive.hpp"
#include "core/security/approvals.hpp"
#include "core/support/async.hpp"
#include "core/support/task_scope.hpp"
#include "core/workers/opencode.hpp"

namespace korvane::lmstudio {
class LogObserver;
class RuntimeTelemetrySampler;
}  // namespace korvane::lmstudio

namespace korvane::runtime {

namespace fs = std::filesystem;

// A source of telemetry samples: one per call, or nothing.
class RuntimeSampler {
 public:
  virtual ~RuntimeSampler() = default;
  virtual Task<std::optional<records::TelemetrySample>> sample() = 0;
};

// Backends without live pressure figures.
class NoRuntimeTelemetry : public RuntimeSampler {
 public:
  Task<std::optional<records::TelemetrySample>> sample() override { co_return std::nullopt; }
};

// One running attempt pipeline, as the loop sees it.
struct AttemptTask {
  std::string task_id;
  async::TaskScope::Child child;
};

// How a failure decision ended: the retry context when a retry was granted.
using RetryContext = std::optional<std::string>;

struct Orchestrator::Impl final : RunRecorder {
  Impl(fs::path root, config::Config config, records::RunState state, StatusCallback status, ActivityCallback activity,
       ApprovalCallback approval, ApprovalEndedCallback approval_ended);
  ~Impl();

  // ---- fields
  fs::path root;
  config::Config config;
  records::RunState state;
  fs::path run_dir;
  // Knows what it last wrote: the loop's turn rewrites state.json only when
  // something differs, since a whole rewrite per turn makes a long plan's
  // cost grow with the square of its length.
  StateStore store;
  git::WorktreeManager manager;
  Json capacity;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  scheduler::AdaptiveScheduler* adaptive = nullptr;  // the scheduler, when it is adaptive
  FailurePolicies failure_policies;
  int max_total_retries = DEFAULT_MAX_TOTAL_RETRIES;
  std::string model;

  std::optional<fleet::FleetInventory> fleet_inventory;
  std::unique_ptr<fleet::FleetRouter> router;
  std::map<std::string, fleet::InstanceAdmissionController> instance_controllers;

  std::unique_ptr<security::CommandApprovalBroker> approvals;
  std::unique_ptr<workers::OpenCodeWorker> worker;        // outside fleet mode
  std::unique_ptr<reviewer::OpenCodeReviewer> reviewer;  // outside fleet mode

  std::unique_ptr<async::TaskScope> attempts;  // the running attempts' coroutines
  std::vector<AttemptTask> running;            // in admission order
  async::AsyncMutex merge_lock;
  std::optional<records::TelemetrySample> last_sample;
  std::unique_ptr<RuntimeSampler> telemetry_sampler;
  std::unique_ptr<lmstudio::LogObserver> log_observer;

  StatusCallback status_callback;
  ActivityCallback activity_callback;
  ApprovalCallback approval_callback;
  ApprovalEndedCallback approval_ended_callback;

  bool admission_enabled = true;
  std::optional<std::string> started_at;  // this start of the run
  fs::path integration_path;
  // The integration worktree's git folders and the sandbox its git runs in.
  git::ConfinedCheckout integration;
  std::optional<async::Executor> executor;
  std::unique_ptr<ProcessLedger> ledger;
  std::unique_ptr<RunLock> lock;

  // ---- small helpers (orchestrator.cpp)
  fs::path journal(std::string_view name) const override { return run_dir / std::string(name); }
  void save() override;
  // save() unless the state equals what was last written (the update time
  // aside).
  void save_if_changed();
  void emit(JournalEvent event, Json data = Json::object()) override;
  records::TaskRuntime& task(const std::string& id) { return state.tasks.at(id); }
  fs::path attempt_dir(const std::string& task_id, int attempt) const;
  int ready_count() const;
  double poll_seconds() const;
  fleet::RunningCounts counts() const;
  std::string run_reviewer() const;
  // The models the run uses, as its lock records them for other cores: the
  // run's model, its reviewer, and every instance of its fleet.
  std::vector<std::string> held_models() const;

  // ---- the loop (orchestrator.cpp)
  Task<records::RunState> run();
  Task<void> loop();
  void admit();
  Task<void> reap();
  Task<void> observe(records::TelemetrySample sample);
  Task<void> sample_runtime();
  void start_attempt(const std::string& task_id);
  Task<void> stop_attempts();
  Task<void> watch_processes();
  Task<void> ensure_models_loaded();
  void record_unpersisted_failures();
  void record_activity(const std::string& task_id, const agent::Activity& activity);
  void request_command_approval(const std::string& task_id, const std::string& command);
  // An answer (or, with `run_ended`, the end of an open question) in the
  // run's journal.
  void journal_approval_outcome(const security::ApprovalOutcome& outcome, bool run_ended);
  // Ends the questions still open, journalled and announced, as the run ends.
  void end_command_approvals();
  workers::OpenCodeWorker::ProgressCallback task_progress(const std::string& task_id);

  // ---- one task's attempts (attempt.cpp)
  Task<void> execute(std::string task_id);
  // The steps of one attempt with their collaborators; nothing once merged.
  Task<StepOutcome> attempt_steps(Attempt& attempt, const RetryContext& retry_context);
  // The fleet's instance ids, in inventory order.
  std::vector<std::string> selectable_instances() const;
  Task<RetryContext> handle_failure(records::TaskRuntime& task, records::FailureKind kind, std::string detail,
                                    std::optional<fs::path> worktree, fs::path attempt_folder, double wall_seconds = 0.0,
                                    records::TaskStatus terminal = records::TaskStatus::failed,
                                    bool resume_via_admission = false,
                                    std::optional<std::string> no_retry = std::nullopt);
  // Returns once the inference server answers, or when the bounded wait for
  // it is over (attempt.cpp).
  Task<void> await_inference_server();
  void assign(records::TaskRuntime& task, const std::string& model_key, const std::string& instance,
              const std::optional<std::string>& tier, const std::string& reason);
  fleet::ReviewerDecision route_reviewer(const records::TaskRuntime& task, const std::string& run_reviewer);

  // ---- manual merge-conflict resolution (manual_resolution.cpp)
  Task<void> prepare_merge_resolution(records::TaskRuntime& task, std::string source_branch,
                                      std::string original_worktree, fs::path attempt_folder,
                                      std::vector<std::string> conflicting_files);
  Task<void> recover_manual_resolutions();
  Task<void> finalize_manual_resolution(records::TaskRuntime& task, fs::path attempt_folder);
  Task<std::vector<std::string>> related_conflict_tasks(const records::TaskRuntime& task,
                                                        const std::vector<std::string>& files);

  // ---- repairs at the start of a run (recovery.cpp)
  Task<void> repair_integration_worktree();
  Task<void> recover_finished_merges();
  Task<void> cleanup_recovered_worktrees();

  // ---- summary.json (summary.cpp)
  void write_summary();
};

// The six steps the user follows to finish a conflicted merge by hand.
std::vector<std::string> manual_conflict_steps(const records::MergeConflictState& record);

// The attempt folder's merge-conflict.json, replaced atomically.
void write_merge_conflict_artifact(const fs::path& attempt_folder, const records::MergeConflictState& record);

}  // namespace korvane::runtime
