// The parts of "model.download" for the Hugging Face command-line tool: the
// key checks, the tool's command, the cache check after it, and the
// percentage read from its lines.
#include "core/downloads/huggingface_cli.hpp"

#include <gtest/gtest.h>

#include "core/downloads/progress.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::downloads {
namespace {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

TEST(HuggingFaceSpec, KeysPerBackend) {
  const auto llama = huggingface_model_spec("owner/repo:Q5_K_S", config::Backend::llamacpp);
  EXPECT_EQ(llama.repository, "owner/repo");
  EXPECT_EQ(llama.quantization, "Q5_K_S");
  EXPECT_EQ(huggingface_download_arguments(llama, config::Backend::llamacpp, "/cache"),
            (Arguments{"download", "owner/repo", "--include", "*Q5_K_S*.gguf", "--cache-dir", "/cache"}));
  const auto plain = huggingface_model_spec("owner/repo", config::Backend::llamacpp);
  EXPECT_EQ(huggingface_download_arguments(plain, config::Backend::llamacpp, "/cache"),
            (Arguments{"download", "owner/repo", "--include", "*Q4_K_M*.gguf", "--cache-dir", "/cache"}));
  const auto vllm = huggingface_model_spec("Qwen/Qwen2.5-Coder-14B-Instruct", config::Backend::vllm);
  EXPECT_EQ(huggingface_download_arguments(vllm, config::Backend::vllm, "/cache"),
            (Arguments{"download", "Qwen/Qwen2.5-Coder-14B-Instruct", "--cache-dir", "/cache"}));

  const struct {
    const char* value;
    config::Backend backend;
    const char* message;
  } refused[] = {
      {"owner/repo:Q4", config::Backend::vllm, "Enter a Hugging Face model ID in owner/repository format."},
      {"repo", config::Backend::llamacpp, "Enter a Hugging Face model ID in owner/repository format."},
      {"owner/repo:", config::Backend::llamacpp, "Enter a quantization such as Q4_K_M after the model ID."},
      {"owner/repo:*", config::Backend::llamacpp, "Enter a quantization such as Q4_K_M after the model ID."},
  };
  for (const auto& c : refused) {
    try {
      huggingface_model_spec(c.value, c.backend);
      ADD_FAILURE() << c.value;
    } catch (const InvalidArgument& error) {
      EXPECT_STREQ(error.what(), c.message) << c.value;
    }
  }
}

TEST(HuggingFaceCliCache, WhatTheToolMustLeave) {
  files::TemporaryDirectory cache;
  const fs::path repository = cache.path() / "models--owner--repo";
  const HuggingFaceSpec spec{"owner/repo", "q5_k_s"};
  const auto message_of = [&](config::Backend backend) -> std::string {
    try {
      verify_huggingface_cache(spec, backend, repository);
      return "";
    } catch (const DownloadError& error) {
      return error.what();
    }
  };
  EXPECT_EQ(message_of(config::Backend::vllm), "Hugging Face finished without creating a cache entry for owner/repo.");
  fs::create_directories(repository / "snapshots" / "abc");
  EXPECT_EQ(message_of(config::Backend::vllm), "");
  EXPECT_EQ(message_of(config::Backend::llamacpp),
            "No GGUF files matching q5_k_s were found in owner/repo. Specify another quantization after a colon.");
  files::write_text(repository / "snapshots" / "abc" / "model-Q4_K_M.gguf", "x");
  EXPECT_NE(message_of(config::Backend::llamacpp), "");
  files::write_text(repository / "snapshots" / "abc" / "deep" / "model-Q5_K_S.GGUF", "x");
  EXPECT_EQ(message_of(config::Backend::llamacpp), "") << "any depth, any case";
}

TEST(DownloadPercent, FirstPercentageInALine) {
  const struct {
    const char* line;
    std::optional<double> percent;
  } cases[] = {
      {"model.gguf:  45%|#####     | 2.1G/4.6G", 45.0},
      {"Downloading 12.5 % done", 12.5},
      {"step 3/10 at 7%, then 80%", 7.0},
      {"1234% is not a percentage, 9% is", 9.0},
      {"100%", 100.0},
      {"999%", 100.0},
      {"1.2.3%", 2.3},
      {"no number here %", std::nullopt},
      {"Fetching 4 files", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_percent(c.line), c.percent) << c.line;
}

}  // namespace
}  // namespace korvane::downloads
