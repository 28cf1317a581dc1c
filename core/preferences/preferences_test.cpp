// Where a project's preferences live and how a damaged file is read.
#include "core/preferences/preferences.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::preferences {
namespace {

namespace fs = std::filesystem;

TEST(Preferences, LiveInTheGitFolderOrInKorvaneWithoutOne) {
  files::TemporaryDirectory folder;
  const fs::path plain = folder.path() / "plain", linked = folder.path() / "linked", bare = folder.path() / "bare",
                 broken = folder.path() / "broken";
  fs::create_directories(plain / ".git");
  fs::create_directories(folder.path() / "gitdirs" / "wt");
  fs::create_directories(linked);
  files::write_text(linked / ".git", "gitdir: ../gitdirs/wt\n");
  fs::create_directories(bare);
  fs::create_directories(broken);
  files::write_text(broken / ".git", "gitdir: /no/such/folder\n");

  EXPECT_EQ(preferences_path(plain), fs::canonical(plain / ".git") / "korvane" / "preferences.json");
  EXPECT_EQ(preferences_path(linked), fs::canonical(folder.path() / "gitdirs" / "wt") / "korvane" / "preferences.json");
  EXPECT_EQ(preferences_path(bare), bare / ".korvane" / "preferences.json");
  EXPECT_EQ(preferences_path(broken), broken / ".korvane" / "preferences.json");
}

TEST(Preferences, ABadFieldFallsBackAloneAndTheRestIsKept) {
  files::TemporaryDirectory root;
  auto load_from = [&](const std::string& content) {
    files::write_text(preferences_path(root.path()), content);
    return load_project_preferences(root.path());
  };
  EXPECT_EQ(load_project_preferences(root.path()), ProjectPreferences{});  // no file
  EXPECT_EQ(load_from("not json").completion_action, "commit");
  EXPECT_EQ(load_from(R"({"auto_commit_completed_runs": false})").completion_action, "none");
  EXPECT_EQ(load_from(R"({"auto_commit_completed_runs": false, "completion_action": "commit"})").completion_action,
            "commit");
  const auto mixed = load_from(
      R"({"completion_action": "push", "stop_models_on_finish": true, "auto_start_plans": "yes",
          "model_combination_id": "0123456789ab"})");
  EXPECT_EQ(mixed.completion_action, "commit");
  EXPECT_TRUE(mixed.stop_models_on_finish);
  EXPECT_FALSE(mixed.auto_start_plans);
  EXPECT_EQ(mixed.model_combination_id, "0123456789ab");
}

TEST(Preferences, SaveWritesAllFiveKeysAndReadsBack) {
  files::TemporaryDirectory root;
  ProjectPreferences value;
  value.completion_action = "commit_and_push";
  value.stop_models_on_stop = true;
  const fs::path path = save_project_preferences(root.path(), value);
  const Json stored = Json::parse(files::read_text(path));
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_TRUE(stored["model_combination_id"].is_null());
  EXPECT_EQ(load_project_preferences(root.path()), value);
  EXPECT_FALSE(fs::exists(path.parent_path() / "preferences.tmp"));
}

}  // namespace
}  // namespace korvane::preferences
