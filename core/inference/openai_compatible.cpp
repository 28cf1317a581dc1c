#include "core/inference/openai_compatible.hpp"

#include "core/inference/server_api.hpp"
#include "core/support/async.hpp"

namespace korvane::inference {

Json chat_messages(const std::string& prompt, const std::string* system_prompt) {
  Json messages = Json::array();
  if (system_prompt) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
  messages.push_back({{"role", "user"}, {"content", prompt}});
  return messages;
}

OpenAICompatibleClient::OpenAICompatibleClient(ServerSettings settings, ErrorFactory make_error, bool with_timings)
    : api_(std::make_unique<ServerApi>(std::move(settings), make_error)), with_timings_(with_timings) {}

OpenAICompatibleClient::~OpenAICompatibleClient() = default;

Task<void> OpenAICompatibleClient::close() {
  api_->close();
  co_return;
}

Task<Json> OpenAICompatibleClient::openai_models() { return api_->openai_models(); }

Model OpenAICompatibleClient::served_model(std::string key, std::string format) {
  Model model;
  model.type = "llm";
  model.display_name = key;
  model.key = std::move(key);
  model.format = std::move(format);
  model.capabilities = Json{{"completion", true}, {"tools", true}};
  model.inference_ready = true;
  return model;
}

Task<ChatResponse> OpenAICompatibleClient::send_chat(ChatRequest request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["messages"] = chat_messages(request.prompt, request.system());
  body["max_tokens"] = request.max_output_tokens;
  body["temperature"] = request.temperature;
  body["stream"] = false;
  Json reply = co_await api_->post("/v1/chat/completions", std::move(body));
  if (!reply.is_object()) api_->fail("OpenAI-compatible /v1/chat/completions returned a non-object");

  ChatResponse out;
  const Json* choices = json::get_array(reply, "choices");
  if (choices && !choices->empty()) {
    if (const Json* message = json::get_object(choices->front(), "message")) {
      if (auto content = json::get_string(*message, "content")) {
        out.output.push_back({{"type", "message"}, {"content", *content}});
      }
    }
  }
  if (const Json* usage = json::get_object(reply, "usage")) {
    out.stats.input_tokens = json::get_integer(*usage, "prompt_tokens");
    out.stats.total_output_tokens = json::get_integer(*usage, "completion_tokens");
  }
  if (with_timings_) {
    if (const Json* timings = json::get_object(reply, "timings")) {
      out.stats.tokens_per_second = json::get_number(*timings, "predicted_per_second");
      if (auto prompt_ms = json::get_number(*timings, "prompt_ms"); prompt_ms && *prompt_ms > 0) {
        out.stats.time_to_first_token_seconds = *prompt_ms / 1000.0;
      }
    }
  }
  auto served_by = json::get_string(reply, "model");
  out.model_instance_id = served_by && !served_by->empty() ? *served_by : request.model;
  co_return out;
}

}  // namespace korvane::inference
