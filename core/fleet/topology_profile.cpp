/*
 * Builds a JSON signature of the machine, its runtime notes, downloaded models and loaded
 * instances, and compares a stored one with a freshly built one. Listings are sorted while
 * building, so the order in which the inventory reports them has no effect. The comparison is
 * strict for the machine, runtime and models, but looks only at distinct shapes for instances.
 */
#include "core/fleet/topology_profile.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace korvane::fleet {
namespace {

// An unset value becomes null instead of being left out, so each row keeps its length and
// instance_shapes can address fields by position.
Json optional_value(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Rows compare by their fields in order; the compact text of a row orders
// rows of mixed field types deterministically.
Json sorted_rows(std::vector<Json> rows) {
  std::sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  return Json(rows);
}

// (model key, context length, parallel limit) of the rows with at least
// four fields.
std::set<std::string> instance_shapes(const Json& rows) {
  // Repeated shapes collapse, so the number of instances per shape is lost. The row ["coder-1",
  // "pub/coder", 8192, 4] becomes ["pub/coder", 8192, 4].
  std::set<std::string> out;
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    if (!row.is_array() || row.size() < 4) continue;
    out.insert(Json::array({row[1], row[2], row[3]}).dump());
  }
  return out;
}

}  // namespace

MachineNames machine_names() {
  struct utsname names {};
  // When uname fails, all the names stay empty and the signature is still built.
  if (::uname(&names) != 0) return {};
  return MachineNames{names.sysname, names.release, names.machine, ""};
}

Json machine_signature(const FleetInventory& inventory) {
  const MachineNames names = machine_names();
  std::vector<std::string> runtime;
  for (const std::string& note : inventory.source_notes) {
    if (note.starts_with("lms runtime:")) runtime.push_back(note);
  }
  std::sort(runtime.begin(), runtime.end());
  std::vector<Json> models;
  for (const auto& model : inventory.downloaded) {
    models.push_back(Json::array({model.model_key, optional_value(model.format), optional_value(model.size_bytes),
                                  model.quantization ? json::journal_line(*model.quantization) : "null"}));
  }
  std::vector<Json> instances;
  for (const auto& instance : inventory.instances) {
    instances.push_back(Json::array({instance.instance_id, instance.model_key, optional_value(instance.context_length),
                                     optional_value(instance.parallel_limit)}));
  }
  Json out = Json::object();
  out["system"] = names.system;
  out["release"] = names.release;
  out["architecture"] = names.architecture;
  out["lmstudio_runtime"] = runtime;
  out["models"] = sorted_rows(std::move(models));
  out["instances"] = sorted_rows(std::move(instances));
  return out;
}

bool profile_is_stale(const Json& profile, const FleetInventory& inventory) {
  const Json* stored = json::get_object(profile, "machine_signature");
  if (!stored) return true;
  const Json current = machine_signature(inventory);
  for (const char* key : {"system", "architecture", "lmstudio_runtime", "models"}) {
    // A missing key counts as a difference, so a partial signature makes the profile stale.
    const Json* value = json::member(*stored, key);
    if (!value || *value != current[key]) return true;
  }
  const Json* rows = json::get_array(*stored, "instances");
  // With no stored instances there is nothing to contradict, so the profile stays valid.
  if (!rows || rows->empty()) return false;
  const auto before = instance_shapes(*rows);
  const auto now = instance_shapes(current["instances"]);
  // An empty set on either side, from nothing loaded or from rows that are too short, also leaves
  // the profile valid.
  return !before.empty() && !now.empty() && before != now;
}

}  // namespace korvane::fleet
