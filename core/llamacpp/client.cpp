#include "core/llamacpp/client.hpp"


#include "core/inference/gather.hpp"
#include "core/support/text.hpp"

namespace korvane::llamacpp {
namespace {

using inference::Model;

// One of the three requests: its reply, or how it failed.
struct Probe {
  Json reply;
  std::exception_ptr failure;
  bool answered = true;  // false: no HTTP answer at all
};

Task<Probe> probe(inference::ServerApi& api, std::string path) {
  Probe out;
  try {
    out.reply = co_await api.get(std::move(path));
  } catch (const inference::InferenceBackendError& error) {
    out.failure = std::current_exception();
    out.answered = error.server_answered();
  }
  co_return out;
}

// A value counts as given unless it is missing, null, false, zero or empty.
bool given(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0.0;
  if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
  return true;
}

// The first given value of `keys` in `object`.
const Json* first_given(const Json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json* value = json::member(object, key);
    if (given(value)) return value;
  }
  return nullptr;
}

// The generation settings' "n_ctx" when given, else the top-level one; used
// only when it is an integer.
std::optional<std::int64_t> context_size(const Json& props) {
  const Json* settings = json::get_object(props, "default_generation_settings");
  if (settings && first_given(*settings, {"n_ctx"})) return json::get_integer(*settings, "n_ctx");
  if (first_given(props, {"n_ctx"})) return json::get_integer(props, "n_ctx");
  return std::nullopt;
}

std::vector<std::string> model_keys(const Json& listing, const Json& props) {
  std::vector<std::string> keys;
  if (const Json* data = json::get_array(listing, "data")) {
    for (const Json& item : *data) {
      const Json* id = json::member(item, "id");
      if (!id) continue;
      std::string key;
      if (id->is_string()) {
        key = id->get<std::string>();
      } else if (id->is_number()) {
        key = json::compact(*id);
      }
      if (!key.empty()) keys.push_back(std::move(key));
    }
  }
  if (!keys.empty()) return keys;
  // The file name of the model the server was started with.
  if (const Json* path = first_given(props, {"model_path", "model_alias", "model"}); path && path->is_string()) {
    std::string name = text::trim(path->get<std::string>());
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (const auto backslash = name.rfind('\\'); backslash != std::string::npos) name = name.substr(backslash + 1);
    if (!name.empty()) return {name};
  }
  return {"default"};
}

}  // namespace

LlamaCppClient::LlamaCppClient(std::string base_url, std::optional<std::string> token, double timeout_seconds)
    : OpenAICompatibleClient(
          inference::server_settings(config::Backend::llamacpp, std::move(base_url), std::move(token), timeout_seconds),
          inference::make_backend_error<LlamaCppError>,
          /*with_timings=*/true) {}

Task<std::vector<Model>> LlamaCppClient::models() {
  std::vector<Task<Probe>> probes;
  for (const char* path : {"/props", "/v1/models", "/slots"}) probes.push_back(probe(api(), path));
  const std::vector<Probe> answers = co_await inference::gather(std::move(probes));
  const Probe& props = answers[0];
  const Probe& listing = answers[1];
  const Probe& slots = answers[2];
  if (!props.answered && !listing.answered && !slots.answered) std::rethrow_exception(listing.failure);

  const Json empty_object = Json::object();
  const Json& props_reply = props.failure || !props.reply.is_object() ? empty_object : props.reply;
  const Json& listing_reply = listing.failure || !listing.reply.is_object() ? empty_object : listing.reply;
  std::optional<std::int64_t> slot_count;
  if (!slots.failure && slots.reply.is_array() && !slots.reply.empty()) {
    slot_count = static_cast<std::int64_t>(slots.reply.size());
  }
  const std::optional<std::int64_t> context = context_size(props_reply);

  std::vector<Model> out;
  for (std::string& key : model_keys(listing_reply, props_reply)) {
    Model model = served_model(std::move(key), "gguf");
    model.architecture = "gguf";
    model.max_context_length = context;
    model.context_length = context;
    model.parallel_limit = slot_count;
    out.push_back(std::move(model));
  }
  co_return out;
}

}  // namespace korvane::llamacpp
