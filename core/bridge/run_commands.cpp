// Commands on the road of a run: planning, creating, starting, resuming,
// watching and stopping runs, answering command approvals, reading a task's
// logs, listing and applying runs, and stopping models — with the run
// epilogue and the translation of a run's callbacks into events.

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/history/history.hpp"
#include "core/layout/layout.hpp"
#include "core/preferences/preferences.hpp"
#include "core/records/ids.hpp"
#include "core/runtime/state.hpp"
#include "core/services/run_epilogue.hpp"
#include "core/services/services.hpp"
#include "core/smoke/smoke.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/log.hpp"
#include "core/support/task_scope.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kTailBytes = 120000;

// The stored state of a run named by the payload; only run ids of their own
// form are accepted, so a payload cannot reach outside .korvane/runs.
records::RunState load_run(const fs::path& root, const std::string& run_id) {
  std::error_code error;
  if (!records::is_run_id(run_id) || !fs::is_regular_file(layout::run_folder(root, run_id) / "state.json", error)) {
    throw InvalidArgument("Run not found: " + run_id);
  }
  return runtime::StateStore(layout::run_folder(root, run_id)).load();
}

// The last JSON object among a file's last 50 lines.
Json latest_jsonl(const fs::path& path) {
  const auto lines = text::split(files::tail_text(path, 1 << 20), '\n');
  std::size_t seen = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && seen < 50; ++it) {
    if (text::is_blank(*it)) continue;
    ++seen;
    if (auto value = json::try_parse(*it); value && value->is_object()) return *value;
  }
  return Json::object();
}

Json list_json(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// The orchestrator's callbacks, turned into events without waiting.
services::RunCallbacks run_callbacks(DesktopBridge& bridge, const std::string& run_id) {
  services::RunCallbacks callbacks;
  callbacks.status = [&bridge](const records::RunState& state, const std::optional<records::TelemetrySample>& sample,
                               int running) {
    auto& memory = bridge.run_events();
    auto& statuses = memory.last_task_status[state.run_id];
    for (const auto& [task_id, task] : state.tasks) {
      const std::string status(records::to_string(task.status));
      auto it = statuses.find(task_id);
      if (it != statuses.end() && it->second != status) {
        bridge.emit_nowait(Event::task_status_changed, Json{{"run_id", state.run_id},
                                                            {"task_id", task_id},
                                                            {"previous", it->second},
                                                            {"status", status},
                                                            {"task", task.to_json()}});
      }
      statuses[task_id] = status;
    }
    auto target = memory.last_target.find(state.run_id);
    if (target != memory.last_target.end() && target->second != state.target_concurrency) {
      const Json decision =
          latest_jsonl(layout::run_folder(state.repository, state.run_id) / "controller-decisions.jsonl");
      bridge.emit_nowait(Event::controller_target_changed,
                         Json{{"run_id", state.run_id},
                              {"previous", target->second},
                              {"target", state.target_concurrency},
                              {"reason", json::get_string(decision, "reason").value_or("Controller target adjusted")},
                              {"decision", decision}});
    }
    memory.last_target[state.run_id] = state.target_concurrency;
    bridge.emit_nowait(Event::run_updated, Json{{"state", state.to_json()},
                                                {"telemetry", sample ? sample->to_json() : Json(nullptr)},
                                                {"running", running}});
  };
  callbacks.activity = [&bridge, run_id](const std::string& task_id, const Json& entry) {
    bridge.emit_nowait(Event::task_activity, Json{{"run_id", run_id},
                                                  {"task_id", task_id},
                                                  {"kind", json::get_string(entry, "kind").value_or("event")},
                                                  {"title", json::get_string(entry, "title").value_or("step")},
                                                  {"detail", json::get_string(entry, "detail").value_or("")}});
  };
  callbacks.approval = [&bridge](const security::ApprovalRequest& request) {
    bridge.emit_nowait(Event::command_approval_requested, request.as_dict());
  };
  // A question that ends with its run goes out as an answer would: the
  // window reads "command.approval_resolved" to close its dialog, and a
  // "deny" says truly that nothing was approved or remembered.
  callbacks.approval_ended = [&bridge](const security::ApprovalOutcome& ended) {
    bridge.emit_nowait(Event::command_approval_resolved, ended.to_json());
  };
  return callbacks;
}

// The epilogue: apply, push, stop models, the final event.
Task<Json> finalize_run(DesktopBridge& bridge, fs::path root, records::RunState state) {
  const bool merged = state.fully_merged();
  const preferences::ProjectPreferences prefs = preferences::load_project_preferences(root);
  if (merged && prefs.completion_action != "none") {
    bool applied = false;
    try {
      if (!state.source_branch) {
        throw InvalidArgument(
            "This run does not record its starting branch. Apply it manually after reviewing the current branch.");
      }
      const Json answer = co_await services::apply_run(root, state, state.source_branch);
      applied = true;
      bridge.emit(Event::run_auto_committed, Json{{"run_id", state.run_id},
                                                  {"applied", answer["applied"]},
                                                  {"branch", answer["branch"]},
                                                  {"commit", answer["commit"]}});
    } catch (const InvalidArgument& refusal) {
      bridge.emit(Event::run_auto_commit_failed, Json{{"run_id", state.run_id},
                                                      {"integration_branch", state.integration_branch},
                                                      {"message", refusal.what()}});
    }
    if (applied && prefs.completion_action == "commit_and_push") {
      try {
        const Json answer = co_await services::push_applied_run(root, state);
        bridge.emit(Event::run_auto_pushed, Json{{"run_id", state.run_id},
                                                 {"remote", answer["remote"]},
                                                 {"branch", answer["branch"]},
                                                 {"commit", answer["commit"]}});
      } catch (const InvalidArgument& refusal) {
        bridge.emit(Event::run_auto_push_failed,
                    Json{{"run_id", state.run_id},
                         {"branch", state.applied_branch ? Json(*state.applied_branch) : Json(nullptr)},
                         {"commit", state.applied_commit ? Json(*state.applied_commit) : Json(nullptr)},
                         {"message", refusal.what()}});
      }
    }
  }
  if (prefs.stop_models_on_finish) {
    const auto unloaded = co_await bridge.services().stop_models(root);
    if (!unloaded.empty()) bridge.emit(Event::models_stopped, Json{{"unloaded", list_json(unloaded)}});
  }
  bridge.emit(merged ? Event::run_completed : Event::run_failed, Json{{"state", state.to_json()}});
  co_return state.to_json();
}

Task<void> run_planning(services::ApplicationServices& services, fs::path root, std::string goal,
                        std::function<void(const agent::Activity&)> on_activity,
                        std::optional<records::Plan> previous, std::optional<records::Plan>* plan) {
  *plan = co_await services.plan(std::move(root), std::move(goal), std::move(on_activity), std::move(previous));
}

}  // namespace

