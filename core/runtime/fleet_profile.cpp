/*
 * Turns the stored topology profile into a starting capacity for a run. Rows of the recommended
 * topology are matched by model against the loaded instances, and the admission targets are
 * summed, then capped by the requested parallelism. The targets are also written into the caller's
 * inventory, so the call has an effect beyond its result.
 */
#include "core/runtime/fleet_profile.hpp"

#include <algorithm>

#include "core/fleet/topology_profile.hpp"
#include "core/layout/layout.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

Json fleet_capacity(const fs::path& root, fleet::FleetInventory& inventory, int parallel) {
  const auto text = files::read_text_if_exists(layout::fleet_file(root));
  if (!text) return Json::object();
  const auto profile = json::try_parse(*text);
  if (!profile || !profile->is_object() || fleet::profile_is_stale(*profile, inventory)) return Json::object();
  const Json* topology = json::get_object(*profile, "recommended_topology");
  const Json* rows = topology ? json::get_array(*topology, "instances") : nullptr;
  if (!rows) return Json::object();
  int total = 0;
  for (const Json& row : *rows) {
    const auto model = json::get_string(row, "model");
    const auto workers = json::get_integer(row, "workers_per_instance");
    const auto count = json::get_integer(row, "count");
    if (!model || !workers || !count) continue;
    std::int64_t taken = 0;
    for (auto& instance : inventory.instances) {
      // A row covers at most its count of instances. With count 2, 4 workers and instance limits
      // of none and 3, the targets are 4 and 3; a parallel of 5 then lowers the total of 7 to 5.
      if (taken >= *count) break;
      if (instance.model_key != *model) continue;
      ++taken;
      const int per_instance = static_cast<int>(*workers);
      const int target = instance.parallel_limit ? std::min(per_instance, *instance.parallel_limit) : per_instance;
      instance.admission_target = target;
      total += target;
    }
  }
  if (total < 1) return Json::object();
  const int recommended = std::min(total, parallel);
  return Json{{"recommended_starting_concurrency", recommended},
              {"safe_max_concurrency", recommended},
              {"tested_concurrency", Json::object()}};
}

}  // namespace korvane::runtime
