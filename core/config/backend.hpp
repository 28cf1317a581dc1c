#pragma once
// The inference servers Korvane can use, parsed once from `[inference]
// backend` and switched on everywhere else, and the one table of what each
// is called and what Korvane can do with it.

#include <array>
#include <optional>
#include <string_view>

namespace korvane::config {

enum class Backend { lmstudio, ollama, llamacpp, vllm };

struct BackendTraits {
  Backend kind;
  std::string_view word;            // korvane.toml's and the protocol's name: "lmstudio", ...
  std::string_view display_name;    // "LM Studio", "Ollama", "llama.cpp", "vLLM"
  std::string_view token_variable;  // the variable that overrides the section's api_token
  bool fleet;        // several models at once, with tiers and roles
  bool load_unload;  // Korvane loads and unloads model instances itself
  bool telemetry;    // live pressure telemetry while a run goes on
  bool calibration;  // capacity and topology calibration
  bool start;        // Korvane can start the server (the others are started by the user)
};

inline constexpr std::array<BackendTraits, 4> BACKENDS = {{
    {Backend::lmstudio, "lmstudio", "LM Studio", "LM_API_TOKEN", true, true, true, true, true},
    {Backend::ollama, "ollama", "Ollama", "OLLAMA_API_KEY", false, false, false, false, true},
    {Backend::llamacpp, "llamacpp", "llama.cpp", "LLAMACPP_API_KEY", false, false, false, false, false},
    {Backend::vllm, "vllm", "vLLM", "VLLM_API_KEY", false, false, false, false, false},
}};

constexpr const BackendTraits& traits(Backend kind) {
  for (const BackendTraits& row : BACKENDS) {
    if (row.kind == kind) return row;
  }
  return BACKENDS[0];
}

constexpr std::string_view to_string(Backend kind) { return traits(kind).word; }

// The backend a word names; nullopt for any other word.
constexpr std::optional<Backend> parse_backend(std::string_view word) {
  for (const BackendTraits& row : BACKENDS) {
    if (row.word == word) return row.kind;
  }
  return std::nullopt;
}

}  // namespace korvane::config
