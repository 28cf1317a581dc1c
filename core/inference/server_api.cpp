#include "core/inference/server_api.hpp"

#include <chrono>

#include "core/support/async.hpp"
#include "core/support/http.hpp"

namespace korvane::inference {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

ServerSettings server_settings(config::Backend kind, std::string base_url, std::optional<std::string> token,
                               double timeout_seconds) {
  const config::BackendTraits& row = config::traits(kind);
  return ServerSettings{.server_name = std::string(row.display_name),
                        .base_url = std::move(base_url),
                        .token = std::move(token),
                        .token_setting = "[" + std::string(row.word) + "] api_token in korvane.toml or " +
                                         std::string(row.token_variable),
                        .timeout_seconds = timeout_seconds};
}

ServerApi::ServerApi(ServerSettings settings, ErrorFactory make_error)
    : settings_(std::move(settings)),
      base_url_(without_trailing_slashes(settings_.base_url)),
      make_error_(make_error) {
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(settings_.timeout_seconds * 1000.0));
  http::ClientOptions options;
  options.bearer_token = settings_.token.value_or("");
  options.limits = http::Limits{.connect = limit, .total = limit};
  client_ = std::make_unique<http::Client>(std::move(options));
}

ServerApi::~ServerApi() = default;

void ServerApi::close() { client_->close(); }

void ServerApi::fail(const std::string& message) const { std::rethrow_exception(make_error_(message, nullptr, true)); }

Task<Json> ServerApi::get(std::string path) { return request_json("GET", std::move(path), std::nullopt); }

Task<Json> ServerApi::post(std::string path, Json body) {
  return request_json("POST", std::move(path), json::compact(body));
}

Task<std::string> ServerApi::get_text(std::string path) { return request("GET", std::move(path), std::nullopt); }

Task<Json> ServerApi::openai_models() {
  Json reply = co_await get("/v1/models");
  if (!reply.is_object()) fail("OpenAI-compatible /v1/models returned a non-object");
  co_return reply;
}

Task<Json> ServerApi::request_json(std::string method, std::string path, std::optional<std::string> body) {
  const std::string failed = settings_.server_name + " " + method + " " + path + " failed: ";
  std::string text = co_await request(std::move(method), std::move(path), std::move(body));
  auto parsed = json::try_parse(text);
  if (!parsed) std::rethrow_exception(make_error_(failed + "the reply is not JSON.", nullptr, true));
  co_return std::move(*parsed);
}

Task<std::string> ServerApi::request(std::string method, std::string path, std::optional<std::string> body) {
  const std::string failed = settings_.server_name + " " + method + " " + path + " failed: ";
  http::Request request;
  request.method = method;
  request.url = base_url_ + path;
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);

  http::Response response;
  try {
    response = co_await client_->send(std::move(request));
  } catch (const std::exception& error) {
    rethrow_cancellation();
    std::rethrow_exception(make_error_(failed + error.what(), std::current_exception(), false));
  }
  if (!response.ok()) {
    std::string cause = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) cause += " " + response.reason;
    if (response.status == 401) {
      cause += ": the server refused the request without a valid API token; set " + settings_.token_setting;
    }
    std::rethrow_exception(make_error_(failed + cause + ".", nullptr, true));
  }
  co_return std::move(response.body);
}

}  // namespace korvane::inference
