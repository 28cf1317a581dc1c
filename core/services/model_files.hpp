#pragma once
// The models on disk for the selected backend: downloading one and deleting
// one. The bridge's model commands read their payload, call one of these and
// emit what is left to say.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/downloads/registry.hpp"
#include "core/services/emit.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::services {

// Downloads `key` with `config`'s backend ("model.download"): Ollama pulls it
// through its server; llama.cpp and vLLM run the Hugging Face tool in a
// process group of its own, which a cancel stops with everything it
// started, and then check the cache it filled; LM Studio fetches the
// repository into its models folder. The download is registered in
// `registry` under `request_id` while it runs (`cancel_request` ends that
// request for a cancel) and logged to a new setup log of `root`, whose path
// it answers. A key already downloading is refused. Reports
// "model.download.started", then each progress line as "setup.progress" and
// "model.download.progress", then "model.download.cancelled" for a cancel,
// which passes on as a cancellation, or "model.download.failed" for a
// failure of the download or a key the backend cannot take, which fails as
// "Could not download <key>: <why>" (CoreError). Other errors pass with
// their own text and no event.
Task<std::filesystem::path> download_model(const config::Config& config, const std::string& key,
                                           const std::filesystem::path& root, downloads::DownloadRegistry& registry,
                                           const std::string& request_id, std::function<void()> cancel_request,
                                           Emit emit);

// Deletes the files of `key`, as `status` (the fleet status) reports them.
// Refused while a configured row, a loaded instance or a saved combination
// names the model. Ollama removes it with `ollama rm`; for the others the
// reported path is proven again, as it is now, and moved to the
// environment's trash.
Task<void> delete_model(const config::Config& config, const std::string& key, const std::filesystem::path& root,
                        const Json& status);

}  // namespace korvane::services
