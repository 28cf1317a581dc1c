#include "core/ollama/client.hpp"

#include <map>

#include "core/inference/gather.hpp"
#include "core/inference/openai_compatible.hpp"
#include "core/inference/server_api.hpp"
#include "core/support/log.hpp"
#include "core/support/text.hpp"

namespace korvane::ollama {
namespace {

using inference::ChatResponse;
using inference::Model;

// A row's name: its "model" when that is text, else its "name".
std::string row_name(const Json& row) {
  if (auto name = json::get_string(row, "model")) return *name;
  return json::get_string(row, "name").value_or("");
}

// The "models" array of a list reply, or nullptr when the reply has none.
const Json* model_rows(const Json& reply) { return json::get_array(reply, "models"); }

std::optional<std::int64_t> largest_context(const Json& show) {
  const Json* info = json::get_object(show, "model_info");
  if (!info) return std::nullopt;
  std::optional<std::int64_t> largest;
  for (auto it = info->begin(); it != info->end(); ++it) {
    if (!text::ends_with(it.key(), ".context_length")) continue;
    auto value = json::get_integer(*info, it.key());
    if (value && *value > 0 && (!largest || *value > *largest)) largest = value;
  }
  return largest;
}

Model model_from(const std::string& name, const Json& tag, const Json* running, const Json& show) {
  static const Json kEmpty = Json::object();
  const Json* details = json::get_object(show, "details");
  if (!details) details = json::get_object(tag, "details");
  if (!details) details = &kEmpty;

  Model model;
  model.type = "llm";
  model.key = name;
  model.display_name = name;
  model.architecture = json::get_string(*details, "family");
  if (auto level = json::get_string(*details, "quantization_level"); level && !level->empty()) {
    model.quantization = Json{{"level", *level}};
  }
  model.max_context_length = largest_context(show);
  model.format = json::get_string(*details, "format");
  if (const Json* listed = json::get_array(show, "capabilities")) {
    Json capabilities = Json::object();
    for (const Json& item : *listed) {
      if (item.is_string()) capabilities[item.get<std::string>()] = true;
    }
    model.capabilities = std::move(capabilities);
  }
  model.inference_ready = true;
  model.size_bytes = json::get_integer(tag, "size");
  if (running) {
    model.size_vram_bytes = json::get_integer(*running, "size_vram");
    model.context_length = json::get_integer(*running, "context_length");
  }
  return model;
}

// POST /api/show; one model's missing details never fail the list, so a
// failure gives an empty object.
Task<Json> show_details(inference::ServerApi& api, std::string model) {
  Json body = Json::object();
  body["model"] = model;
  try {
    Json reply = co_await api.post("/api/show", std::move(body));
    if (reply.is_object()) co_return reply;
  } catch (const inference::InferenceBackendError& error) {
    // The model may well stay loaded; the stop goes on, but the log says why.
    log::warning("Could not unload " + model + " from Ollama: " + error.what());
  }
  co_return Json::object();
}

}  // namespace

OllamaClient::OllamaClient(std::string base_url, std::optional<std::string> token, double timeout_seconds)
    : api_(std::make_unique<inference::ServerApi>(
          inference::server_settings(config::Backend::ollama, std::move(base_url), std::move(token), timeout_seconds),
          inference::make_backend_error<OllamaError>)) {}

OllamaClient::~OllamaClient() = default;

Task<void> OllamaClient::close() {
  api_->close();
  co_return;
}

Task<std::vector<Model>> OllamaClient::models() {
  std::vector<Task<Json>> lists;
  lists.push_back(api_->get("/api/tags"));
  lists.push_back(api_->get("/api/ps"));
  const std::vector<Json> replies = co_await inference::gather(std::move(lists));
  const Json& tags = replies[0];
  const Json& ps = replies[1];
  const Json* tag_rows = model_rows(tags);
  if (!tag_rows) api_->fail("Ollama /api/tags returned an invalid model list");
  const Json* running_rows = model_rows(ps);
  if (!running_rows) api_->fail("Ollama /api/ps returned an invalid model list");

  std::map<std::string, const Json*> running;
  for (const Json& row : *running_rows) {
    if (row.is_object()) running.emplace(row_name(row), &row);
  }

  std::vector<std::pair<std::string, const Json*>> named;
  std::vector<Task<Json>> shows;
  for (const Json& row : *tag_rows) {
    if (!row.is_object()) continue;
    std::string name = row_name(row);
    if (name.empty()) continue;
    named.emplace_back(name, &row);
    shows.push_back(show_details(*api_, name));
  }
  std::vector<Json> details = co_await inference::gather(std::move(shows));

  std::vector<Model> out;
  out.reserve(named.size());
  for (std::size_t i = 0; i < named.size(); ++i) {
    const auto& [name, tag] = named[i];
    auto found = running.find(name);
    out.push_back(model_from(name, *tag, found == running.end() ? nullptr : found->second, details[i]));
  }
  co_return out;
}

Task<Json> OllamaClient::openai_models() { return api_->openai_models(); }

Task<ChatResponse> OllamaClient::send_chat(ChatRequest request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = inference::chat_messages(request.prompt, request.system());
  body["stream"] = false;
  body["options"] = {{"temperature", request.temperature}, {"num_predict", request.max_output_tokens}};
  Json reply = co_await api_->post("/api/chat", std::move(body));
  if (!reply.is_object()) api_->fail("native /api/chat returned a non-object");

  ChatResponse out;
  if (const Json* message = json::get_object(reply, "message")) {
    if (auto content = json::get_string(*message, "content")) {
      out.output.push_back({{"type", "message"}, {"content", *content}});
    }
  }
  const auto eval_count = json::get_integer(reply, "eval_count");
  const auto eval_duration = json::get_integer(reply, "eval_duration");
  out.stats.input_tokens = json::get_integer(reply, "prompt_eval_count");
  out.stats.total_output_tokens = eval_count;
  if (eval_count && eval_duration && *eval_duration > 0) {
    out.stats.tokens_per_second = static_cast<double>(*eval_count) / (static_cast<double>(*eval_duration) / 1e9);
  }
  if (auto load = json::get_integer(reply, "load_duration")) {
    out.stats.model_load_time_seconds = static_cast<double>(*load) / 1e9;
  }
  out.model_instance_id = json::get_string(reply, "model");
  co_return out;
}

Task<Json> OllamaClient::unload(std::string model) {
  try {
    Json body = Json::object();
    body["model"] = model;
    body["keep_alive"] = 0;
    Json reply = co_await api_->post("/api/generate", std::move(body));
    if (reply.is_object()) co_return reply;
  } catch (const inference::InferenceBackendError& error) {
    // The model may well stay loaded; the stop goes on, but the log says why.
    log::warning("Could not unload " + model + " from Ollama: " + error.what());
  }
  co_return Json::object();
}

}  // namespace korvane::ollama
