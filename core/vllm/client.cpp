#include "core/support/async.hpp"
#include "core/vllm/client.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/support/text.hpp"

namespace korvane::vllm {

using inference::Model;

VLLMClient::VLLMClient(std::string base_url, std::optional<std::string> token, double timeout_seconds)
    : OpenAICompatibleClient(
          inference::server_settings(config::Backend::vllm, std::move(base_url), std::move(token), timeout_seconds),
          inference::make_backend_error<VLLMError>,
          /*with_timings=*/false) {}

Task<std::vector<Model>> VLLMClient::models() {
  Json reply = co_await api().openai_models();
  std::vector<Model> out;
  if (const Json* data = json::get_array(reply, "data")) {
    for (const Json& item : *data) {
      auto id = json::get_string(item, "id");
      if (!id) continue;
      Model model = served_model(*id, "vllm");
      model.architecture = json::get_string(item, "root");
      model.max_context_length = json::get_integer(item, "max_model_len");
      model.context_length = model.max_context_length;
      out.push_back(std::move(model));
    }
  }
  if (out.empty()) out.push_back(served_model("default", "vllm"));
  co_return out;
}

Task<std::map<std::string, double>> VLLMClient::metrics() {
  std::string text;
  try {
    text = co_await api().get_text("/metrics");
  } catch (const inference::InferenceBackendError&) {
    co_return std::map<std::string, double>{};
  }
  co_return parse_metrics(text);
}

std::map<std::string, double> parse_metrics(std::string_view text) {
  std::map<std::string, double> out;
  for (const std::string& line : text::split(text, '\n')) {
    const std::string_view trimmed = text::trim_view(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::vector<std::string> words = text::split_whitespace(trimmed);
    if (words.size() < 2) continue;
    const std::string& value = words[1];
    char* end = nullptr;
    errno = 0;
    const double number = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0' || errno == ERANGE) continue;
    out[words[0].substr(0, words[0].find('{'))] = number;
  }
  return out;
}

}  // namespace korvane::vllm
