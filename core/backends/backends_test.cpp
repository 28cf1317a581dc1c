#include "core/backends/backends.hpp"

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/llamacpp/client.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/vllm/client.hpp"

namespace korvane::backends {
namespace {

config::Config with_backend(const char* backend) {
  config::Config config;
  config.inference.backend = *config::parse_backend(backend);
  return config;
}

TEST(CreateInferenceBackend, BuildsTheConfiguredAdapter) {
  EXPECT_NE(dynamic_cast<lmstudio::LMStudioClient*>(create_inference_backend(with_backend("lmstudio")).get()), nullptr);
  EXPECT_NE(dynamic_cast<ollama::OllamaClient*>(create_inference_backend(with_backend("ollama")).get()), nullptr);
  EXPECT_NE(dynamic_cast<llamacpp::LlamaCppClient*>(create_inference_backend(with_backend("llamacpp")).get()), nullptr);
  EXPECT_NE(dynamic_cast<vllm::VLLMClient*>(create_inference_backend(with_backend("vllm")).get()), nullptr);
}

}  // namespace
}  // namespace korvane::backends
