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

TEST(CreateInferenceBackend, BuildsTheConfiguredAdapterWithItsCapabilities) {
  struct Case {
    const char* backend;
    bool lifecycle;
    bool pressure;
    std::int64_t parallel;
  };
  for (const Case& c : std::vector<Case>{
           {"lmstudio", true, true, 4}, {"ollama", false, false, 1}, {"llamacpp", false, true, 4}, {"vllm", false, true, 8}}) {
    const auto backend = create_inference_backend(with_backend(c.backend), 5.0);
    ASSERT_NE(backend, nullptr);
    const inference::BackendCapabilities capabilities = backend->capabilities();
    EXPECT_EQ(capabilities.model_lifecycle, c.lifecycle) << c.backend;
    EXPECT_EQ(capabilities.live_pressure_metrics, c.pressure) << c.backend;
    EXPECT_EQ(capabilities.safe_default_parallel_limit, c.parallel) << c.backend;
  }
  EXPECT_NE(dynamic_cast<lmstudio::LMStudioClient*>(create_inference_backend(with_backend("lmstudio")).get()), nullptr);
  EXPECT_NE(dynamic_cast<ollama::OllamaClient*>(create_inference_backend(with_backend("ollama")).get()), nullptr);
  EXPECT_NE(dynamic_cast<llamacpp::LlamaCppClient*>(create_inference_backend(with_backend("llamacpp")).get()), nullptr);
  EXPECT_NE(dynamic_cast<vllm::VLLMClient*>(create_inference_backend(with_backend("vllm")).get()), nullptr);
}

}  // namespace
}  // namespace korvane::backends
