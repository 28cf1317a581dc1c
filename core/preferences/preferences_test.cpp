// Where a project's preferences live and how a damaged file is read.
#include "core/preferences/preferences.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::preferences {
namespace {

namespace fs = std::filesystem;

// Covers four layouts: a .git folder, a .git file naming an existing folder by relative path, no
// .git at all, and a .git file naming a folder that does not exist.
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

  // The expected path is made canonical because the temporary folder may itself lie behind a link.
  // The two fallback cases below compare with the plain path, as the fallback is not resolved.
  EXPECT_EQ(preferences_path(plain), fs::canonical(plain / ".git") / "korvane" / "preferences.json");
  EXPECT_EQ(preferences_path(linked), fs::canonical(folder.path() / "gitdirs" / "wt") / "korvane" / "preferences.json");
  EXPECT_EQ(preferences_path(bare), bare / ".korvane" / "preferences.json");
  EXPECT_EQ(preferences_path(broken), broken / ".korvane" / "preferences.json");
}

TEST(Preferences, ASingleBadFieldDiscardsTheWholeFile) {
  files::TemporaryDirectory root;
  // Each call replaces the file, so the cases do not build on one another.
  auto load_from = [&](const std::string& content) {
    files::write_text(preferences_path(root.path()), content);
    return load_project_preferences(root.path());
  };
  // Has to run before the first load_from(), which creates the file.
  EXPECT_EQ(load_project_preferences(root.path()), ProjectPreferences{});  // no file
  EXPECT_EQ(load_from("not json").completion_action, "commit");
  // The retired false becomes "none", which differs from the default "commit" and so proves that
  // the key was read. The next case holds both keys, and the newer one wins.
  EXPECT_EQ(load_from(R"({"auto_commit_completed_runs": false})").completion_action, "none");
  EXPECT_EQ(load_from(R"({"auto_commit_completed_runs": false, "completion_action": "commit"})").completion_action,
            "commit");
  // A good file, with a key the record does not declare.
  const auto good = load_from(
      R"({"completion_action": "commit_and_push", "stop_models_on_finish": true, "auto_start_plans": true,
          "model_combination_id": "0123456789ab", "window": "wide"})");
  EXPECT_EQ(good.completion_action, "commit_and_push");
  EXPECT_TRUE(good.stop_models_on_finish);
  EXPECT_TRUE(good.auto_start_plans);
  EXPECT_EQ(good.model_combination_id, "0123456789ab");
  // The same file with any one field spoiled loads as the defaults.
  const std::pair<const char*, const char*> spoiled[] = {
      {"completion_action", R"("push")"},      {"completion_action", "null"},
      {"auto_start_plans", R"("yes")"},        {"stop_models_on_stop", "1"},
      {"stop_models_on_finish", "[]"},         {"model_combination_id", "12"},
  };
  // Each round starts from values that all differ from the defaults. Equality with a default
  // record therefore shows that the four good fields were dropped along with the bad one.
  for (const auto& [field, value] : spoiled) {
    nlohmann::ordered_json file = {{"completion_action", "commit_and_push"},
                                   {"auto_start_plans", true},
                                   {"stop_models_on_stop", true},
                                   {"stop_models_on_finish", true},
                                   {"model_combination_id", "0123456789ab"}};
    // Overwrites the key in place. `value` is JSON text: "null" gives a completion_action that is
    // present but null, and "12" gives a number where a string is expected.
    file[field] = nlohmann::ordered_json::parse(value);
    EXPECT_EQ(load_from(file.dump()), ProjectPreferences{}) << field << " = " << value;
  }
  // The retired key is read only when it can stand in for a missing field.
  ProjectPreferences stopping;
  stopping.stop_models_on_stop = true;
  // "no" is not a boolean, so the retired key is passed over: completion_action keeps its default
  // while stop_models_on_stop is still loaded. A bad retired key does not spoil the file.
  EXPECT_EQ(load_from(R"({"auto_commit_completed_runs": "no", "stop_models_on_stop": true})"), stopping);
}

TEST(Preferences, SaveWritesAllFiveKeysAndReadsBack) {
  files::TemporaryDirectory root;
  ProjectPreferences value;
  value.completion_action = "commit_and_push";
  value.stop_models_on_stop = true;
  const fs::path path = save_project_preferences(root.path(), value);
  const Json stored = Json::parse(files::read_text(path));
  // model_combination_id was left unset, yet it is stored as null rather than left out, which
  // makes five keys. The comparison below shows that null reads back as unset.
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_TRUE(stored["model_combination_id"].is_null());
  EXPECT_EQ(load_project_preferences(root.path()), value);
  EXPECT_FALSE(fs::exists(path.parent_path() / "preferences.tmp"));
}

}  // namespace
}  // namespace korvane::preferences
