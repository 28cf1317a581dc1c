#pragma once
// Downloads through the Hugging Face command-line tool (llama.cpp and vLLM):
// checking a model key for the tool, the tool's command, the check of what
// it left in the cache, and the percentage of its lines.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/backend.hpp"

namespace korvane::downloads {

// What a download of a key through the Hugging Face tool fetches.
struct HuggingFaceSpec {
  std::string repository;
  std::optional<std::string> quantization;  // llama.cpp only
};

// llama.cpp: "owner/repo[:quantization]"; vLLM: the whole key is the
// repository. InvalidArgument for anything else.
HuggingFaceSpec huggingface_model_spec(std::string_view value, config::Backend backend);

// The tool's arguments after the program: for llama.cpp only the GGUF files
// of the quantization (default Q4_K_M), for vLLM the whole repository; both
// into `cache`.
std::vector<std::string> huggingface_download_arguments(const HuggingFaceSpec& spec, config::Backend backend,
                                                        const std::filesystem::path& cache);

// After the tool succeeded: the repository's cache folder must exist and,
// for llama.cpp, hold a GGUF file of the quantization below "snapshots".
// DownloadError otherwise.
void verify_huggingface_cache(const HuggingFaceSpec& spec, config::Backend backend,
                              const std::filesystem::path& repository_folder);

// The first percentage in a progress line ("45.5 %" -> 45.5), clamped to
// 0..100; nullopt when there is none.
std::optional<double> download_percent(std::string_view line);

}  // namespace korvane::downloads
