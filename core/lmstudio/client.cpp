#include "core/lmstudio/client.hpp"

#include "core/inference/server_api.hpp"
#include "core/support/async.hpp"

namespace korvane::lmstudio {

LMStudioClient::LMStudioClient(std::string base_url, std::optional<std::string> token, double timeout_seconds)
    : api_(std::make_unique<inference::ServerApi>(
          inference::server_settings(config::Backend::lmstudio, std::move(base_url), std::move(token), timeout_seconds),
          inference::make_backend_error<LMStudioError>)) {}

LMStudioClient::~LMStudioClient() = default;

Task<void> LMStudioClient::close() {
  api_->close();
  co_return;
}

Task<std::vector<inference::Model>> LMStudioClient::models() {
  Json reply = co_await api_->get("/api/v1/models");
  co_return inference::ModelsResponse::from_json(reply).models;
}

Task<Json> LMStudioClient::openai_models() { return api_->openai_models(); }

Task<inference::ChatResponse> LMStudioClient::send_chat(ChatRequest request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["input"] = request.prompt;
  body["temperature"] = request.temperature;
  body["max_output_tokens"] = request.max_output_tokens;
  body["store"] = false;
  if (const std::string* system = request.system()) body["system_prompt"] = *system;
  Json reply = co_await api_->post("/api/v1/chat", std::move(body));
  co_return inference::ChatResponse::from_json(reply);
}

Task<Json> LMStudioClient::load(std::string model, Json options) {
  Json body = Json::object();
  body["model"] = model;
  body["echo_load_config"] = true;
  if (options.is_object()) {
    for (auto it = options.begin(); it != options.end(); ++it) body[it.key()] = it.value();
  }
  Json reply = co_await api_->post("/api/v1/models/load", std::move(body));
  if (!reply.is_object()) api_->fail("model load returned a non-object");
  co_return reply;
}

Task<Json> LMStudioClient::unload(std::string instance_id) {
  Json body = Json::object();
  body["instance_id"] = instance_id;
  Json reply = co_await api_->post("/api/v1/models/unload", std::move(body));
  if (!reply.is_object()) api_->fail("model unload returned a non-object");
  co_return reply;
}

}  // namespace korvane::lmstudio
