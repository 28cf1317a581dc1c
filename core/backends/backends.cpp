#include "core/backends/backends.hpp"

#include "core/config/config.hpp"
#include "core/llamacpp/client.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/vllm/client.hpp"

namespace korvane::backends {

std::unique_ptr<inference::InferenceBackend> create_inference_backend(const config::Config& config, double timeout_seconds) {
  switch (config.inference.backend) {
    case config::Backend::lmstudio:
      return std::make_unique<lmstudio::LMStudioClient>(config.lmstudio.base_url, config.lmstudio.api_token,
                                                        timeout_seconds);
    case config::Backend::ollama:
      return std::make_unique<ollama::OllamaClient>(config.ollama.base_url, config.ollama.api_token, timeout_seconds);
    case config::Backend::llamacpp:
      return std::make_unique<llamacpp::LlamaCppClient>(config.llamacpp.base_url, config.llamacpp.api_token,
                                                        timeout_seconds);
    case config::Backend::vllm:
      return std::make_unique<vllm::VLLMClient>(config.vllm.base_url, config.vllm.api_token, timeout_seconds);
  }
  return nullptr;
}

}  // namespace korvane::backends
