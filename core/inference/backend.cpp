#include "core/inference/backend.hpp"

#include "core/config/config.hpp"
#include "core/inference/server_api.hpp"
#include "core/llamacpp/client.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/vllm/client.hpp"

namespace korvane::inference {
namespace {

// Calls `use` with the selected backend's section; every section has
// `base_url`, `api_token` and `model`.
template <class C, class F>
decltype(auto) with_section(C& config, F&& use) {
  switch (backend_kind(config.inference.backend)) {
    case BackendKind::ollama:
      return use(config.ollama);
    case BackendKind::llamacpp:
      return use(config.llamacpp);
    case BackendKind::vllm:
      return use(config.vllm);
    case BackendKind::lmstudio:
      break;
  }
  return use(config.lmstudio);
}

struct BackendNames {
  BackendKind kind;
  const char* word;
  const char* display_name;
  const char* token_variable;
};

constexpr BackendNames kBackends[] = {
    {BackendKind::lmstudio, "lmstudio", "LM Studio (Korvane)", "LM_API_TOKEN"},
    {BackendKind::ollama, "ollama", "Ollama (Korvane)", "OLLAMA_API_KEY"},
    {BackendKind::llamacpp, "llamacpp", "llama.cpp (Korvane)", "LLAMACPP_API_KEY"},
    {BackendKind::vllm, "vllm", "vLLM (Korvane)", "VLLM_API_KEY"},
};

const BackendNames& names_of(BackendKind kind) {
  for (const BackendNames& names : kBackends) {
    if (names.kind == kind) return names;
  }
  return kBackends[0];
}

}  // namespace

std::string_view to_string(BackendKind kind) { return names_of(kind).word; }

BackendKind backend_kind(std::string_view word) {
  for (const BackendNames& names : kBackends) {
    if (word == names.word) return names.kind;
  }
  throw InvalidArgument("unsupported inference backend: " + std::string(word));
}

std::unique_ptr<InferenceBackend> create_inference_backend(const config::Config& config, double timeout_seconds) {
  switch (backend_kind(config.inference.backend)) {
    case BackendKind::lmstudio:
      return std::make_unique<lmstudio::LMStudioClient>(config.lmstudio.base_url, config.lmstudio.api_token,
                                                        timeout_seconds);
    case BackendKind::ollama:
      return std::make_unique<ollama::OllamaClient>(config.ollama.base_url, config.ollama.api_token, timeout_seconds);
    case BackendKind::llamacpp:
      return std::make_unique<llamacpp::LlamaCppClient>(config.llamacpp.base_url, config.llamacpp.api_token,
                                                        timeout_seconds);
    case BackendKind::vllm:
      return std::make_unique<vllm::VLLMClient>(config.vllm.base_url, config.vllm.api_token, timeout_seconds);
  }
  return nullptr;
}

BackendConnection inference_connection(const config::Config& config) {
  const BackendKind kind = backend_kind(config.inference.backend);
  BackendConnection out;
  out.kind = kind;
  with_section(config, [&](const auto& section) {
    out.openai_base_url = without_trailing_slashes(section.base_url) + "/v1";
    out.api_token = section.api_token;
  });
  const BackendNames& names = names_of(kind);
  out.display_name = names.display_name;
  if (out.api_token && !out.api_token->empty()) out.api_token_environment = names.token_variable;
  // Only a token that was never set gets the placeholder: an empty one (an
  // empty variable) asks for no key at all.
  if (kind != BackendKind::lmstudio && !out.api_token) out.fallback_api_key = std::string(FALLBACK_API_KEY);
  return out;
}

std::string configured_base_url(const config::Config& config) {
  return with_section(config, [](const auto& section) { return section.base_url; });
}

std::optional<std::string> configured_model(const config::Config& config) {
  return with_section(config, [](const auto& section) { return section.model; });
}

void set_configured_model(config::Config& config, std::optional<std::string> model) {
  with_section(config, [&](auto& section) { section.model = std::move(model); });
}

}  // namespace korvane::inference