Task<Json> plan_generate(CommandContext& context) {
  DesktopBridge& bridge = context.bridge;
  const std::string goal = payload_string(context.payload, "goal");
  const auto chat = payload_text(context.payload, "chat");
  std::optional<records::Plan> previous;
  if (const Json* value = json::get_object(context.payload, "previous")) previous = records::Plan::from_json(*value);
  const Json chat_json = chat ? Json(*chat) : Json(nullptr);
  const std::string root = context.root.string();
  bridge.emit(Event::plan_started,
              Json{{"root", root}, {"chat", chat_json}, {"goal", goal}, {"revision", previous.has_value()}});
  bridge.emit(Event::plan_progress,
              Json{{"root", root}, {"chat", chat_json}, {"message", "Preparing the selected planner model…"}});

  int activities = 0;
  auto on_activity = [&bridge, &activities, root, chat_json](const agent::Activity& activity) {
    ++activities;
    bridge.emit_nowait(Event::plan_progress,
                       Json{{"root", root},
                            {"chat", chat_json},
                            {"message", activity.text},
                            {"kind", activity.kind},
                            {"tool", activity.tool ? Json(*activity.tool) : Json(nullptr)},
                            {"step", activities},
                            {"total_tokens", activity.total_tokens ? Json(*activity.total_tokens) : Json(nullptr)}});
  };
  // Planning runs as its own task, so that the 8 s ticks can be written
  // while it works. A cancelled command stops the planning and waits for it.
  std::optional<records::Plan> planned;
  async::TaskScope scope(bridge.executor());
  const auto planning =
      scope.spawn(run_planning(bridge.services(), context.root, goal, on_activity, std::move(previous), &planned));
  int elapsed = 0;
  while (!co_await scope.join_until(async::Clock::now() + 8s)) {
    elapsed += 8;
    if (activities == 0) {
      bridge.emit(Event::plan_progress,
                  Json{{"root", root},
                       {"chat", chat_json},
                       {"message", "Planner is still working · " + std::to_string(elapsed) + "s elapsed"}});
    }
  }
  if (planning.error()) std::rethrow_exception(planning.error());
  const Json plan = planned->to_json();
  bridge.emit(Event::plan_completed, Json{{"root", root}, {"chat", chat_json}, {"plan", plan}});
  co_return plan;
}

