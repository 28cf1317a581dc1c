#pragma once
// The topology profile (<root>/.korvane/fleet.json) as run creation reads
// it: whether it still describes this machine and its loaded instances, and
// the capacity profile a fleet run derives from its recommended topology.

#include <filesystem>

#include "core/fleet/models.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::runtime {

// A capacity profile from fleet.json's recommended topology, setting the
// admission target of the instances it names; an empty object when the file
// is missing, unreadable, stale or without usable rows.
Json fleet_capacity(const std::filesystem::path& root, fleet::FleetInventory& inventory, int parallel);

}  // namespace korvane::runtime
