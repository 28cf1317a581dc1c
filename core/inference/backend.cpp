/*
 * Holds the parts of the inference contract that need no server-specific code. chat packs its
 * arguments into one request for the adapter's send_chat, and the free functions read or change
 * the configuration section of the selected backend. They all go through with_section, so the
 * choice of section is made in one place.
 */
#include "core/inference/backend.hpp"

#include "core/config/config.hpp"
#include "core/inference/server_api.hpp"
#include "core/support/async.hpp"

namespace korvane::inference {
namespace {

// Calls `use` with the selected backend's section; every section has
// `base_url`, `api_token` and `model`.
template <class C, class F>
decltype(auto) with_section(C& config, F&& use) {
  // `config` may be const or not, so the same switch serves the readers and set_configured_model.
  // `use` is compiled for all four sections and must return the same type for each.
  switch (config.inference.backend) {
    case config::Backend::ollama:
      return use(config.ollama);
    case config::Backend::llamacpp:
      return use(config.llamacpp);
    case config::Backend::vllm:
      return use(config.vllm);
    case config::Backend::lmstudio:
      // Leaves the switch for the return below it, so every path returns a value.
      break;
  }
  return use(config.lmstudio);
}

}  // namespace

Task<ChatResponse> InferenceBackend::chat(std::string model, std::string prompt, std::int64_t max_output_tokens,
                                          double temperature, std::optional<std::string> system_prompt) {
  return send_chat(ChatRequest{std::move(model), std::move(prompt), max_output_tokens, temperature,
                               std::move(system_prompt)});
}

BackendConnection inference_connection(const config::Config& config) {
  const config::Backend kind = config.inference.backend;
  BackendConnection out;
  out.kind = kind;
  with_section(config, [&](const auto& section) {
    out.openai_base_url = without_trailing_slashes(section.base_url) + "/v1";
    out.api_token = section.api_token;
  });
  const config::BackendTraits& traits = config::traits(kind);
  out.display_name = std::string(traits.display_name) + " (Korvane)";
  // An empty token stays in api_token but names no variable.
  if (out.api_token && !out.api_token->empty()) out.api_token_environment = std::string(traits.token_variable);
  // Only a token that was never set gets the placeholder: an empty one (an
  // empty variable) asks for no key at all.
  if (kind != config::Backend::lmstudio && !out.api_token) out.fallback_api_key = std::string(FALLBACK_API_KEY);
  return out;
}

std::string configured_base_url(const config::Config& config) {
  return with_section(config, [](const auto& section) { return section.base_url; });
}

std::optional<std::string> configured_model(const config::Config& config) {
  return with_section(config, [](const auto& section) { return section.model; });
}

void set_configured_model(config::Config& config, std::optional<std::string> model) {
  // Moving inside the lambda is sound because with_section calls it exactly once.
  with_section(config, [&](auto& section) { section.model = std::move(model); });
}

}  // namespace korvane::inference
