// Commands for projects, the machine-wide environment and project
// preferences.
#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/environment/environment.hpp"
#include "core/fleet/combinations.hpp"
#include "core/preferences/preferences.hpp"
#include "core/projects/projects.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::bridge {
namespace {

namespace fs = std::filesystem;

Json recent_list() {
  Json rows = Json::array();
  for (const auto& row : projects::RecentProjects().load()) rows.push_back(row.to_json());
  return rows;
}

Json paths_json(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

}  // namespace

Task<Json> projects_recent(CommandContext&) { co_return recent_list(); }

Task<Json> project_forget(CommandContext& context) {
  const std::string path = payload_string(context.payload, "path");
  const bool removed = projects::RecentProjects().forget(path);
  context.bridge.emit(Event::project_forgotten, Json{{"path", path}});
  co_return Json{{"removed", removed}, {"projects", recent_list()}};
}

Task<Json> project_create(CommandContext& context) {
  const std::string parent = payload_string(context.payload, "parent");
  const std::string name = payload_string(context.payload, "name");
  const projects::ProjectInfo info = co_await projects::create_project(files::expand_user(parent), name);
  projects::RecentProjects().remember(info.path);
  context.bridge.emit(Event::project_changed, Json{{"project", info.to_json()}});
  co_return info.to_json();
}

Task<Json> environment_status(CommandContext&) {
  co_return Json{{"root", environment::environment_root().string()}, {"configured", environment::is_configured()}};
}

// Synchronous throughout: the environment's writers run on the loop.
Json apply_environment(DesktopBridge& bridge, const Json& payload) {
  const fs::path root = payload_root(payload);
  const bool adopted = environment::adopt_from_project(root).has_value();
  std::optional<std::string> combination_id = preferences::load_project_preferences(root).model_combination_id;
  std::optional<config::FleetConfig> fleet;
  std::optional<std::optional<Json>> capacity;
  if (combination_id) {
    try {
      auto inputs = fleet::combination_inputs(environment::environment_root(), *combination_id);
      fleet = std::move(inputs.fleet);
      capacity = std::move(inputs.capacity_profile);
    } catch (const fleet::UnknownCombination&) {
      combination_id.reset();  // a deleted combination: the environment's own selection applies
    }
  }
  const auto written = environment::apply_to_project(root, std::nullopt, std::nullopt, fleet, capacity);
  if (!written.empty()) bridge.emit(Event::environment_applied, Json{{"root", root.string()}});
  return Json{{"root", root.string()},
              {"combination_id", combination_id ? Json(*combination_id) : Json(nullptr)},
              {"adopted", adopted},
              {"written", paths_json(written)}};
}

Task<Json> environment_apply(CommandContext& context) { co_return apply_environment(context.bridge, context.payload); }

Task<Json> project_inspect(CommandContext& context) {
  const projects::ProjectInfo info = co_await projects::inspect_project(context.root);
  projects::RecentProjects().remember(info.path);
  co_return info.to_json();
}

Task<Json> project_preferences_get(CommandContext& context) {
  co_return preferences::load_project_preferences(context.root).to_json();
}

Task<Json> project_combination_set(CommandContext& context) {
  const std::optional<std::string> combination_id = payload_text(context.payload, "combination_id");
  if (combination_id) fleet::combination_inputs(environment::environment_root(), *combination_id);  // must exist
  preferences::ProjectPreferences stored = preferences::load_project_preferences(context.root);
  stored.model_combination_id = combination_id;
  preferences::save_project_preferences(context.root, stored);
  const Json nested = Json{{"root", context.root.string()}};
  const Json applied = co_await context.bridge.dispatch("environment.apply", nested);
  context.bridge.emit(Event::project_combination_changed,
                      Json{{"root", context.root.string()},
                           {"combination_id", combination_id ? Json(*combination_id) : Json(nullptr)}});
  co_return Json{{"combination_id", combination_id ? Json(*combination_id) : Json(nullptr)}, {"applied", applied}};
}

Task<Json> project_preferences_update(CommandContext& context) {
  const Json& payload = context.payload;
  preferences::ProjectPreferences stored = preferences::load_project_preferences(context.root);
  if (!payload.contains("completion_action") && payload.contains("auto_commit_completed_runs")) {
    const auto legacy = json::get_bool(payload, "auto_commit_completed_runs");
    if (!legacy) throw InvalidArgument("auto_commit_completed_runs must be true or false");
    stored.completion_action = *legacy ? "commit" : "none";
  }
  if (payload.contains("completion_action")) {
    const auto action = json::get_string(payload, "completion_action");
    if (!action || (*action != "none" && *action != "commit" && *action != "commit_and_push")) {
      throw InvalidArgument("completion_action must be none, commit, or commit_and_push");
    }
    stored.completion_action = *action;
  }
  if (payload.contains("auto_start_plans")) {
    const auto value = json::get_bool(payload, "auto_start_plans");
    if (!value) throw InvalidArgument("auto_start_plans must be true or false");
    stored.auto_start_plans = *value;
  }
  // The two stop flags are taken for their truth.
  stored.stop_models_on_stop = payload_truth(payload, "stop_models_on_stop", stored.stop_models_on_stop);
  stored.stop_models_on_finish = payload_truth(payload, "stop_models_on_finish", stored.stop_models_on_finish);
  const fs::path path = preferences::save_project_preferences(context.root, stored);
  context.bridge.emit(Event::project_preferences_changed,
                      Json{{"path", path.string()}, {"preferences", stored.to_json()}});
  co_return stored.to_json();
}

Task<Json> project_initialize_git(CommandContext& context) {
  co_await projects::initialize_repository(context.root);
  const projects::ProjectInfo info = co_await projects::inspect_project(context.root);
  projects::RecentProjects().remember(info.path);
  context.bridge.emit(Event::project_changed, Json{{"project", info.to_json()}});
  co_return info.to_json();
}

}  // namespace korvane::bridge
