#pragma once
// The Ollama adapter of the inference contract: Ollama's model inventory
// (/api/tags, /api/ps, /api/show) turned into normalized models, and its
// native chat. Every model Ollama lists counts as ready; its destination is
// its name, and no parallel limit is reported.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inference/backend.hpp"

namespace korvane::inference {
class ServerApi;
}

namespace korvane::ollama {

class OllamaError : public inference::InferenceBackendError {
 public:
  using InferenceBackendError::InferenceBackendError;
};

class OllamaClient : public inference::InferenceBackend {
 public:
  explicit OllamaClient(std::string base_url = config::default_base_url(config::Backend::ollama),
                        std::optional<std::string> token = std::nullopt, double timeout_seconds = 120.0);
  ~OllamaClient() override;

  Task<void> close() override;
  // /api/tags and /api/ps must both answer a model list; a model whose
  // /api/show fails is listed without its details.
  Task<std::vector<inference::Model>> models() override;
  Task<Json> openai_models() override;
  // Asks Ollama to drop the model from memory. Never fails: a failed request
  // is logged and gives an empty object.
  Task<Json> unload(std::string model);

 protected:
  // POST /api/chat.
  Task<inference::ChatResponse> send_chat(ChatRequest request) override;

 private:
  std::unique_ptr<inference::ServerApi> api_;
};

}  // namespace korvane::ollama
