#pragma once
// The machine signature a topology profile (.korvane/fleet.json) stores, and
// the verdict whether a stored profile still describes this machine and its
// loaded instances. Readers: run creation and the fleet status.

#include <string>

#include "core/fleet/models.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::fleet {

// The operating system's names as uname reports them; `processor` stays
// empty where the system reports no processor type.
struct MachineNames {
  std::string system;
  std::string release;
  std::string architecture;
  std::string processor;
};
MachineNames machine_names();

// {system, release, architecture, lmstudio_runtime, models, instances}: the
// system's names, the inventory's "lms runtime:" notes sorted, and sorted
// rows [key, format, size, quantization as sorted JSON text] of the
// downloaded models and [id, model key, context length, parallel limit] of
// the loaded instances.
Json machine_signature(const FleetInventory& inventory);

// True when `profile` has no signature, when the machine, the LM Studio
// runtime or the downloaded models differ, or when both the stored and the
// current instances are known and their shapes (model, context, parallel;
// ids do not matter) differ. The release is not compared.
bool profile_is_stale(const Json& profile, const FleetInventory& inventory);

}  // namespace korvane::fleet
