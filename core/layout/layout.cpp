#include "core/layout/layout.hpp"

#include <string>

#include "core/records/ids.hpp"

namespace korvane::layout {

namespace fs = std::filesystem;

fs::path state_folder(const fs::path& root) { return root / FOLDER_NAME; }
fs::path runs_folder(const fs::path& root) { return state_folder(root) / "runs"; }

fs::path run_folder(const fs::path& root, std::string_view run_id) {
  records::require_plain_id(run_id, "run id");
  return runs_folder(root) / std::string(run_id);
}

fs::path plan_folder(const fs::path& root, std::string_view plan_id) {
  records::require_plain_id(plan_id, "plan id");
  return runs_folder(root) / std::string(plan_id);
}

fs::path worktrees_folder(const fs::path& root, std::string_view run_id) {
  records::require_plain_id(run_id, "run id");
  return state_folder(root) / "worktrees" / std::string(run_id);
}

fs::path calibrations_folder(const fs::path& root) { return state_folder(root) / "calibration"; }
fs::path fleet_calibrations_folder(const fs::path& root) { return state_folder(root) / "fleet-calibration"; }
fs::path capacity_file(const fs::path& root) { return state_folder(root) / "capacity.json"; }
fs::path fleet_file(const fs::path& root) { return state_folder(root) / "fleet.json"; }
fs::path combinations_file(const fs::path& root) { return state_folder(root) / "model-combinations.json"; }
fs::path preferences_file(const fs::path& root) { return state_folder(root) / "preferences.json"; }
fs::path backups_folder(const fs::path& root) { return state_folder(root) / "backups"; }

}  // namespace korvane::layout
