#pragma once
// What the core knows about project folders apart from their runs: the
// recently opened projects, inspecting a folder, creating a project with a
// first commit, and the set-up every project gets when it is used (the
// ".korvane/" ignore rule and, when missing, the agent's configuration file).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/layout/state_directory.hpp"
#include "core/support/json_fwd.hpp"
#include "core/support/task.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::projects {

struct ProjectInfo {
  std::filesystem::path path;
  std::string name;
  bool is_git = false;
  std::optional<std::string> git_branch;
  std::string git_status;  // "Clean", "Changes present", "Not a Git repository"
  std::string project_type;
  bool has_config = false;
  int planner_timeout_seconds = 1800;
  Json to_json() const;
};

struct RecentProject {
  std::string path;
  std::string opened_at;
  Json to_json() const;
};

// recent-projects.json in the state folder: newest first, at most `limit`
// existing folders.
class RecentProjects {
 public:
  explicit RecentProjects(std::filesystem::path path = layout::user_state_directory() / "recent-projects.json",
                          std::size_t limit = 12);
  // Never fails; unusable rows and folders that are gone are left out.
  std::vector<RecentProject> load() const;
  void remember(const std::filesystem::path& folder) const;
  // False (and nothing written) when the folder was not listed.
  bool forget(const std::filesystem::path& folder) const;

 private:
  void save(const std::vector<RecentProject>& rows) const;
  std::filesystem::path path_;
  std::size_t limit_;
};

// Refuses (InvalidArgument, one sentence that says to choose a project
// folder) a folder that cannot be a project: the file system's root, the home
// folder itself, the temporary folder itself and the system's own folders.
// Refuses (PermissionError) a project whose ".korvane", or an entry in it,
// is a link that leads outside the project: runs and backups would be
// written there. `folder` is absolute with links resolved.
void require_project_folder(const std::filesystem::path& folder);

Task<ProjectInfo> inspect_project(std::filesystem::path root);
Task<ProjectInfo> create_project(std::filesystem::path parent, std::string name);
Task<void> initialize_repository(std::filesystem::path root);
// Ignores .korvane/ and writes the agent file when the project has none,
// from `config` (the root's korvane.toml, read here when not given).
// Neither writes through a link that leads outside the project.
void ensure_project_configuration(const std::filesystem::path& root, const config::Config* config = nullptr);
bool ensure_korvane_ignored(const std::filesystem::path& root);
std::string validate_project_name(const std::string& name);
std::string detect_project_type(const std::filesystem::path& root);

}  // namespace korvane::projects
