#pragma once
// Desktop behaviour that belongs to one project but must not dirty its git
// tree: kept inside the repository's git folder (or .korvane/ without one).

#include <filesystem>
#include <optional>
#include <string>

#include "core/support/json_fwd.hpp"

namespace korvane::preferences {

struct ProjectPreferences {
  std::string completion_action = "commit";  // "none", "commit", "commit_and_push"
  bool auto_start_plans = false;
  bool stop_models_on_stop = false;
  bool stop_models_on_finish = false;
  std::optional<std::string> model_combination_id;

  // For callers of the retired boolean preference; never written.
  bool auto_commit_completed_runs() const { return completion_action != "none"; }
  Json to_json() const;
  bool operator==(const ProjectPreferences&) const = default;
};

std::filesystem::path preferences_path(const std::filesystem::path& root);

// Never fails: a missing or unreadable file, text that is not a JSON object
// or a single field of the wrong type or outside its choices gives the
// defaults whole. Without `completion_action`, the retired boolean
// `auto_commit_completed_runs` says "commit" (true) or "none" (false).
ProjectPreferences load_project_preferences(const std::filesystem::path& root);

// Writes the whole record (through preferences.tmp and an atomic rename) and
// returns the file's path.
std::filesystem::path save_project_preferences(const std::filesystem::path& root, const ProjectPreferences& value);

}  // namespace korvane::preferences
