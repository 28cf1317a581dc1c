#include "core/records/events.hpp"

#include <cstddef>

namespace korvane::records {
namespace {

template <typename Event>
struct EventRow {
  Event event;
  std::string_view name;
};

constexpr EventRow<BridgeEvent> kBridgeEvents[] = {
    {BridgeEvent::bridge_ready, "bridge.ready"},
    {BridgeEvent::inference_configured, "inference.configured"},
    {BridgeEvent::inference_server_changed, "inference.server.changed"},
    {BridgeEvent::environment_applied, "environment.applied"},
    {BridgeEvent::project_forgotten, "project.forgotten"},
    {BridgeEvent::project_changed, "project.changed"},
    {BridgeEvent::project_combination_changed, "project.combination_changed"},
    {BridgeEvent::project_preferences_changed, "project.preferences_changed"},
    {BridgeEvent::doctor_started, "doctor.started"},
    {BridgeEvent::doctor_updated, "doctor.updated"},
    {BridgeEvent::plan_started, "plan.started"},
    {BridgeEvent::plan_progress, "plan.progress"},
    {BridgeEvent::plan_completed, "plan.completed"},
    {BridgeEvent::run_created, "run.created"},
    {BridgeEvent::run_started, "run.started"},
    {BridgeEvent::run_resuming, "run.resuming"},
    {BridgeEvent::run_updated, "run.updated"},
    {BridgeEvent::run_aborted, "run.aborted"},
    {BridgeEvent::run_completed, "run.completed"},
    {BridgeEvent::run_failed, "run.failed"},
    {BridgeEvent::run_auto_committed, "run.auto_committed"},
    {BridgeEvent::run_auto_commit_failed, "run.auto_commit_failed"},
    {BridgeEvent::run_auto_pushed, "run.auto_pushed"},
    {BridgeEvent::run_auto_push_failed, "run.auto_push_failed"},
    {BridgeEvent::task_status_changed, "task.status_changed"},
    {BridgeEvent::task_activity, "task.activity"},
    {BridgeEvent::controller_target_changed, "controller.target_changed"},
    {BridgeEvent::command_approval_requested, "command.approval_requested"},
    {BridgeEvent::command_approval_resolved, "command.approval_resolved"},
    {BridgeEvent::models_stopped, "models.stopped"},
    {BridgeEvent::fleet_configured, "fleet.configured"},
    {BridgeEvent::fleet_changed, "fleet.changed"},
    {BridgeEvent::fleet_combination_saved, "fleet.combination.saved"},
    {BridgeEvent::fleet_combination_deleted, "fleet.combination.deleted"},
    {BridgeEvent::fleet_combination_selected, "fleet.combination.selected"},
    {BridgeEvent::calibration_started, "calibration.started"},
    {BridgeEvent::calibration_sample, "calibration.sample"},
    {BridgeEvent::calibration_completed, "calibration.completed"},
    {BridgeEvent::model_download_started, "model.download.started"},
    {BridgeEvent::model_download_progress, "model.download.progress"},
    {BridgeEvent::model_download_cancelled, "model.download.cancelled"},
    {BridgeEvent::model_download_failed, "model.download.failed"},
    {BridgeEvent::model_download_completed, "model.download.completed"},
    {BridgeEvent::model_deleted, "model.deleted"},
    {BridgeEvent::setup_progress, "setup.progress"},
    {BridgeEvent::setup_completed, "setup.completed"},
    {BridgeEvent::smoke_step, "smoke.step"},
    {BridgeEvent::smoke_progress, "smoke.progress"},
};

// The journal's names are the enumerators' own spelling, kept as text so
// that renaming a value in the code cannot rename what stored runs hold.
constexpr EventRow<JournalEvent> kJournalEvents[] = {
    {JournalEvent::run_started, "run_started"},
    {JournalEvent::run_finished, "run_finished"},
    {JournalEvent::run_abort_requested, "run_abort_requested"},
    {JournalEvent::telemetry_degraded, "telemetry_degraded"},
    {JournalEvent::admission_paused, "admission_paused"},
    {JournalEvent::admission_resumed, "admission_resumed"},
    {JournalEvent::worker_admitted, "worker_admitted"},
    {JournalEvent::worker_aborted, "worker_aborted"},
    {JournalEvent::retry_assignment_preserved, "retry_assignment_preserved"},
    {JournalEvent::worker_command_security_recorded, "worker_command_security_recorded"},
    {JournalEvent::worker_timeout_salvaged, "worker_timeout_salvaged"},
    {JournalEvent::validation_completed, "validation_completed"},
    {JournalEvent::reviewer_routed, "reviewer_routed"},
    {JournalEvent::review_completed, "review_completed"},
    {JournalEvent::task_merged, "task_merged"},
    {JournalEvent::task_failure_classified, "task_failure_classified"},
    {JournalEvent::task_retry, "task_retry"},
    {JournalEvent::command_approval_requested, "command_approval_requested"},
    {JournalEvent::command_approval_resolved, "command_approval_resolved"},
    {JournalEvent::merge_resolution_worktree_ready, "merge_resolution_worktree_ready"},
    {JournalEvent::merge_resolution_worktree_failed, "merge_resolution_worktree_failed"},
    {JournalEvent::manual_merge_resolution_integrated, "manual_merge_resolution_integrated"},
};

// A row for every value, each at its value's place: a name is then found by
// index, and a value added without its row does not build.
template <typename Event, std::size_t N>
constexpr bool rows_follow_values(const EventRow<Event> (&rows)[N]) {
  if (N != static_cast<std::size_t>(Event::count)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].event) != i) return false;
  }
  return true;
}
static_assert(rows_follow_values(kBridgeEvents), "kBridgeEvents must hold one row per BridgeEvent, in its order");
static_assert(rows_follow_values(kJournalEvents), "kJournalEvents must hold one row per JournalEvent, in its order");

}  // namespace

std::string_view name(BridgeEvent event) { return kBridgeEvents[static_cast<std::size_t>(event)].name; }
std::string_view name(JournalEvent event) { return kJournalEvents[static_cast<std::size_t>(event)].name; }

std::vector<std::string_view> bridge_event_names() {
  std::vector<std::string_view> names;
  for (const auto& row : kBridgeEvents) names.push_back(row.name);
  return names;
}

}  // namespace korvane::records
