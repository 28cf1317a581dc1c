#pragma once
// The names of the events the core writes: the one place where an event is
// added. A bridge event is a line the page reads; a journal event is a line of
// a run's events.jsonl. Writers take these enumerations, never a name of
// their own, so an event the table does not hold cannot be written.
//
// The table sits among the shared records rather than in the bridge because
// areas below the bridge write events too (the setup pass its progress, the
// orchestrator its journal): from here every area names them without an
// include that points up, and the bridge re-exports the page's half
// (core/bridge/events.hpp).

#include <string_view>
#include <vector>

namespace korvane::records {

// Adding an event: a value here and its row in events.cpp, at the same place
// (the build checks that the rows follow these values one for one).
enum class BridgeEvent {
  bridge_ready,
  inference_configured,
  inference_server_changed,
  environment_applied,
  project_forgotten,
  project_changed,
  project_combination_changed,
  project_preferences_changed,
  doctor_started,
  doctor_updated,
  plan_started,
  plan_progress,
  plan_completed,
  run_created,
  run_started,
  run_resuming,
  run_updated,
  run_aborted,
  run_completed,
  run_failed,
  run_auto_committed,
  run_auto_commit_failed,
  run_auto_pushed,
  run_auto_push_failed,
  task_status_changed,
  task_activity,
  controller_target_changed,
  command_approval_requested,
  command_approval_resolved,
  models_stopped,
  fleet_configured,
  fleet_changed,
  fleet_combination_saved,
  fleet_combination_deleted,
  fleet_combination_selected,
  calibration_started,
  calibration_sample,
  calibration_completed,
  model_download_started,
  model_download_progress,
  model_download_cancelled,
  model_download_failed,
  model_download_completed,
  model_deleted,
  setup_progress,
  setup_completed,
  smoke_step,
  smoke_progress,
  count,  // not an event: how many there are
};

enum class JournalEvent {
  run_started,
  run_finished,
  run_abort_requested,
  telemetry_degraded,
  admission_paused,
  admission_resumed,
  worker_admitted,
  worker_aborted,
  retry_assignment_preserved,
  worker_command_security_recorded,
  worker_timeout_salvaged,
  validation_completed,
  reviewer_routed,
  review_completed,
  task_merged,
  task_failure_classified,
  task_retry,
  command_approval_requested,
  command_approval_resolved,
  merge_resolution_worktree_ready,
  merge_resolution_worktree_failed,
  manual_merge_resolution_integrated,
  count,  // not an event: how many there are
};

// The name an event is written under ("run.updated", "task_merged").
std::string_view name(BridgeEvent event);
std::string_view name(JournalEvent event);

// Every bridge event's name, in table order (the page's contract test reads them).
std::vector<std::string_view> bridge_event_names();

}  // namespace korvane::records
