// Commands on the machine-wide model fleet.
#include <cmath>

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/config/config.hpp"
#include "core/fleet/combinations.hpp"
#include "core/services/services.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"

namespace korvane::bridge {
namespace {

// `context_length` when it is a number, a fraction cut to its whole part;
// anything else means none. A number no whole count of tokens can hold is
// refused rather than converted (which would be undefined).
std::optional<std::int64_t> payload_context_length(const Json& payload) {
  const Json* value = json::member(payload, "context_length");
  if (!value || !value->is_number()) return std::nullopt;
  if (const auto whole = json::get_integer(payload, "context_length")) return whole;
  const double number = std::trunc(value->get<double>());
  constexpr double kLimit = 9.2e18;  // below 2^63, so the conversion is exact and defined
  if (!std::isfinite(number) || number > kLimit || number < -kLimit) {
    throw InvalidArgument("context_length must be a number of tokens.");
  }
  return static_cast<std::int64_t>(number);
}

// Every fleet change answers with the document the window redraws from,
// read after the change and after the event announcing it.
Task<Json> with_status(CommandContext& context, Json answer) {
  answer["status"] = co_await context.bridge.services().fleet_status(context.root);
  co_return answer;
}

namespace fs = std::filesystem;

Json path_or_null(const std::optional<fs::path>& path) { return path ? Json(path->string()) : Json(nullptr); }

// The payload's `fleet` as a checked fleet; content that is not a valid
// fleet is refused by the fleet's own validation.
config::FleetConfig payload_fleet(const Json& payload) {
  const Json* value = json::member(payload, "fleet");
  if (!value || !value->is_object()) throw InvalidArgument("fleet is required.");
  return config::FleetConfig::from_json(*value, "fleet");
}

// The payload's `key` when it is a non-empty text.
std::optional<std::string> optional_text(const Json& payload, const char* key) {
  auto value = json::get_string(payload, key);
  if (value && value->empty()) value.reset();
  return value;
}

// Makes `fleet` the environment's configured fleet: unloads what it drops,
// writes the fleet sections and the planner's model into korvane.toml and
// the fleet's models into the agent's file, then (with `activate`) loads it.
// Combination selection runs it too, without loading.
Task<Json> configure_fleet(CommandContext& context, config::FleetConfig fleet, bool activate) {
  services::ApplicationServices& services = context.bridge.services();
  const std::vector<std::string> unloaded = co_await services.unload_unconfigured_fleet_models(context.root, fleet);

  const config::Config config = services.load_config(context.root);
  const fs::path toml = context.root / "korvane.toml";
  // The answer's backup is the fleet write's: null when the fleet sections
  // were already as given, whatever the model's write kept.
  const Json backup = path_or_null(config_files::merge_fleet_config(toml, fleet));
  if (const auto* planner = fleet.planner()) {
    config_files::merge_inference_model(toml, config::to_string(config.inference.backend), planner->model);
  } else if (fleet.models.empty()) {
    config_files::merge_inference_model(toml, config::to_string(config.inference.backend), std::nullopt);
  }
  Json opencode_path = nullptr;
  Json opencode_backup = nullptr;
  if (!fleet.models.empty()) {
    std::vector<std::string> keys;
    for (const auto& row : fleet.models) keys.push_back(row.model);
    const config_files::AgentFileWrite written = config_files::merge_opencode_models_config(
        context.root, config.worker.executable, keys, config.lmstudio.base_url, config::to_string(config::Backend::lmstudio));
    opencode_path = written.path.string();
    opencode_backup = path_or_null(written.backup);
  }

  services::Activation activation;
  if (activate) activation = co_await services.activate_configured_fleet(context.root);
  const Json load_error = activation.error ? Json(*activation.error) : Json(nullptr);

  Json status = co_await services.fleet_status(context.root);
  context.bridge.emit(
      Event::fleet_configured,
      Json{{"path", toml.string()}, {"backup", backup}, {"loaded", activation.changed}, {"load_error", load_error}});
  const Json unloaded_ids = unloaded;
  co_return Json{{"path", toml.string()},
                 {"backup", backup},
                 {"fleet", fleet.to_json()},
                 {"unloaded", unloaded_ids},
                 {"opencode_path", opencode_path},
                 {"opencode_backup", opencode_backup},
                 {"loaded", activation.changed},
                 {"load_error", load_error},
                 {"status", std::move(status)}};
}

}  // namespace

Task<Json> fleet_status(CommandContext& context) {
  co_return co_await context.bridge.services().fleet_status(context.root);
}

Task<Json> model_load(CommandContext& context) {
  const std::string model = payload_string(context.payload, "model");
  const auto context_length = payload_context_length(context.payload);
  const auto loaded = co_await context.bridge.services().load_model(context.root, model, context_length);
  context.bridge.emit(Event::fleet_changed, Json{{"reason", "model.load"}, {"model", model}});
  Json answer{{"instance_id", loaded.instance_id}, {"model_key", loaded.model_key}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> model_unload(CommandContext& context) {
  const std::string requested = payload_string(context.payload, "instance_id");
  const std::string instance_id = co_await context.bridge.services().unload_model(context.root, requested);
  context.bridge.emit(Event::fleet_changed, Json{{"reason", "model.unload"}, {"instance_id", instance_id}});
  Json answer{{"instance_id", instance_id}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> fleet_combination_unload(CommandContext& context) {
  const std::string combination_id = payload_string(context.payload, "combination_id");
  const std::vector<std::string> ids =
      co_await context.bridge.services().unload_combination_models(context.root, combination_id);
  const Json unloaded = ids;
  context.bridge.emit(Event::fleet_changed, Json{{"reason", "combination.unload"}, {"unloaded", unloaded}});
  Json answer{{"unloaded", unloaded}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> fleet_combination_save(CommandContext& context) {
  const config::FleetConfig fleet = payload_fleet(context.payload);
  // An empty name counts as given, so the registry falls back to the
  // existing or the default name.
  const std::optional<std::string> name = json::get_string(context.payload, "name");
  const std::optional<std::string> combination_id = optional_text(context.payload, "combination_id");
  Json combination = fleet::save_combination(context.root, fleet, name, combination_id);
  context.bridge.emit(Event::fleet_combination_saved, Json{{"combination", combination}});
  Json answer{{"combination", std::move(combination)}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> fleet_combination_delete(CommandContext& context) {
  const std::string combination_id = payload_string(context.payload, "combination_id");
  fleet::delete_combination(context.root, combination_id);
  context.bridge.emit(Event::fleet_combination_deleted, Json{{"combination_id", combination_id}});
  Json answer{{"deleted", combination_id}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> fleet_configure(CommandContext& context) {
  config::FleetConfig fleet = payload_fleet(context.payload);
  const Json* activate = json::member(context.payload, "activate");
  const bool load = !(activate && activate->is_boolean() && !activate->get<bool>());
  co_return co_await configure_fleet(context, std::move(fleet), load);
}

Task<Json> fleet_combination_select(CommandContext& context) {
  const std::string combination_id = payload_string(context.payload, "combination_id");
  // The refusals the nested configure would make, made before the registry
  // and capacity.json change, so neither changes for a fleet that is then
  // not configured.
  services::ApplicationServices& services = context.bridge.services();
  if (services.has_live_runs()) {
    throw CoreError("A run is active. Stop it before removing a loaded model from the fleet.");
  }
  if (!config::traits(services.load_config(context.root).inference.backend).fleet) {
    throw CoreError("Fleet lifecycle is currently supported only by LM Studio.");
  }
  fleet::SelectedCombination selected = fleet::select_combination(context.root, combination_id);
  Json answer = co_await configure_fleet(context, std::move(selected.fleet), false);
  context.bridge.emit(Event::fleet_combination_selected, Json{{"combination", selected.summary}});
  answer["combination"] = std::move(selected.summary);
  co_return answer;
}

Task<Json> fleet_reset(CommandContext& context) {
  services::ApplicationServices& services = context.bridge.services();
  const std::vector<std::string> unloaded = co_await services.unload_selected_models(context.root);
  const config::Config config = services.load_config(context.root);
  const fs::path toml = context.root / "korvane.toml";
  const Json backup = path_or_null(config_files::merge_fleet_config(toml, config::FleetConfig{}));
  config_files::merge_inference_model(toml, config::to_string(config.inference.backend), std::nullopt);
  fleet::clear_active_combination(context.root);
  const Json unloaded_ids = unloaded;
  context.bridge.emit(Event::fleet_configured, Json{{"reason", "reset"}, {"unloaded", unloaded_ids}});
  Json answer{{"path", toml.string()}, {"backup", backup}, {"unloaded", unloaded_ids}};
  co_return co_await with_status(context, std::move(answer));
}

}  // namespace korvane::bridge
