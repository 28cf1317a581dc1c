// LM Studio's model folders, from its settings and its usual places.
#include "core/lmstudio/model_folders.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"

namespace korvane::lmstudio {
namespace {

namespace fs = std::filesystem;

TEST(LmStudioModelFolders, DownloadsGoToTheFirstAndEveryOneCounts) {
  files::TemporaryDirectory home;
  const fs::path h = home.path();
  const ModelFolderSources plain{h, std::nullopt, std::nullopt};
  const std::vector<fs::path> defaults = {h / ".cache" / "lm-studio" / "models", h / ".lmstudio" / "models"};
  EXPECT_EQ(model_folders(plain).download_root(), h / ".lmstudio" / "models") << "nothing there";
  EXPECT_EQ(model_folders(plain).all(), defaults);

  fs::create_directories(h / ".lmstudio" / "models");
  fs::create_directories(h / ".cache" / "lm-studio" / "models");
  EXPECT_EQ(model_folders(plain).download_root(), h / ".cache" / "lm-studio" / "models");

  files::write_text(h / ".lmstudio" / "settings.json", R"({"downloadsFolder": "~/fallback"})");
  EXPECT_EQ(model_folders(plain).download_root(), h / "fallback");
  // The platform's settings file comes first; one that is broken or blank
  // is passed over.
  files::write_text(h / ".config" / "LM Studio" / "settings.json", "{not json");
  EXPECT_EQ(model_folders(plain).download_root(), h / "fallback");
  files::write_text(h / ".config" / "LM Studio" / "settings.json", R"({"downloadsFolder": "  "})");
  EXPECT_EQ(model_folders(plain).download_root(), h / "fallback");
  files::write_text(h / ".config" / "LM Studio" / "settings.json", R"({"downloadsFolder": " /srv/models "})");
  files::write_text(h / ".cache" / "lm-studio" / "settings.json", R"({"downloadsFolder": "~/older"})");
  EXPECT_EQ(model_folders(plain).download_root(), fs::path("/srv/models"));

  const ModelFolders overridden = model_folders(ModelFolderSources{h, "~/override", std::nullopt});
  EXPECT_EQ(overridden.download_root(), h / "override");
  std::vector<fs::path> all = {h / "override", fs::path("/srv/models"), h / "older", h / "fallback"};
  all.insert(all.end(), defaults.begin(), defaults.end());
  EXPECT_EQ(overridden.all(), all);
}

}  // namespace
}  // namespace korvane::lmstudio
