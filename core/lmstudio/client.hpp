#pragma once
// The LM Studio adapter of the inference contract, on LM Studio's native
// REST interface; the one adapter that also loads and unloads instances.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inference/backend.hpp"

namespace korvane::inference {
class ServerApi;
}

namespace korvane::lmstudio {

class LMStudioError : public inference::InferenceBackendError {
 public:
  using InferenceBackendError::InferenceBackendError;
};

class LMStudioClient : public inference::InferenceBackend {
 public:
  explicit LMStudioClient(std::string base_url = config::default_base_url(config::Backend::lmstudio),
                          std::optional<std::string> token = std::nullopt, double timeout_seconds = 120.0);
  ~LMStudioClient() override;

  Task<void> close() override;
  // GET /api/v1/models, validated as ModelsResponse.
  Task<std::vector<inference::Model>> models() override;
  Task<Json> openai_models() override;

  // POST /api/v1/models/load with `model`, `echo_load_config` true and then
  // each member of `options` (such as `context_length`) as a key of its own.
  Task<Json> load(std::string model, Json options = Json::object());
  // POST /api/v1/models/unload for one instance.
  Task<Json> unload(std::string instance_id);

 protected:
  // POST /api/v1/chat, validated as ChatResponse.
  Task<inference::ChatResponse> send_chat(ChatRequest request) override;

 private:
  std::unique_ptr<inference::ServerApi> api_;
};

}  // namespace korvane::lmstudio
