/*
 * Checks what a configuration yields for the selected backend: the connection facts for different
 * tokens, the form of the base address, and which section the model functions read and write. Only
 * configuration objects in memory are used, so no server has to run.
 */
#include "core/inference/backend.hpp"

#include <gtest/gtest.h>

#include "core/config/config.hpp"

namespace korvane::inference {
namespace {

// `backend` must be a name parse_backend knows, since its result is dereferenced unchecked.
// Everything else keeps the configuration's defaults, which supply the base addresses expected
// below.
config::Config with_backend(const char* backend) {
  config::Config config;
  config.inference.backend = *config::parse_backend(backend);
  return config;
}

TEST(InferenceConnection, NamesTheServerItsTokenVariableOrThePlaceholder) {
  struct Case {
    const char* backend;
    std::optional<std::string> token;
    const char* display_name;
    const char* openai_base_url;
    std::optional<std::string> variable;
    std::optional<std::string> fallback;
  };
  const std::string placeholder(FALLBACK_API_KEY);
  // The token has three states: unset, empty and set. Ollama goes through all of them: unset gives
  // the placeholder, empty gives neither a variable nor a placeholder, and "t" gives the variable.
  // LM Studio gets no placeholder even when its token is unset.
  for (const Case& c : std::vector<Case>{
           {"lmstudio", std::nullopt, "LM Studio (Korvane)", "http://127.0.0.1:1234/v1", std::nullopt, std::nullopt},
           {"lmstudio", "t", "LM Studio (Korvane)", "http://127.0.0.1:1234/v1", "LM_API_TOKEN", std::nullopt},
           {"ollama", std::nullopt, "Ollama (Korvane)", "http://127.0.0.1:11434/v1", std::nullopt, placeholder},
           {"ollama", "", "Ollama (Korvane)", "http://127.0.0.1:11434/v1", std::nullopt, std::nullopt},
           {"ollama", "t", "Ollama (Korvane)", "http://127.0.0.1:11434/v1", "OLLAMA_API_KEY", std::nullopt},
           {"llamacpp", std::nullopt, "llama.cpp (Korvane)", "http://127.0.0.1:8080/v1", std::nullopt, placeholder},
           {"llamacpp", "t", "llama.cpp (Korvane)", "http://127.0.0.1:8080/v1", "LLAMACPP_API_KEY", std::nullopt},
           {"vllm", std::nullopt, "vLLM (Korvane)", "http://127.0.0.1:8000/v1", std::nullopt, placeholder},
           {"vllm", "t", "vLLM (Korvane)", "http://127.0.0.1:8000/v1", "VLLM_API_KEY", std::nullopt},
       }) {
    config::Config config = with_backend(c.backend);
    // All four sections get the same token, so the differences between rows come from the
    // backend's kind and the token's state.
    config.lmstudio.api_token = config.ollama.api_token = config.llamacpp.api_token = config.vllm.api_token = c.token;
    const BackendConnection connection = inference_connection(config);
    // Names the row in a failure message; an unset token shows as "(none)" and so differs from an
    // empty one.
    SCOPED_TRACE(std::string(c.backend) + " token " + c.token.value_or("(none)"));
    EXPECT_EQ(config::to_string(connection.kind), c.backend);
    EXPECT_EQ(connection.display_name, c.display_name);
    EXPECT_EQ(connection.openai_base_url, c.openai_base_url);
    EXPECT_EQ(connection.api_token, c.token);
    EXPECT_EQ(connection.api_token_environment, c.variable);
    EXPECT_EQ(connection.fallback_api_key, c.fallback);
  }
}

TEST(InferenceConnection, TrailingSlashesDoNotChangeTheRoot) {
  config::Config config = with_backend("vllm");
  // Two slashes, so that removing just one would fail the test.
  config.vllm.base_url = "http://gpu-box:8000//";
  EXPECT_EQ(inference_connection(config).openai_base_url, "http://gpu-box:8000/v1");
}

TEST(ConfiguredModel, ReadsAndWritesTheSelectedSectionOnly) {
  config::Config config = with_backend("ollama");
  // Fills a section that is not selected: the nullopt below shows that an unset model is not taken
  // from another backend.
  config.lmstudio.model = "lm-model";
  EXPECT_EQ(configured_model(config), std::nullopt);
  set_configured_model(config, "coder:7b");
  EXPECT_EQ(config.ollama.model, "coder:7b");
  EXPECT_EQ(config.lmstudio.model, "lm-model");
  EXPECT_EQ(configured_model(config), "coder:7b");
  // Switching the selection brings back the other section's model, which the write to Ollama's
  // section left alone.
  config.inference.backend = config::Backend::lmstudio;
  EXPECT_EQ(configured_model(config), "lm-model");
}

}  // namespace
}  // namespace korvane::inference
