#pragma once
// The topology profile (<root>/.korvane/fleet.json) as run creation reads
// it: whether it still describes this machine and its loaded instances, and
// the capacity profile a fleet run derives from its recommended topology.

#include <filesystem>

#include "core/fleet/models.hpp"
#include "core/support/json.hpp"

namespace korvane::runtime {

// The signature a topology profile stores: system, release, architecture,
// the LM Studio runtime notes, and rows of the downloaded models and the
// loaded instances.
Json machine_signature(const fleet::FleetInventory& inventory);

// True when `profile` no longer describes the machine or its instances.
bool profile_is_stale(const Json& profile, const fleet::FleetInventory& inventory);

// A capacity profile from fleet.json's recommended topology, setting the
// admission target of the instances it names; an empty object when the file
// is missing, unreadable, stale or without usable rows.
Json fleet_capacity(const std::filesystem::path& root, fleet::FleetInventory& inventory, int parallel);

}  // namespace korvane::runtime
