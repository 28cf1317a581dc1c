#pragma once
// One inference server's HTTP interface as the adapters use it: JSON bodies
// out, JSON replies back, and every failure raised as the adapter's own kind
// of InferenceBackendError reading "<server> <method> <path> failed: <cause>".

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/inference/backend.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::http {
class Client;
}

namespace korvane::inference {

// Makes the adapter's error from a message, the underlying failure and
// whether the server answered at all.
using ErrorFactory = std::exception_ptr (*)(const std::string& message, std::exception_ptr cause, bool answered);

template <class E>
std::exception_ptr make_backend_error(const std::string& message, std::exception_ptr cause, bool answered) {
  return std::make_exception_ptr(E(message, std::move(cause), answered));
}

struct ServerSettings {
  std::string server_name;  // "LM Studio", "Ollama", "llama.cpp", "vLLM"
  std::string base_url;
  std::optional<std::string> token;
  // What an HTTP 401 asks the user to fix, e.g. "[ollama] api_token in
  // korvane.toml or OLLAMA_API_KEY".
  std::string token_setting;
  double timeout_seconds = 120.0;
};

// The settings of `kind`'s adapter, named as the backends' table names it.
ServerSettings server_settings(config::Backend kind, std::string base_url, std::optional<std::string> token,
                               double timeout_seconds);

class ServerApi {
 public:
  ServerApi(ServerSettings settings, ErrorFactory make_error);
  ~ServerApi();
  ServerApi(const ServerApi&) = delete;
  ServerApi& operator=(const ServerApi&) = delete;

  Task<Json> get(std::string path);
  Task<Json> post(std::string path, Json body);
  // The body as text, for the few replies that are not JSON.
  Task<std::string> get_text(std::string path);
  // GET /v1/models; a reply that is not an object fails.
  Task<Json> openai_models();
  // Raises the adapter's error with `message` as it stands (for replies
  // that are JSON but not the shape expected).
  [[noreturn]] void fail(const std::string& message) const;

  const std::string& base_url() const { return base_url_; }
  void close();

 private:
  Task<std::string> request(std::string method, std::string path, std::optional<std::string> body);
  Task<Json> request_json(std::string method, std::string path, std::optional<std::string> body);

  ServerSettings settings_;
  std::string base_url_;
  ErrorFactory make_error_;
  std::unique_ptr<http::Client> client_;
};

// The address with trailing "/" characters removed.
std::string without_trailing_slashes(std::string_view url);

}  // namespace korvane::inference
