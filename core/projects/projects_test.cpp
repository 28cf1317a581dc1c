// Projects on real folders and real git: recent list, ignore rule, names,
// creation and inspection.
#include "core/projects/projects.hpp"

#include <gtest/gtest.h>

#include "core/git/repository.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/links.hpp"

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


TEST(ProjectFolders, TheRootTheHomeAndTheSystemsFoldersAreNoProjects) {
  const std::string home = files::home_directory();
  struct Case {
    fs::path folder;
    std::string what;  // empty: a project folder
  };
  files::TemporaryDirectory scratch;
  const std::vector<Case> cases = {
      {"/", "the file system's root"},
      {home, "the home folder itself"},
      {"/tmp", "the temporary folder itself"},
      {"/etc", "a system folder"},
      {"/etc/ssh", "a system folder"},
      {"/usr", "a system folder"},
      {"/usr/local/src", "a system folder"},
      {"/var", "a system folder"},
      {"/var/lib/dpkg", "a system folder"},
      {"/home", "a system folder"},
      {scratch.path(), ""},
      {fs::path(home) / "projects" / "app", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    if (c.what.empty()) {
      EXPECT_NO_THROW(require_project_folder(c.folder));
      continue;
    }
    try {
      require_project_folder(c.folder);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidArgument& error) {
      EXPECT_EQ(std::string(error.what()),
                c.folder.string() + " is " + c.what + ", not a project folder: choose a project folder.");
    }
  }
  // Inspection refuses before it writes anything.
  EXPECT_THROW(async::run_blocking(inspect_project("/")), InvalidArgument);
  EXPECT_THROW(async::run_blocking(initialize_repository("/etc")), InvalidArgument);
  EXPECT_THROW(ensure_project_configuration(home), InvalidArgument);
}

// A project whose files are links: what the core appends to or creates is
// never written where a link out of the project points. korvane.toml is the
// one file written through a link, by intent.
class LinkedProject : public ::testing::Test {
 protected:
  files::TemporaryDirectory root_{"korvane-project-"}, outside_{"korvane-outside-"};
  fs::path outside(const std::string& name) const { return outside_.path() / name; }
};

TEST_F(LinkedProject, AGitignoreThatLinksOutsideIsNotAppendedTo) {
  files::write_text(outside("bashrc"), "export A=1\n");
  fs::create_symlink(outside("bashrc"), root_.path() / ".gitignore");
  EXPECT_THROW(ensure_korvane_ignored(root_.path()), PermissionError);
  EXPECT_THROW(async::run_blocking(inspect_project(root_.path())), PermissionError);
  EXPECT_EQ(files::read_text(outside("bashrc")), "export A=1\n");

  // A link to a file of the project itself is followed as before.
  fs::remove(root_.path() / ".gitignore");
  files::write_text(root_.path() / "ignore.txt", "build/\n");
  fs::create_symlink("ignore.txt", root_.path() / ".gitignore");
  EXPECT_TRUE(ensure_korvane_ignored(root_.path()));
  EXPECT_EQ(files::read_text(root_.path() / "ignore.txt"), "build/\n.korvane/\n");
}

TEST_F(LinkedProject, AKorvaneFolderThatLinksOutsideReceivesNothing) {
  fs::create_directories(outside("state"));
  fs::create_symlink(outside("state"), root_.path() / ".korvane");
  try {
    require_project_folder(root_.path());
    ADD_FAILURE() << "accepted";
  } catch (const PermissionError& error) {
    EXPECT_EQ(std::string(error.what()), "Korvane does not write " + (root_.path() / ".korvane").string() +
                                             ": a link on its way leads outside the project folder " +
                                             root_.path().string() + ".");
  }
  EXPECT_THROW(ensure_project_configuration(root_.path()), PermissionError);
  // The writers refuse on their own, whoever calls them.
  EXPECT_THROW(files::atomic_write(root_.path() / ".korvane" / "preferences.json", "{}"), PermissionError);
  EXPECT_THROW(files::append_line(root_.path() / ".korvane" / "runs" / "r" / "events.jsonl", "x\n"), PermissionError);
  // Its backup would go there.
  files::write_text(root_.path() / "korvane.toml", "[worker]\n");
  EXPECT_THROW(config_files::merge_approved_commands(root_.path() / "korvane.toml", {"make build"}), PermissionError);
  EXPECT_TRUE(fs::is_empty(outside("state")));

  // A link inside .korvane that leads out is refused the same way.
  fs::remove(root_.path() / ".korvane");
  fs::create_directories(root_.path() / ".korvane");
  fs::create_symlink(outside("state"), root_.path() / ".korvane" / "runs");
  EXPECT_THROW(require_project_folder(root_.path()), PermissionError);
  EXPECT_THROW(files::write_text(root_.path() / ".korvane" / "runs" / "state.json", "{}"), PermissionError);
  EXPECT_TRUE(fs::is_empty(outside("state")));
}

TEST_F(LinkedProject, AnAgentConfigurationThatLinksOutsideIsNotCreated) {
  fs::create_symlink(outside("opencode.json"), root_.path() / "opencode.json");
  EXPECT_THROW(ensure_project_configuration(root_.path()), PermissionError);
  EXPECT_FALSE(fs::exists(outside("opencode.json")));
}

TEST_F(LinkedProject, KorvaneTomlIsWrittenThroughItsLink) {
  files::write_text(outside("shared.toml"), "[worker]\nmax_agents = 2\n");
  fs::create_symlink(outside("shared.toml"), root_.path() / "korvane.toml");
  config_files::merge_approved_commands(root_.path() / "korvane.toml", {"make build"});
  EXPECT_TRUE(fs::is_symlink(root_.path() / "korvane.toml"));
  EXPECT_NE(files::read_text(outside("shared.toml")).find("make build"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_.path() / ".korvane" / "backups" / "korvane.toml.korvane-backup"));
}

}  // namespace
}  // namespace korvane::projects
