/*
 * Turns the callbacks of a live run into the events a page reads, and decides which changes
 * deserve one. A status report is compared with what was remembered under the same run id, the
 * differences are emitted, the new values replace the old, and the whole state follows. The
 * activity and approval callbacks remember nothing and pass on what they receive. The memory is
 * plain maps without a lock, so status reports must not arrive from several threads at once.
 */
#include "core/services/run_events.hpp"

#include "core/layout/layout.hpp"
#include "core/records/run_state.hpp"
#include "core/security/approvals.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::services {
namespace {

using records::BridgeEvent;

// The last JSON object among a file's last 50 lines; an empty object when
// there is none.
Json latest_jsonl(const std::filesystem::path& path) {
  // Only the tail is read, so the cost stays bounded however long the log grows. A line that is
  // not a whole JSON object, such as one half written, is passed over for the one before it.
  const auto lines = text::split(files::tail_text(path, 1 << 20), '\n');
  std::size_t seen = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && seen < 50; ++it) {
    if (text::is_blank(*it)) continue;
    ++seen;
    if (auto value = json::try_parse(*it); value && value->is_object()) return *value;
  }
  return Json::object();
}

}  // namespace

void RunReports::report_status(const Emit& emit, const records::RunState& state,
                               const std::optional<records::TelemetrySample>& sample, int running) {
  auto& statuses = last_task_status_[state.run_id];
  for (const auto& [task_id, task] : state.tasks) {
    const std::string status(records::to_string(task.status));
    auto it = statuses.find(task_id);
    if (it != statuses.end() && it->second != status) {
      emit(BridgeEvent::task_status_changed, Json{{"run_id", state.run_id},
                                                  {"task_id", task_id},
                                                  {"previous", it->second},
                                                  {"status", status},
                                                  {"task", task.to_json()}});
    }
    statuses[task_id] = status;
  }
  // A lookup by find, since a subscript would insert 0 for a new run and its first target, say 4,
  // would go out as a change from 0.
  auto target = last_target_.find(state.run_id);
  if (target != last_target_.end() && target->second != state.target_concurrency) {
    const Json decision =
        latest_jsonl(layout::run_folder(state.repository, state.run_id) / "controller-decisions.jsonl");
    emit(BridgeEvent::controller_target_changed,
         Json{{"run_id", state.run_id},
              {"previous", target->second},
              {"target", state.target_concurrency},
              {"reason", json::get_string(decision, "reason").value_or("Controller target adjusted")},
              {"decision", decision}});
  }
  last_target_[state.run_id] = state.target_concurrency;
  emit(BridgeEvent::run_updated, Json{{"state", state.to_json()},
                                      {"telemetry", sample ? sample->to_json() : Json(nullptr)},
                                      {"running", running}});
}

RunCallbacks RunReports::callbacks(std::string run_id, Emit emit) {
  RunCallbacks callbacks;
  // Each callback keeps its own copy of the emitter. This one alone also captures the object,
  // because it alone needs the remembered values.
  callbacks.status = [this, emit](const records::RunState& state,
                                  const std::optional<records::TelemetrySample>& sample,
                                  int running) { report_status(emit, state, sample, running); };
  // The defaults keep all three text fields present when the entry lacks them: an entry without a
  // kind goes out as "event".
  callbacks.activity = [emit, run_id](const std::string& task_id, const Json& entry) {
    emit(BridgeEvent::task_activity, Json{{"run_id", run_id},
                                          {"task_id", task_id},
                                          {"kind", json::get_string(entry, "kind").value_or("event")},
                                          {"title", json::get_string(entry, "title").value_or("step")},
                                          {"detail", json::get_string(entry, "detail").value_or("")}});
  };
  callbacks.approval = [emit](const security::ApprovalRequest& request) {
    emit(BridgeEvent::command_approval_requested, request.as_dict());
  };
  // A question that ends with its run goes out as an answer would: the
  // window reads "command.approval_resolved" to close its dialog, and a
  // "deny" says truly that nothing was approved or remembered.
  callbacks.approval_ended = [emit](const security::ApprovalOutcome& ended) {
    emit(BridgeEvent::command_approval_resolved, ended.to_json());
  };
  return callbacks;
}

}  // namespace korvane::services
