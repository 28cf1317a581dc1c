// Projects on real folders and real git: recent list, ignore rule, names,
// creation and inspection.
#include "core/projects/projects.hpp"

#include <gtest/gtest.h>

#include "core/git/repository.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"

namespace korvane::projects {
namespace {

namespace fs = std::filesystem;

TEST(RecentProjectsFile, KeepsTwelveExistingFoldersNewestFirst) {
  files::TemporaryDirectory state, folders;
  const fs::path file = state.path() / "recent-projects.json";
  Json rows = Json::array();
  for (int i = 0; i < 15; ++i) {
    fs::create_directories(folders.path() / std::to_string(i));
    rows.push_back({{"path", (folders.path() / std::to_string(i)).string()}, {"opened_at", "t"}});
  }
  rows.push_back({{"path", "/no/such/folder"}, {"opened_at", "t"}});
  files::write_text(file, rows.dump());
  RecentProjects recent(file);
  EXPECT_EQ(recent.load().size(), 12u);

  recent.remember(folders.path() / "7");
  auto loaded = recent.load();
  ASSERT_EQ(loaded.size(), 12u);
  EXPECT_EQ(loaded.front().path, (folders.path() / "7").string());
  EXPECT_NE(loaded.front().opened_at, "t");
  EXPECT_EQ(Json::parse(files::read_text(file)).size(), 12u);

  EXPECT_FALSE(recent.forget(folders.path() / "14"));  // fell off the list
  EXPECT_TRUE(recent.forget(folders.path() / "7"));
  EXPECT_EQ(recent.load().size(), 11u);

  files::write_text(file, "{broken");
  EXPECT_TRUE(recent.load().empty());
  recent.remember(folders.path() / "1");
  EXPECT_EQ(recent.load().size(), 1u);
}

TEST(ProjectSetup, IgnoreRuleIsAddedOnlyWhenMissing) {
  struct Case {
    std::string before;
    bool changed;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"", true, ".korvane/\n"},
      {"/.korvane\n", false, "/.korvane\n"},
      {"node_modules\n  .korvane/  \n", false, "node_modules\n  .korvane/  \n"},
      {".korvane/*\n", true, ".korvane/*\n.korvane/\n"},
      {"# .korvane/\nbuild", true, "# .korvane/\nbuild\n.korvane/\n"},
  };
  for (const auto& c : cases) {
    files::TemporaryDirectory root;
    if (!c.before.empty()) files::write_text(root.path() / ".gitignore", c.before);
    EXPECT_EQ(ensure_korvane_ignored(root.path()), c.changed) << c.before;
    EXPECT_EQ(files::read_text(root.path() / ".gitignore"), c.after) << c.before;
  }
}

TEST(ProjectSetup, AgentConfigurationFollowsTheSelectedBackend) {
  files::TemporaryDirectory root;
  files::write_text(root.path() / "korvane.toml",
                    "[inference]\nbackend = \"llamacpp\"\n[llamacpp]\nbase_url = \"http://127.0.0.1:9999\"\n");
  ensure_project_configuration(root.path());
  const Json agent = Json::parse(files::read_text(root.path() / "opencode.json"));
  const Json& provider = agent["provider"]["llamacpp"];
  EXPECT_NE(provider["options"]["baseURL"].get<std::string>().find("127.0.0.1:9999"), std::string::npos);
  EXPECT_TRUE(provider["models"].contains("qwen2.5-coder-14b"));
}

TEST(ProjectNames, AreOneFolderNameThatWorksEverywhere) {
  EXPECT_EQ(validate_project_name("  my app  "), "my app");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "Enter a project name."},
      {"..", "Enter a project name."},
      {"a/b", "Project name must be one folder name, not a path."},
      {"a\\b", "Project name must be one folder name, not a path."},
      {"a:b", "Project name contains characters unsupported on Windows."},
      {"name.", "Project name cannot end with a dot or space."},
  };
  for (const auto& [name, message] : refused) {
    try {
      validate_project_name(name);
      ADD_FAILURE() << name;
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(ProjectCreation, CommitsWhatIsThereAndInspectsTheResult) {
  files::TemporaryDirectory parent;
  fs::create_directories(parent.path() / "busy");
  files::write_text(parent.path() / "busy" / "file.txt", "x");
  EXPECT_THROW(async::run_blocking(create_project(parent.path(), "busy")), InvalidArgument);
  EXPECT_THROW(async::run_blocking(create_project(parent.path() / "missing", "app")), InvalidArgument);

  fs::create_directories(parent.path() / "empty");
  const ProjectInfo info = async::run_blocking(create_project(parent.path(), "empty"));
  EXPECT_TRUE(info.is_git);
  EXPECT_EQ(info.git_status, "Clean");
  EXPECT_EQ(info.name, "empty");
  EXPECT_EQ(info.project_type, "General");
  EXPECT_EQ(info.to_json()["planner_timeout_seconds"], 1800);

  // Existing files all land in the first commit.
  const fs::path existing = parent.path() / "existing";
  files::write_text(existing / "package.json", "{}");
  async::run_blocking(initialize_repository(existing));
  const auto files_in_head =
      async::run_blocking(git::git(existing, git::arguments("ls-tree", "--name-only", "HEAD")));
  EXPECT_NE(files_in_head.stdout_text.find("package.json"), std::string::npos);
  EXPECT_NE(files_in_head.stdout_text.find(".gitignore"), std::string::npos);
  EXPECT_EQ(async::run_blocking(inspect_project(existing)).project_type, "JavaScript / TypeScript");

  // A folder that already has .git only gets the ignore rule.
  const fs::path repository = parent.path() / "repository";
  fs::create_directories(repository / ".git");
  async::run_blocking(initialize_repository(repository));
  EXPECT_EQ(files::read_text(repository / ".gitignore"), ".korvane/\n");
  EXPECT_FALSE(fs::exists(repository / "opencode.json"));
}

}  // namespace
}  // namespace korvane::projects
