// Commands on the machine-wide model fleet.
#include <cmath>

#include "core/bridge/commands.hpp"
#include "core/bridge/payload.hpp"
#include "core/bridge/server.hpp"
#include "core/config/config.hpp"
#include "core/fleet/combinations.hpp"
#include "core/services/services.hpp"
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

// A saved or selected fleet: the status read after the change, then
// "fleet.configured", then the answer.
Task<Json> announce_configured(CommandContext& context, services::FleetChange change) {
  Json status = co_await context.bridge.services().fleet_status(context.root);
  const Json backup = path_or_null(change.backup);
  const Json load_error = change.activation.error ? Json(*change.activation.error) : Json(nullptr);
  context.bridge.emit(Event::fleet_configured, Json{{"path", change.path.string()},
                                                    {"backup", backup},
                                                    {"loaded", change.activation.changed},
                                                    {"load_error", load_error}});
  co_return Json{{"path", change.path.string()},
                 {"backup", backup},
                 {"fleet", change.fleet.to_json()},
                 {"unloaded", change.unloaded},
                 {"opencode_path", path_or_null(change.opencode_path)},
                 {"opencode_backup", path_or_null(change.opencode_backup)},
                 {"loaded", change.activation.changed},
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
  services::FleetChange change = co_await context.bridge.services().configure_fleet(context.root, std::move(fleet), load);
  co_return co_await announce_configured(context, std::move(change));
}

Task<Json> fleet_combination_select(CommandContext& context) {
  const std::string combination_id = payload_string(context.payload, "combination_id");
  services::FleetChange change = co_await context.bridge.services().select_combination(context.root, combination_id);
  Json combination = std::move(change.combination);
  Json answer = co_await announce_configured(context, std::move(change));
  context.bridge.emit(Event::fleet_combination_selected, Json{{"combination", combination}});
  answer["combination"] = std::move(combination);
  co_return answer;
}

Task<Json> fleet_reset(CommandContext& context) {
  const services::FleetChange change = co_await context.bridge.services().reset_fleet(context.root);
  const Json unloaded = change.unloaded;
  context.bridge.emit(Event::fleet_configured, Json{{"reason", "reset"}, {"unloaded", unloaded}});
  Json answer{{"path", change.path.string()}, {"backup", path_or_null(change.backup)}, {"unloaded", unloaded}};
  co_return co_await with_status(context, std::move(answer));
}

}  // namespace korvane::bridge
