#pragma once
// Hugging Face repositories fetched straight into LM Studio's models folder,
// <models root>/<owner>/<repository>/<files>, the layout of LM Studio's own
// downloads, so LM Studio lists the model without an import step.
//
// Each file arrives as "<name>.part" beside its final name and takes that
// name only once all its bytes are there and match the listing (size, and
// the SHA-256 the listing gives large files); an interrupted file is resumed
// from its .part with a range request. Nothing is written outside the
// repository's folder, whatever the listing says.
//
// Cancelling the caller closes the connection; once the call has returned,
// nothing more is written. The .part files stay for the next attempt.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/downloads/progress.hpp"
#include "core/downloads/repository.hpp"
#include "core/support/task.hpp"

namespace korvane::http {
class Client;
}

namespace korvane::downloads {

// The hub's base address: KORVANE_HUGGINGFACE_ENDPOINT when set and not
// empty, else the public hub.
std::string huggingface_endpoint();

// Where LM Studio models are downloaded: the download root of LM Studio's
// model folders (lmstudio/model_folders.hpp).
std::filesystem::path lmstudio_models_root();

// Every file of the repository's main revision, from one listing request
// (no credentials sent). Fails with a DownloadError for an unreachable hub,
// an unknown repository, a refused listing or an unreadable one.
Task<std::vector<RepositoryFile>> repository_files(std::string repo_id, http::Client& client,
                                                   std::string endpoint = huggingface_endpoint());

// Lists, selects (see select_files) and fetches the repository into
// <destination_root>/<owner>/<repository>, which it returns. Files already
// at their final name are kept and counted as done. Without a `client` it
// uses one of its own, closed when it returns.
Task<std::filesystem::path> download_repository(std::string repo_id, std::filesystem::path destination_root,
                                                std::optional<std::string> quantization = std::nullopt,
                                                ProgressCallback on_progress = {}, http::Client* client = nullptr,
                                                std::string endpoint = huggingface_endpoint());

}  // namespace korvane::downloads
