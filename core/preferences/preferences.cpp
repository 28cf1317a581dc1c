#include "core/preferences/preferences.hpp"

#include <system_error>

#include "core/layout/layout.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::preferences {

namespace fs = std::filesystem;

Json ProjectPreferences::to_json() const {
  return Json{{"completion_action", completion_action},
              {"auto_start_plans", auto_start_plans},
              {"stop_models_on_stop", stop_models_on_stop},
              {"stop_models_on_finish", stop_models_on_finish},
              {"model_combination_id", model_combination_id ? Json(*model_combination_id) : Json(nullptr)}};
}

fs::path preferences_path(const fs::path& root) {
  fs::path git = root / ".git";
  std::error_code error;
  if (fs::is_regular_file(git, error)) {
    if (auto content = files::read_text_if_exists(git)) {
      const std::string link = text::trim(*content);
      const auto colon = link.find(':');
      if (colon != std::string::npos && text::lower_ascii(text::trim(link.substr(0, colon))) == "gitdir" &&
          !text::is_blank(link.substr(colon + 1))) {
        const fs::path target = text::trim(link.substr(colon + 1));
        git = target.is_absolute() ? target : root / target;
      }
    }
  }
  if (fs::is_directory(git, error)) {
    const fs::path resolved = fs::canonical(git, error);
    return (error ? git : resolved) / "korvane" / "preferences.json";
  }
  return layout::preferences_file(root);
}

ProjectPreferences load_project_preferences(const fs::path& root) {
  ProjectPreferences preferences;
  const auto content = files::read_text_if_exists(preferences_path(root));
  if (!content) return preferences;
  const auto value = json::try_parse(*content);
  if (!value || !value->is_object()) return preferences;
  // Each field on its own: one bad value must not cost the others (the
  // pinned combination among them).
  std::optional<std::string> action = json::get_string(*value, "completion_action");
  if (!value->contains("completion_action")) {
    if (auto legacy = json::get_bool(*value, "auto_commit_completed_runs")) action = *legacy ? "commit" : "none";
  }
  if (action && (*action == "none" || *action == "commit" || *action == "commit_and_push")) {
    preferences.completion_action = *action;
  }
  preferences.auto_start_plans = json::get_bool(*value, "auto_start_plans").value_or(false);
  preferences.stop_models_on_stop = json::get_bool(*value, "stop_models_on_stop").value_or(false);
  preferences.stop_models_on_finish = json::get_bool(*value, "stop_models_on_finish").value_or(false);
  preferences.model_combination_id = json::get_string(*value, "model_combination_id");
  return preferences;
}

fs::path save_project_preferences(const fs::path& root, const ProjectPreferences& value) {
  const fs::path path = preferences_path(root);
  files::atomic_write(path, json::document(value.to_json(), /*ascii=*/false), "preferences.tmp");
  return path;
}

}  // namespace korvane::preferences
