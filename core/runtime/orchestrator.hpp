#pragma once
// Runs: creating one from a plan, and the orchestrator that drives a stored
// run from its start to its end — admitting ready tasks as fast as the
// scheduler, the fleet router and the per-instance targets allow, running
// each task's attempt pipeline (agent, validation, review, commit, merge),
// sampling telemetry and reporting status.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/records/plan.hpp"
#include "core/records/run_state.hpp"
#include "core/records/telemetry.hpp"
#include "core/scheduler/base.hpp"
#include "core/security/approvals.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::runtime {

// The parsed <root>/.korvane/capacity.json; an empty object when missing or
// not an object; an unreadable file or malformed JSON fails.
Json read_capacity(const std::filesystem::path& root);

std::unique_ptr<scheduler::Scheduler> build_scheduler(const std::string& mode, const config::Config& config,
                                                      const Json& capacity, int parallel,
                                                      std::optional<int> concurrency, int ceiling);

// Turns a validated plan into a stored run (plan.json, manifest.json, the
// empty journals, state.json). Starts nothing.
Task<records::RunState> create_run(std::filesystem::path root, config::Config config, records::Plan plan,
                                  std::string scheduler_mode, std::optional<int> max_agents,
                                  std::optional<int> concurrency);

// Repairs a stored state before a new orchestrator takes it: attempts in
// flight become bounded infrastructure retries, scheduled retries are given
// back, and with `retry_failed` every terminally failed task is reopened.
// Changes `state` in place; the caller saves it.
records::RunState& prepare_resume(records::RunState& state,
                                 const std::optional<std::filesystem::path>& run_folder = std::nullopt,
                                 bool retry_failed = false);
// Gives every failed, blocked or manually-resolvable task a fresh retry
// budget; the number reopened.
int reopen_exhausted(records::RunState& state);

class Orchestrator {
 public:
  // status(state, last sample, running count) once per loop turn;
  // activity(task id, {kind, title, detail}) per agent step;
  // approval(request) for each new question of the run's broker;
  // approval_ended(outcome) for each question still open when run() ends,
  // however it ends (a "deny" that approves and remembers nothing).
  using StatusCallback =
      std::function<void(const records::RunState&, const std::optional<records::TelemetrySample>&, int)>;
  using ActivityCallback = std::function<void(const std::string& task_id, const Json& entry)>;
  using ApprovalCallback = std::function<void(const security::ApprovalRequest&)>;
  using ApprovalEndedCallback = std::function<void(const security::ApprovalOutcome&)>;

  // Fails when the run folder has no readable manifest.json with a `model`.
  Orchestrator(std::filesystem::path root, config::Config config, records::RunState state, StatusCallback status = {},
               ActivityCallback activity = {}, ApprovalCallback approval = {},
               ApprovalEndedCallback approval_ended = {});
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Drives the run to its end and returns the final state. Called once.
  // Cancelling it cancels the running attempts, waits for them and saves
  // the state with those tasks in their active statuses.
  Task<records::RunState> run();

  // Live controls, from other commands on the same loop while run() runs.
  void stop_admitting();
  void resume_admitting();
  void abort();

  // Only while run() runs: its end ends the questions still open.
  security::ApprovalOutcome resolve_command_approval(const std::string& request_id,
                                                     security::ApprovalDecision decision);
  std::vector<security::ApprovalRequest> pending_command_approvals() const;

  const records::RunState& state() const;
  const std::filesystem::path& run_dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::runtime
