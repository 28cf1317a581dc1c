#pragma once
// Temporary: the configuration sections the inference code reads, named as
// the configuration model names them, until that model is in the tree.

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::config {

struct InferenceConfig {
  std::string backend = "lmstudio";
};

struct LMStudioConfig {
  std::string base_url = "http://127.0.0.1:1234";
  std::optional<std::string> model;
  std::optional<std::string> api_token;
  std::string lms_executable = "lms";
  double telemetry_poll_seconds = 1.5;
};

struct OllamaConfig {
  std::string base_url = "http://127.0.0.1:11434";
  std::optional<std::string> model;
  std::optional<std::string> api_token;
  std::string executable = "ollama";
};

struct LlamaCppConfig {
  std::string base_url = "http://127.0.0.1:8080";
  std::optional<std::string> model;
  std::optional<std::string> api_token;
  std::string executable = "llama-server";
  std::optional<std::int64_t> context_length;
};

struct VLLMConfig {
  std::string base_url = "http://127.0.0.1:8000";
  std::optional<std::string> model;
  std::optional<std::string> api_token;
  std::string executable = "vllm";
};

struct Config {
  InferenceConfig inference;
  LMStudioConfig lmstudio;
  OllamaConfig ollama;
  LlamaCppConfig llamacpp;
  VLLMConfig vllm;
};

}  // namespace korvane::config
