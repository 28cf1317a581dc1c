#include "core/downloads/ollama_pull.hpp"

#include "core/downloads/client.hpp"
#include "core/support/http.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::downloads {
namespace {

// What a refused pull says: the "error" text of a JSON object, else the
// body's own text, else a sentence of ours.
std::string refusal_text(const std::string& body, const std::string& model) {
  if (const auto document = json::try_parse(body)) {
    if (document->is_object()) {
      if (auto error = json::get_string(*document, "error"); error && !error->empty()) return *error;
    }
  } else if (const std::string text = text::trim(body); !text.empty()) {
    return text;
  }
  return "Ollama refused to pull " + model + ".";
}

}  // namespace

std::optional<DownloadProgress> PullProgress::read_line(std::string_view line) {
  if (text::is_blank(line)) return std::nullopt;
  const auto value = json::try_parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  if (auto error = json::get_string(*value, "error"); error && !error->empty()) throw DownloadError(*error);
  if (auto digest = json::get_string(*value, "digest"); digest && !digest->empty()) {
    Layer& layer = layers_[*digest];
    if (auto total = json::get_integer(*value, "total")) layer.total = total;
    if (auto completed = json::get_integer(*value, "completed")) layer.completed = completed;
  }
  DownloadProgress progress;
  progress.detail = json::get_string(*value, "status").value_or("");
  if (progress.detail.empty()) progress.detail = "Downloading";
  std::int64_t total = 0;
  for (const auto& [digest, layer] : layers_) {
    progress.completed += layer.completed.value_or(0);
    total += layer.total.value_or(0);
  }
  if (total != 0) progress.total = total;
  return progress;
}

Task<void> pull_ollama_model(std::string model, std::string base_url, ProgressCallback on_progress,
                             http::Client* client) {
  std::string address = base_url;
  while (!address.empty() && address.back() == '/') address.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = address + "/api/pull";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::compact(Json{{"model", model}, {"name", model}, {"stream", true}});

  // Ollama sends nothing while it checks the digests of what it pulled,
  // which takes minutes for a large model: a stall limit would end such
  // pulls just before they succeed.
  http::Limits limits = download_limits();
  limits.stall = std::chrono::milliseconds(0);
  ClientLease lease(client, limits);
  PullProgress progress;
  int status = 0;
  std::string refusal;
  const auto on_head = [&](const http::Response& head) { status = head.status; };
  const auto on_line = [&](std::string_view line) {
    if (status >= 400) {
      refusal.append(line).push_back('\n');
      return;
    }
    if (auto step = progress.read_line(line); step && on_progress) on_progress(*step);
  };
  const std::string failure = "Could not reach Ollama at " + base_url + ": ";
  co_await transport_failures_as(failure, lease.get().stream_lines(request, on_head, on_line));
  if (status >= 400) throw DownloadError(refusal_text(refusal, model));
}

}  // namespace korvane::downloads
