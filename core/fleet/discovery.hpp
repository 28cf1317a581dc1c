#pragma once
// Fleet discovery: which models are on disk and which instances are loaded
// with which tier and roles. It combines the inference server's model list
// with LM Studio's `lms` tool or, for llama.cpp and vLLM, the Hugging Face
// hub cache on disk.
//
// It also proves local model paths before anything deletes files: a
// reported path is accepted only when, with every link and ".." resolved, it
// lies strictly inside one of LM Studio's download folders (never the folder
// itself), or is a repository folder directly inside the Hugging Face cache.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"
#include "core/support/task.hpp"

namespace korvane::inference {
struct Model;
}

namespace korvane::fleet {

// Time limits of the `lms` calls (seconds).
struct DiscoveryLimits {
  double backend = 10.0;  // the server's model list
  double list = 30.0;     // lms ls --json
  double version = 10.0;  // lms --version
};

// The inventory for the configured backend; `root` is not used, and the
// arguments must outlive the task. Fails with the adapter's error when the
// LM Studio or Ollama server cannot be asked; a llama.cpp or vLLM server
// that does not answer still leaves the cache's models. A failing, hanging
// or garbled `lms` only leaves its note out.
Task<FleetInventory> discover_fleet(const std::filesystem::path& root, const config::Config& config,
                                    DiscoveryLimits limits = {});

// An inventory from a server's model list and the `[[fleet.models]]`
// entries: language models only, instances with the tier and roles of the
// entry naming their model (by key or instance id). Without any configured
// entry the first instance plans, works and reviews and later ones work and
// review, all "strong".
FleetInventory inventory_from_models(const std::vector<inference::Model>& models,
                                     const std::vector<config::FleetModelConfig>& configured);

// Rows of `lms ls --json` output; never fails (text that is not JSON gives
// no rows).
std::vector<DownloadedModel> parse_downloaded_models(std::string_view text);

// Variables by name; an empty map stands for the process environment.
using Environment = std::map<std::string, std::string, std::less<>>;

// The Hugging Face cache root for "llamacpp" or "vllm": LLAMA_CACHE
// (llama.cpp only), HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, HF_HOME/hub,
// XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path huggingface_cache_root(config::Backend backend, const Environment& environment = {},
                                             const std::optional<std::filesystem::path>& home = std::nullopt);
// The cache folder of a repository id: "models--" and the id with "/" as
// "--".
std::filesystem::path huggingface_repo_path(std::string_view repo_id, config::Backend backend,
                                            const std::optional<std::filesystem::path>& cache_root = std::nullopt);
// The cached repositories, in name order; for llama.cpp only those with a
// ".gguf" file in their snapshots.
std::vector<DownloadedModel> discover_huggingface_models(
    config::Backend backend, const std::optional<std::filesystem::path>& cache_root = std::nullopt);

// The resolved path when it is a "models--" folder directly inside the
// resolved cache root, else nullopt.
std::optional<std::string> resolve_huggingface_model_path(
    std::string_view reported, config::Backend backend,
    const std::optional<std::filesystem::path>& cache_root = std::nullopt);
// The resolved path when it lies strictly inside one of LM Studio's model
// folders (lmstudio/model_folders.hpp, the folders downloads go into among
// them); a relative report is tried under each folder. `home` defaults to
// the user's home folder.
std::optional<std::string> resolve_lmstudio_model_path(std::string_view reported,
                                                       const std::optional<std::filesystem::path>& home = std::nullopt);

// True when `path` has every component of `root` and at least one more;
// both must already be resolved.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace korvane::fleet
