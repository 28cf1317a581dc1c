#pragma once
// The backend-neutral inference contract: what every consumer may rely on
// whichever server `[inference] backend` selects (LM Studio, Ollama,
// llama.cpp, vLLM).
//
// What each backend supports is a row of the backends' table
// (config/backend.hpp), not a property of its adapter.
//
// Each use creates its own adapter with `backends::create_inference_backend`,
// uses it and closes it (destroying it closes it too); adapters are not
// shared between uses. One adapter may carry several requests at once.
//
// Every adapter: removes trailing "/" from its base address; sends
// "Authorization: Bearer <token>" only when the token is not empty; never
// streams, retries or follows redirects; puts every request under its time
// limit; raises every transport failure, status outside 2xx and body that is
// not JSON as its own kind of InferenceBackendError, reading
// "<server> <method> <path> failed: <cause>". Cancelling the caller stops the
// request in flight.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/backend.hpp"
#include "core/inference/models.hpp"
#include "core/support/errors.hpp"
#include "core/support/task.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::inference {

// What the coding agent's provider entry needs to reach the server.
struct BackendConnection {
  config::Backend kind = config::Backend::lmstudio;
  std::string display_name;     // "LM Studio (Korvane)", ...
  std::string openai_base_url;  // the OpenAI-compatible root, ending in "/v1"
  std::optional<std::string> api_token;
  std::optional<std::string> api_token_environment;  // the variable that carries the token
  std::optional<std::string> fallback_api_key;       // a placeholder for servers that want some key
};

// The placeholder key given to a keyless Ollama, llama.cpp or vLLM server;
// the agent's provider entry is written with the same value.
inline constexpr std::string_view FALLBACK_API_KEY = "korvane-local";

// The base of every adapter's error. Callers that probe a server catch it
// and treat the server as unreachable or refusing.
class InferenceBackendError : public CoreError {
 public:
  InferenceBackendError(const std::string& message, std::exception_ptr cause = nullptr, bool server_answered = true)
      : CoreError(message), cause_(std::move(cause)), server_answered_(server_answered) {}
  // The underlying failure (the HTTP client's error), or null.
  const std::exception_ptr& cause() const { return cause_; }
  // False when no HTTP answer came at all: refused, unreachable, timed out.
  bool server_answered() const { return server_answered_; }

 private:
  std::exception_ptr cause_;
  bool server_answered_;
};

class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;

  // Releases the HTTP connections; the adapter is not used afterwards.
  virtual Task<void> close() = 0;
  // One model per model the server reports, in the server's order.
  virtual Task<std::vector<Model>> models() = 0;
  // The OpenAI-compatible model list (GET /v1/models) as answered; fails
  // with "OpenAI-compatible /v1/models returned a non-object" for anything
  // but a JSON object.
  virtual Task<Json> openai_models() = 0;

  // One non-streamed completion. `model` is a destination (an instance id or
  // a model key); `system_prompt` is sent only when not empty.
  Task<ChatResponse> chat(std::string model, std::string prompt, std::int64_t max_output_tokens,
                               double temperature = 0.0, std::optional<std::string> system_prompt = std::nullopt);

 protected:
  struct ChatRequest {
    std::string model;
    std::string prompt;
    std::int64_t max_output_tokens = 0;
    double temperature = 0.0;
    std::optional<std::string> system_prompt;

    // The system prompt when there is one to send.
    const std::string* system() const { return system_prompt && !system_prompt->empty() ? &*system_prompt : nullptr; }
  };
  virtual Task<ChatResponse> send_chat(ChatRequest request) = 0;
};

// The connection facts of the selected backend.
BackendConnection inference_connection(const config::Config& config);

// The `base_url` of the selected backend's section, as configured.
std::string configured_base_url(const config::Config& config);
// The `model` of the selected backend's section.
std::optional<std::string> configured_model(const config::Config& config);
// Stores `model` in the selected backend's section (in memory only).
void set_configured_model(config::Config& config, std::optional<std::string> model);

}  // namespace korvane::inference
