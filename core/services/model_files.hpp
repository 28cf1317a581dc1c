#pragma once
// The models on disk for the selected backend: downloading one and deleting
// one. The bridge's model commands read their payload, call one of these and
// emit what happened.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/downloads/registry.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::setup {
struct SetupLog;
}

namespace korvane::services {

// What a download reports as it goes: a line for the user, with its
// percentage when one is known. Called on the loop, without waiting.
using DownloadAnnounce = std::function<void(const std::string& detail, std::optional<double> percent)>;

// Downloads `key` with `config`'s backend: Ollama pulls it through its
// server; llama.cpp and vLLM run the Hugging Face tool in a process group of
// its own (attached to `registration`, so that a cancel stops it with
// everything it started) and then check the cache it filled; LM Studio
// fetches the repository into its models folder. Failures of the download
// are DownloadError, a key the backend cannot take InvalidArgument.
Task<void> download_model(const config::Config& config, const std::string& key, const std::filesystem::path& root,
                          const setup::SetupLog& log, downloads::DownloadRegistry::Registration& registration,
                          const DownloadAnnounce& announce);

// Deletes the files of `key`, as `status` (the fleet status) reports them.
// Refused while a configured row, a loaded instance or a saved combination
// names the model. Ollama removes it with `ollama rm`; for the others the
// reported path is proven again, as it is now, and moved to the
// environment's trash.
Task<void> delete_model(const config::Config& config, const std::string& key, const std::filesystem::path& root,
                        const Json& status);

}  // namespace korvane::services
