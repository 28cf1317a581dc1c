#pragma once
// The vLLM adapter of the inference contract: the OpenAI-compatible
// interface of a vLLM server, which serves the models it was started with.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/inference/openai_compatible.hpp"

namespace korvane::vllm {

class VLLMError : public inference::InferenceBackendError {
 public:
  using InferenceBackendError::InferenceBackendError;
};

class VLLMClient : public inference::OpenAICompatibleClient {
 public:
  explicit VLLMClient(std::string base_url = config::default_base_url(config::Backend::vllm),
                      std::optional<std::string> token = std::nullopt, double timeout_seconds = 120.0);

  // The served models of GET /v1/models (which must answer); a server that
  // names none is listed as the one model "default".
  Task<std::vector<inference::Model>> models() override;
  // The server's Prometheus figures by metric name; empty when the request
  // fails.
  Task<std::map<std::string, double>> metrics();
};

// Reads Prometheus text: for each line that is not empty and does not start
// with "#", the first word up to any "{" names the metric and the second word
// is its value; lines whose value does not parse are skipped, and a later
// line replaces an earlier one of the same name.
std::map<std::string, double> parse_metrics(std::string_view text);

}  // namespace korvane::vllm
