#include "core/lmstudio/client.hpp"

#include <gtest/gtest.h>

namespace korvane::lmstudio {
namespace {

LMModel model(const char* key, const char* type, std::optional<bool> ready, std::vector<const char*> instances) {
  LMModel out;
  out.key = key;
  out.type = type;
  out.inference_ready = ready;
  for (const char* id : instances) {
    LoadedInstance instance;
    instance.id = id;
    out.loaded_instances.push_back(instance);
  }
  return out;
}

TEST(SelectLoadedModel, PicksOnlyReadyLanguageModelsAndNeverSubstitutes) {
  const std::vector<LMModel> models = {
      model("b-embed", "embedding", true, {}),
      model("a", "llm", true, {}),
      model("c", "llm", std::nullopt, {"c-1"}),
      model("d", "llm", std::nullopt, {}),  // listed, not loaded
  };
  auto key_of = [](const std::optional<LMModel>& picked) { return picked ? picked->key : std::string("none"); };
  EXPECT_EQ(key_of(select_loaded_model(models, std::nullopt)), "a");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string())), "a");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("c-1"))), "c");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("c"))), "c");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("b-embed"))), "none");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("d"))), "none");
  EXPECT_EQ(key_of(select_loaded_model({}, std::nullopt)), "none");
}

}  // namespace
}  // namespace korvane::lmstudio