Task<Json> plan_save(CommandContext& context) {
  const Json* value = json::get_object(context.payload, "plan");
  if (!value) throw InvalidArgument("plan is required.");
  const records::Plan plan = records::Plan::from_json(*value);
  co_return Json{{"path", context.bridge.services().save_plan(context.root, plan).string()}};
}

Task<Json> run_create(CommandContext& context) {
  const Json* value = json::get_object(context.payload, "plan");
  if (!value) throw InvalidArgument("plan is required.");
  records::Plan plan = records::Plan::from_json(*value);
  const std::string mode = payload_mode(context.payload);
  std::optional<int> concurrency;
  if (json::get_string(context.payload, "mode") == "serial") {
    concurrency = 1;
  } else if (auto given = json::get_integer(context.payload, "concurrency")) {
    concurrency = static_cast<int>(*given);
  }
  const auto max_agents = static_cast<int>(payload_integer(context.payload, "max_agents", 1, 8));
  records::RunState state =
      co_await context.bridge.services().create_run(context.root, std::move(plan), mode, max_agents, concurrency);
  context.bridge.emit(Event::run_created, Json{{"state", state.to_json()}});
  co_return state.to_json();
}

Task<Json> run_start(CommandContext& context) {
  records::RunState state = load_run(context.root, payload_run_id(context.payload));
  context.bridge.emit(Event::run_started, Json{{"state", state.to_json()}});
  auto callbacks = run_callbacks(context.bridge, state.run_id);
  records::RunState final_state =
      co_await context.bridge.services().execute_run(context.root, std::move(state), std::move(callbacks));
  co_return co_await finalize_run(context.bridge, context.root, std::move(final_state));
}

Task<Json> run_resume(CommandContext& context) {
  const std::string run_id = payload_run_id(context.payload);
  const bool retry_failed = payload_truth(context.payload, "retry_failed");
  load_run(context.root, run_id);  // "Run not found" before any event
  context.bridge.emit(Event::run_resuming, Json{{"run_id", run_id}, {"retry_failed", retry_failed}});
  auto callbacks = run_callbacks(context.bridge, run_id);
  records::RunState final_state =
      co_await context.bridge.services().resume_run(context.root, run_id, std::move(callbacks), retry_failed);
  co_return co_await finalize_run(context.bridge, context.root, std::move(final_state));
}

Task<Json> run_status(CommandContext& context) {
  const std::string run_id = payload_run_id(context.payload);
  co_return history::as_it_stands(load_run(context.root, run_id), layout::run_folder(context.root, run_id)).to_json();
}

Task<Json> task_artifacts(CommandContext& context) {
  const records::RunState state = load_run(context.root, payload_run_id(context.payload));
  const std::string task_id = payload_string(context.payload, "task_id");
  const records::TaskRuntime* task = state.tasks.find(task_id);
  if (!task || !records::is_plain_id(task_id)) throw InvalidArgument("Task not found: " + task_id);
  if (task->attempts <= 0) co_return Json{{"attempt", 0}, {"output", ""}, {"stderr", ""}, {"validation", ""}};
  const fs::path attempt = layout::run_folder(context.root, state.run_id) / "tasks" / task_id /
                           ("attempt-" + std::to_string(task->attempts));
  co_return Json{{"attempt", task->attempts},
                 {"output", files::tail_text(attempt / "stdout.log", kTailBytes)},
                 {"stderr", files::tail_text(attempt / "stderr.log", kTailBytes)},
                 {"validation", files::tail_text(attempt / "validation.log", kTailBytes)},
                 {"merge_conflict", files::tail_text(attempt / "merge-conflict.log", kTailBytes)},
                 {"failure_decisions", files::tail_text(attempt / "failure-decisions.jsonl", kTailBytes)}};
}

