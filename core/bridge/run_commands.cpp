// Commands on the road of a run: planning, creating, starting, resuming,
// watching and stopping runs, answering command approvals, reading a task's
// logs, listing and applying runs, and stopping models. A run's events and
// its epilogue are the services' (run_events.hpp, run_epilogue.hpp).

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
#include "core/support/task_scope.hpp"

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

Json list_json(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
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
  const records::RunState final_state =
      co_await context.bridge.services().start_run(context.root, std::move(state), context.bridge.emitter());
  co_return final_state.to_json();
}

Task<Json> run_resume(CommandContext& context) {
  const std::string run_id = payload_run_id(context.payload);
  const bool retry_failed = payload_truth(context.payload, "retry_failed");
  load_run(context.root, run_id);  // "Run not found" before any event
  context.bridge.emit(Event::run_resuming, Json{{"run_id", run_id}, {"retry_failed", retry_failed}});
  const records::RunState final_state =
      co_await context.bridge.services().resume_run(context.root, run_id, context.bridge.emitter(), retry_failed);
  co_return final_state.to_json();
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
