// Where LM Studio's models folder is, from its settings and its usual places.
#include "core/downloads/huggingface.hpp"

#include <gtest/gtest.h>

#include "core/support/files.hpp"

namespace korvane::downloads {
namespace {

namespace fs = std::filesystem;

TEST(LmStudioModelsRoot, FirstMatchWins) {
  files::TemporaryDirectory home;
  const fs::path h = home.path();
  const ModelsRootSources plain{h, std::nullopt, std::nullopt};
  EXPECT_EQ(lmstudio_models_root(plain), h / ".lmstudio" / "models") << "nothing there";

  fs::create_directories(h / ".lmstudio" / "models");
  fs::create_directories(h / ".cache" / "lm-studio" / "models");
  EXPECT_EQ(lmstudio_models_root(plain), h / ".cache" / "lm-studio" / "models");

  files::write_text(h / ".lmstudio" / "settings.json", R"({"downloadsFolder": "~/fallback"})");
  EXPECT_EQ(lmstudio_models_root(plain), h / "fallback");
  // The platform's settings file comes first; one that is broken or blank
  // is passed over.
  files::write_text(h / ".config" / "LM Studio" / "settings.json", "{not json");
  EXPECT_EQ(lmstudio_models_root(plain), h / "fallback");
  files::write_text(h / ".config" / "LM Studio" / "settings.json", R"({"downloadsFolder": "  "})");
  EXPECT_EQ(lmstudio_models_root(plain), h / "fallback");
  files::write_text(h / ".config" / "LM Studio" / "settings.json", R"({"downloadsFolder": "/srv/models"})");
  EXPECT_EQ(lmstudio_models_root(plain), fs::path("/srv/models"));

  EXPECT_EQ(lmstudio_models_root(ModelsRootSources{h, "~/override", std::nullopt}), h / "override");
}

}  // namespace
}  // namespace korvane::downloads
