#pragma once
// Ollama's own pull, held open while Ollama downloads: closing the request
// (cancelling the caller) is Ollama's signal to abandon the pull. What Ollama
// keeps on disk is its own affair.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/downloads/progress.hpp"
#include "core/support/task.hpp"

namespace korvane::http {
class Client;
}

namespace korvane::downloads {

// Folds the lines of a pull's stream into progress summed over the layers
// (by digest), which Ollama reports one at a time.
class PullProgress {
 public:
  // The progress of one line, or nullopt for a line that is blank, not JSON
  // or not an object. A line with an "error" text throws a DownloadError
  // with that text unchanged.
  std::optional<DownloadProgress> read_line(std::string_view line);

 private:
  struct Layer {
    std::optional<std::int64_t> completed;
    std::optional<std::int64_t> total;
  };
  std::map<std::string, Layer> layers_;
};

// POST /api/pull on `base_url` for `model`, streamed, until the stream ends.
// Fails with Ollama's own error text, or "Could not reach Ollama at
// <base_url>: ..." when the transport fails.
Task<void> pull_ollama_model(std::string model, std::string base_url, ProgressCallback on_progress = {},
                             http::Client* client = nullptr);

}  // namespace korvane::downloads
