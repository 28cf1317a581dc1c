// The machine-wide environment applied to projects, on real folders.
#include "core/environment/environment.hpp"

#include <gtest/gtest.h>

#include "core/fleet/combinations.hpp"
#include "core/layout/layout.hpp"
#include "core/support/files.hpp"

namespace korvane::environment {
namespace {

namespace fs = std::filesystem;

class EnvironmentTest : public ::testing::Test {
 protected:
  // Creates the environment folder on each call, so a test can write files under it right away.
  fs::path env() { return environment_root(state_.path()); }
  files::TemporaryDirectory state_, project_;
};

TEST_F(EnvironmentTest, SeedsOnceFromAProjectThatChoosesSomething) {
  // Only a backend and no model: nothing to seed.
  files::write_text(project_.path() / "korvane.toml", "[inference]\nbackend = \"ollama\"\n");
  // The check comes before any write, so a refused seeding leaves no korvane.toml and
  // is_configured stays false.
  EXPECT_FALSE(adopt_from_project(project_.path(), state_.path()));
  EXPECT_FALSE(is_configured(state_.path()));
  // Applying the unconfigured environment selects its default backend.
  apply_to_project(project_.path(), std::nullopt, state_.path());
  EXPECT_EQ(config::load_config(project_.path()).inference.backend, config::Backend::lmstudio);

  files::write_text(project_.path() / "korvane.toml", "[inference]\nbackend = \"llamacpp\"\n[llamacpp]\nmodel = \"q\"\n");
  const auto adopted = adopt_from_project(project_.path(), state_.path());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->inference.backend, config::Backend::llamacpp);
  EXPECT_EQ(adopted->llamacpp.model, "q");
  EXPECT_TRUE(is_configured(state_.path()));
  // At most once.
  files::write_text(project_.path() / "korvane.toml", "[lmstudio]\nmodel = \"other\"\n");
  // The environment's korvane.toml now exists, so this returns before the project's new model is
  // looked at.
  EXPECT_FALSE(adopt_from_project(project_.path(), state_.path()));
}

TEST_F(EnvironmentTest, ApplyingTwiceChangesNothingTheSecondTime) {
  files::write_text(env() / "korvane.toml", "[lmstudio]\nmodel = \"qwen\"\n");
  // The keys are out of order here, while the project's copy is written sorted. The second pass
  // sorts them again before comparing, so it finds the same text and writes nothing.
  files::write_text(layout::capacity_file(env()), R"({"safe_max_concurrency": 4, "model": {"key": "qwen"}})");
  const auto first = apply_to_project(project_.path(), std::nullopt, state_.path());
  // A new korvane.toml is not listed; the mirrored profile is.
  EXPECT_EQ(first, (std::vector<fs::path>{layout::capacity_file(project_.path())}));
  EXPECT_EQ(config::load_config(project_.path()).lmstudio.model, "qwen");
  // This time the project's korvane.toml existed before the call, so a backup would be listed; the
  // empty result shows that no merge replaced it.
  EXPECT_TRUE(apply_to_project(project_.path(), std::nullopt, state_.path()).empty());
  // An environment without a fleet never touches the agent file.
  EXPECT_FALSE(fs::exists(project_.path() / "opencode.json"));
}

TEST_F(EnvironmentTest, APinnedCombinationBringsItsOwnProfileOrNone) {
  files::write_text(layout::capacity_file(env()), R"({"from": "environment"})");
  // The two combinations differ in the profile: one has its own, the other has null. The
  // environment's profile above is there to show that neither falls back to it.
  files::write_text(fleet::combinations_path(env()), R"({"version": 1, "active_id": null, "combinations": [
      {"id": "aaaaaaaaaaaa", "name": "measured", "fleet": {"models": [{"name": "s", "model": "big", "tier": "strong"}]},
       "capacity_profile": {"from": "combination"}},
      {"id": "bbbbbbbbbbbb", "name": "unmeasured", "fleet": {}, "capacity_profile": null}]})");
  const auto measured = fleet::combination_inputs(env(), "aaaaaaaaaaaa");
  apply_to_project(project_.path(), std::nullopt, state_.path(), measured.fleet, measured.capacity_profile);
  EXPECT_EQ(json::parse(files::read_text(layout::capacity_file(project_.path())))["from"], "combination");
  EXPECT_EQ(config::load_config(project_.path()).fleet.models.at(0).model, "big");
  EXPECT_TRUE(fs::exists(project_.path() / "opencode.json"));

  // The profile from the step above is still in the project, so this checks removal: a null
  // profile must delete it rather than bring back the environment's.
  const auto unmeasured = fleet::combination_inputs(env(), "bbbbbbbbbbbb");
  apply_to_project(project_.path(), std::nullopt, state_.path(), unmeasured.fleet, unmeasured.capacity_profile);
  EXPECT_FALSE(fs::exists(layout::capacity_file(project_.path())));

  // Without a pinned fleet the environment's own profile is read again.
  apply_to_project(project_.path(), std::nullopt, state_.path());
  EXPECT_EQ(json::parse(files::read_text(layout::capacity_file(project_.path())))["from"], "environment");
  EXPECT_THROW(fleet::combination_inputs(env(), "cccccccccccc"), fleet::UnknownCombination);
}

}  // namespace
}  // namespace korvane::environment