Task<Json> run_pause_admissions(CommandContext& context) {
  co_return Json{{"changed", context.bridge.services().set_admission(payload_run_id(context.payload), false)}};
}

Task<Json> run_resume_admissions(CommandContext& context) {
  co_return Json{{"changed", context.bridge.services().set_admission(payload_run_id(context.payload), true)}};
}

Task<Json> command_approvals_list(CommandContext& context) {
  co_return Json{
      {"approvals", context.bridge.services().pending_command_approvals(payload_text(context.payload, "run_id"))}};
}

Task<Json> command_approval_resolve(CommandContext& context) {
  const std::string request_id = payload_string(context.payload, "request_id");
  const auto decision = security::parse_approval_decision(json::get_string(context.payload, "decision").value_or(""));
  if (!decision) throw InvalidArgument("decision must be one of: once, always, deny");
  const Json answer = context.bridge.services().resolve_command_approval(request_id, *decision,
                                                                         payload_text(context.payload, "run_id"));
  context.bridge.emit(Event::command_approval_resolved, answer);
  co_return answer;
}

Task<Json> models_stop(CommandContext& context) {
  const auto unloaded = co_await context.bridge.services().stop_models(context.root, /*force=*/true);
  context.bridge.emit(Event::models_stopped, Json{{"unloaded", list_json(unloaded)}});
  co_return Json{{"unloaded", list_json(unloaded)}};
}

Task<Json> run_abort(CommandContext& context) {
  const std::string run_id = payload_run_id(context.payload);
  const Json* requested = json::member(context.payload, "stop_models");
  const bool stop = requested && !requested->is_null()
                        ? is_truthy(*requested)
                        : preferences::load_project_preferences(context.root).stop_models_on_stop;
  const bool changed = context.bridge.services().abort_run(run_id);
  std::vector<std::string> unloaded;
  if (stop) {
    unloaded = co_await context.bridge.services().stop_models(context.root, /*force=*/true);
    if (!unloaded.empty()) context.bridge.emit(Event::models_stopped, Json{{"unloaded", list_json(unloaded)}});
  }
  context.bridge.emit(Event::run_aborted,
                      Json{{"run_id", run_id}, {"changed", changed}, {"models_unloaded", list_json(unloaded)}});
  co_return Json{{"changed", changed}, {"unloaded", list_json(unloaded)}, {"models_kept_loaded", !stop}};
}

Task<Json> runs_list(CommandContext& context) {
  std::vector<fs::path> projects;
  if (const Json* listed = json::get_array(context.payload, "projects")) {
    for (const auto& item : *listed) {
      if (item.is_string()) projects.emplace_back(files::expand_user(item.get<std::string>()));
    }
  } else {
    projects.push_back(context.root);
  }
  Json rows = Json::array();
  for (const auto& record : history::list_runs(projects)) rows.push_back(record.to_json());
  co_return rows;
}

Task<Json> run_delete_metadata(CommandContext& context) {
  const std::string run_id = payload_run_id(context.payload);
  for (const auto& record : history::list_runs({context.root})) {
    if (record.run_id != run_id) continue;
    history::delete_run_metadata(record);
    co_return Json{{"deleted", run_id}, {"git_cleanup", false}};
  }
  throw InvalidArgument("Run not found: " + run_id);
}

Task<Json> run_apply(CommandContext& context) {
  records::RunState state = load_run(context.root, payload_run_id(context.payload));
  co_return co_await services::apply_run(context.root, state);
}

// The verification; each step and activity line goes to the window as it
// happens, without waiting.
Task<Json> smoke_start(CommandContext& context) {
  DesktopBridge& bridge = context.bridge;
  smoke::SmokeOptions options;
  options.root = context.root;
  options.config = bridge.services().load_config(context.root);
  options.progress = [&bridge](const smoke::SmokeStep& step) {
    bridge.emit_nowait(Event::smoke_step, Json{{"step", step.to_json()}});
  };
  options.activity = [&bridge](const std::string& message) {
    bridge.emit_nowait(Event::smoke_progress, Json{{"message", message}});
  };
  const smoke::SmokeTestResult result = co_await smoke::run_mvp_smoke_test(std::move(options));
  co_return result.to_json();
}

}  // namespace korvane::bridge
