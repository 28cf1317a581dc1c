#pragma once
// What the vLLM and llama.cpp adapters share: both speak the
// OpenAI-compatible chat interface and differ only in how they learn the
// served models.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/inference/backend.hpp"
#include "core/inference/server_api.hpp"

namespace korvane::inference {

// The chat messages: a system message when there is a system prompt, then
// the user's.
Json chat_messages(const std::string& prompt, const std::string* system_prompt);

class OpenAICompatibleClient : public InferenceBackend {
 public:
  ~OpenAICompatibleClient() override;

  Task<void> close() override;
  Task<Json> openai_models() override;

 protected:
  // `with_timings`: read llama.cpp's "timings" for speed and time to first
  // token.
  OpenAICompatibleClient(ServerSettings settings, ErrorFactory make_error, bool with_timings);

  // POST /v1/chat/completions.
  Task<ChatResponse> send_chat(ChatRequest request) override;
  // A served model as both adapters report it: ready, addressed by its key.
  static Model served_model(std::string key, std::string format);

  ServerApi& api() { return *api_; }

 private:
  std::unique_ptr<ServerApi> api_;
  bool with_timings_;
};

}  // namespace korvane::inference
