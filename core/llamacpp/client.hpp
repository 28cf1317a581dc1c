#pragma once
// The llama.cpp adapter of the inference contract: the OpenAI-compatible
// interface of llama-server, which serves one model, plus its /props and
// /slots for the context size and the number of parallel slots.

#include <optional>
#include <string>
#include <vector>

#include "core/inference/openai_compatible.hpp"

namespace korvane::llamacpp {

class LlamaCppError : public inference::InferenceBackendError {
 public:
  using InferenceBackendError::InferenceBackendError;
};

class LlamaCppClient : public inference::OpenAICompatibleClient {
 public:
  explicit LlamaCppClient(std::string base_url = config::default_base_url(config::Backend::llamacpp),
                          std::optional<std::string> token = std::nullopt, double timeout_seconds = 120.0);

  // Reads /props, /v1/models and /slots at once. A request that fails or
  // answers the wrong JSON type counts as an empty answer, and a server that
  // names no model is listed as the one model "default", so that the coding
  // agent always has a name to address. Only a server that answered none of
  // the three at all (refused, unreachable, timed out) fails the list with
  // LlamaCppError: an unreachable server is never reported as serving.
  Task<std::vector<inference::Model>> models() override;
};

}  // namespace korvane::llamacpp
