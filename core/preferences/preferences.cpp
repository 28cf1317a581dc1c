/*
 * Finds, reads and writes the preferences record of one project. Loading and saving both ask
 * preferences_path() for the place, so they agree on it, and both describe the record through
 * preference_fields.
 */
#include "core/preferences/preferences.hpp"

#include <system_error>

#include "core/layout/layout.hpp"
#include "core/support/files.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/record.hpp"
#include "core/support/text.hpp"

namespace korvane::preferences {

namespace fs = std::filesystem;

namespace {

const std::initializer_list<std::string_view> kCompletionActions = {"none", "commit", "commit_and_push"};

// Serves reading and writing alike, so a field added here is both stored and loaded. The strings
// are the keys on disk: after a rename, old values would be skipped as unknown keys.
const auto preference_fields = [](auto& io, auto& p) {
  io("completion_action", p.completion_action, record::one_of(kCompletionActions));
  io("auto_start_plans", p.auto_start_plans);
  io("stop_models_on_stop", p.stop_models_on_stop);
  io("stop_models_on_finish", p.stop_models_on_finish);
  io("model_combination_id", p.model_combination_id);
};

}  // namespace

Json ProjectPreferences::to_json() const { return record::write(*this, preference_fields); }

fs::path preferences_path(const fs::path& root) {
  fs::path git = root / ".git";
  std::error_code error;
  // In a linked worktree .git is a text file naming the real folder. With "gitdir: ../gitdirs/wt"
  // the target is relative and becomes root/../gitdirs/wt; an absolute one is taken as it stands.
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
  // Tested after the link is followed, so a link to a missing folder falls through to the layout's
  // own file.
  if (fs::is_directory(git, error)) {
    const fs::path resolved = fs::canonical(git, error);
    return (error ? git : resolved) / "korvane" / "preferences.json";
  }
  return layout::preferences_file(root);
}

ProjectPreferences load_project_preferences(const fs::path& root) {
  const auto content = files::read_text_if_exists(preferences_path(root));
  if (!content) return {};
  auto value = json::try_parse(*content);
  if (!value || !value->is_object()) return {};
  // Filled in before the read, so the translated value passes the same checks as a stored one. An
  // existing completion_action wins, even a null one.
  if (!value->contains("completion_action")) {
    if (auto legacy = json::get_bool(*value, "auto_commit_completed_runs")) {
      (*value)["completion_action"] = *legacy ? "commit" : "none";
    }
  }
  // The file is one record: a single bad field makes all of it suspect, so
  // it loads as the defaults rather than as a mix of stored and default
  // values.
  try {
    return record::read<ProjectPreferences>(*value, "preferences", record::UnknownKeys::ignore, preference_fields);
  } catch (const ValidationError&) {
    return {};
  }
}

fs::path save_project_preferences(const fs::path& root, const ProjectPreferences& value) {
  const fs::path path = preferences_path(root);
  files::atomic_write(path, json::document(value.to_json(), /*ascii=*/false), "preferences.tmp");
  return path;
}

}  // namespace korvane::preferences
