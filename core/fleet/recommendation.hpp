#pragma once
// The fleet recommendation: a strong model, and where memory allows a fast
// one, from what LM Studio and the operating system report, with a verdict
// on every downloaded model. File size only ranks models; whether one fits
// is decided by LM Studio's memory estimate at the requested context length
// against the available memory less the headroom. A missing fact is never
// guessed: it makes the model ineligible.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/fleet/models.hpp"

namespace korvane::fleet {

// Model key to LM Studio's estimated bytes; a key may be absent or null.
using MemoryEstimates = std::map<std::string, std::optional<std::int64_t>, std::less<>>;

// Never fails.
FleetRecommendation recommend_fleet(const std::vector<DownloadedModel>& models,
                                    std::optional<std::int64_t> available_memory_bytes,
                                    const MemoryEstimates& estimated_memory_bytes, int max_loaded_instances,
                                    double memory_headroom_fraction,
                                    std::int64_t requested_context_length = config::AGENT_CONTEXT_LENGTH);

// A whole number with "," between groups of three digits: 34,359,738,368.
std::string grouped_number(std::int64_t value);

}  // namespace korvane::fleet
