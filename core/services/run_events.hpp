#pragma once
// A live run as the page follows it: the orchestrator's callbacks turned
// into events. Every status report goes out as "run.updated"; a task's
// status and the run's target concurrency go out only when they differ from
// what this core saw before, for as long as it lives, so a run resumed in
// the same core is compared with the reports from before it stopped, and
// the first report of a task or a target says nothing.

#include <map>
#include <optional>
#include <string>

#include "core/runtime/orchestrator.hpp"
#include "core/services/emit.hpp"

namespace korvane::services {

struct RunCallbacks {
  runtime::Orchestrator::StatusCallback status;
  runtime::Orchestrator::ActivityCallback activity;
  runtime::Orchestrator::ApprovalCallback approval;
  runtime::Orchestrator::ApprovalEndedCallback approval_ended;
};

class RunReports {
 public:
  // The callbacks of run `run_id`, reporting through `emit`. Each status
  // report emits, in this order: "task.status_changed" for every task whose
  // status changed (in plan order), "controller.target_changed" with the
  // last decision of the run's controller-decisions.jsonl when the target
  // changed, then "run.updated". The callbacks use this object: it must
  // outlive the run.
  RunCallbacks callbacks(std::string run_id, Emit emit);

 private:
  void report_status(const Emit& emit, const records::RunState& state,
                     const std::optional<records::TelemetrySample>& sample, int running);

  // Run id to task id to status text, and run id to target concurrency.
  std::map<std::string, std::map<std::string, std::string>> last_task_status_;
  std::map<std::string, int> last_target_;
};

}  // namespace korvane::services
