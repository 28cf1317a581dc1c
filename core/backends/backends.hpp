#pragma once
// The one place that knows every adapter of the inference contract: it builds
// the one `[inference] backend` selects. It sits above the adapters (which sit
// above the contract), so that no adapter and no consumer of the contract
// needs to know the others.

#include <memory>

#include "core/inference/backend.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::backends {

// A new adapter for the configured backend, built from that backend's
// section (base address and token) with `timeout_seconds` for every request.
// Each use creates its own adapter, uses it and closes it.
std::unique_ptr<inference::InferenceBackend> create_inference_backend(const config::Config& config,
                                                                      double timeout_seconds = 120.0);

}  // namespace korvane::backends
