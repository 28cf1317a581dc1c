#pragma once
// The inference servers Korvane can use, parsed once from `[inference]
// backend` and switched on everywhere else, and the one table of what each
// is called, where it answers by default and what Korvane can do with it.
// The page keeps a copy of the names and addresses, which a contract test
// (tests/bridge) holds equal to this table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::config {

enum class Backend { lmstudio, ollama, llamacpp, vllm };

struct BackendTraits {
  Backend kind;
  std::string_view word;            // korvane.toml's and the protocol's name: "lmstudio", ...
  std::string_view display_name;    // "LM Studio", "Ollama", "llama.cpp", "vLLM"
  std::string_view default_base_url;  // the section's base_url when korvane.toml gives none
  std::string_view token_variable;  // the variable that overrides the section's api_token
  std::int64_t default_parallel;    // parallel requests to assume when a model reports no limit
  bool fleet;        // several models at once, with tiers and roles
  bool load_unload;  // Korvane loads and unloads model instances itself
  bool telemetry;    // live pressure telemetry while a run goes on
  bool calibration;  // capacity and topology calibration
  bool start;        // Korvane can start the server (the others are started by the user)
};

inline constexpr std::array<BackendTraits, 4> BACKENDS = {{
    {Backend::lmstudio, "lmstudio", "LM Studio", "http://127.0.0.1:1234", "LM_API_TOKEN", 4, true, true, true, true,
     true},
    {Backend::ollama, "ollama", "Ollama", "http://127.0.0.1:11434", "OLLAMA_API_KEY", 1, false, false, false, false,
     true},
    {Backend::llamacpp, "llamacpp", "llama.cpp", "http://127.0.0.1:8080", "LLAMACPP_API_KEY", 4, false, false, false,
     false, false},
    {Backend::vllm, "vllm", "vLLM", "http://127.0.0.1:8000", "VLLM_API_KEY", 8, false, false, false, false, false},
}};

constexpr const BackendTraits& traits(Backend kind) {
  for (const BackendTraits& row : BACKENDS) {
    if (row.kind == kind) return row;
  }
  return BACKENDS[0];
}

constexpr std::string_view to_string(Backend kind) { return traits(kind).word; }

inline std::string default_base_url(Backend kind) { return std::string(traits(kind).default_base_url); }

// The backend a word names; nullopt for any other word.
constexpr std::optional<Backend> parse_backend(std::string_view word) {
  for (const BackendTraits& row : BACKENDS) {
    if (row.word == word) return row.kind;
  }
  return std::nullopt;
}

}  // namespace korvane::config
