// Commands on the machine-wide model fleet.
#include <cmath>

#include "core/desktop/commands.hpp"
#include "core/desktop/payload.hpp"
#include "core/desktop/server.hpp"
#include "core/services/services.hpp"
#include "core/support/errors.hpp"

namespace korvane::desktop {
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

}  // namespace

Task<Json> fleet_status(CommandContext& context) {
  co_return co_await context.bridge.services().fleet_status(context.root);
}

Task<Json> model_load(CommandContext& context) {
  const std::string model = payload_string(context.payload, "model");
  const auto context_length = payload_context_length(context.payload);
  const auto loaded = co_await context.bridge.services().load_model(context.root, model, context_length);
  context.bridge.emit("fleet.changed", Json{{"reason", "model.load"}, {"model", model}});
  Json answer{{"instance_id", loaded.instance_id}, {"model_key", loaded.model_key}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> model_unload(CommandContext& context) {
  const std::string requested = payload_string(context.payload, "instance_id");
  const std::string instance_id = co_await context.bridge.services().unload_model(context.root, requested);
  context.bridge.emit("fleet.changed", Json{{"reason", "model.unload"}, {"instance_id", instance_id}});
  Json answer{{"instance_id", instance_id}};
  co_return co_await with_status(context, std::move(answer));
}

Task<Json> fleet_combination_unload(CommandContext& context) {
  const std::string combination_id = payload_string(context.payload, "combination_id");
  const std::vector<std::string> ids =
      co_await context.bridge.services().unload_combination_models(context.root, combination_id);
  const Json unloaded = ids;
  context.bridge.emit("fleet.changed", Json{{"reason", "combination.unload"}, {"unloaded", unloaded}});
  Json answer{{"unloaded", unloaded}};
  co_return co_await with_status(context, std::move(answer));
}

}  // namespace korvane::desktop
