#include "core/inference/models.hpp"

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace korvane::inference {
namespace {

Model model_with(std::optional<bool> inference_ready, bool loaded) {
  Model model;
  model.type = "llm";
  model.key = "coder";
  model.inference_ready = inference_ready;
  if (loaded) {
    LoadedInstance instance;
    instance.id = "coder:2";
    model.loaded_instances.push_back(instance);
  }
  return model;
}

TEST(Model, ReadinessAndDestination) {
  struct Case {
    std::optional<bool> inference_ready;
    bool loaded;
    bool ready;
    const char* destination;
  };
  for (const Case& c : std::vector<Case>{{false, true, false, "coder:2"},
                                         {std::nullopt, true, true, "coder:2"},
                                         {std::nullopt, false, false, "coder"},
                                         {true, false, true, "coder"}}) {
    const Model model = model_with(c.inference_ready, c.loaded);
    EXPECT_EQ(model.ready(), c.ready) << c.destination;
    EXPECT_EQ(model.destination(), c.destination);
  }
}

TEST(Model, EffectiveLimitsFallBackOnlyFromNull) {
  Model model = model_with(std::nullopt, true);
  model.loaded_instances[0].config.parallel = 4;
  model.loaded_instances[0].config.context_length = 8192;
  EXPECT_EQ(model.effective_parallel_limit(), 4);
  EXPECT_EQ(model.effective_context_length(), 8192);
  model.parallel_limit = 0;
  model.context_length = 4096;
  EXPECT_EQ(model.effective_parallel_limit(), 0);
  EXPECT_EQ(model.effective_context_length(), 4096);
  EXPECT_EQ(model_with(std::nullopt, false).effective_parallel_limit(), std::nullopt);
}

TEST(Model, UndeclaredKeysSurviveAReadAndAWrite) {
  const Json reply = Json::parse(R"({
    "models": [{
      "type": "llm", "key": "qwen", "vendor_rank": 3,
      "quantization": {"name": "Q4_K_M", "bits_per_weight": 4},
      "loaded_instances": [{"id": "qwen:1", "config": {"context_length": 32768, "gpu_split": "even"}, "pinned": true}],
      "max_context_length": 131072, "selected_variant": null
    }],
    "server_version": "0.3"
  })");
  const ModelsResponse read = ModelsResponse::from_json(reply);
  ASSERT_EQ(read.models.size(), 1u);
  const Model& model = read.models[0];
  EXPECT_EQ(model.loaded_instances[0].config.context_length, 32768);
  EXPECT_EQ(model.max_context_length, 131072);

  const Json written = read.to_json();
  EXPECT_EQ(written["server_version"], "0.3");
  const Json& out = written["models"][0];
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "key", "display_name", "publisher", "architecture",
                                            "quantization", "loaded_instances", "max_context_length", "format",
                                            "capabilities", "inference_ready", "size_bytes", "size_vram_bytes",
                                            "context_length", "parallel_limit", "vendor_rank",
                                            "selected_variant"}));
  EXPECT_EQ(out["quantization"], reply["models"][0]["quantization"]);
  EXPECT_EQ(out["loaded_instances"][0]["pinned"], true);
  EXPECT_EQ(out["loaded_instances"][0]["config"]["gpu_split"], "even");
  EXPECT_FALSE(out.contains("ready"));
  EXPECT_FALSE(out.contains("loaded"));
  EXPECT_EQ(ModelsResponse::from_json(written).to_json(), written);
}

TEST(Model, RepliesThatDoNotFitFailValidationNamingTheField) {
  struct Case {
    const char* reply;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"models": [{"type": "llm", "key": 5}]})", "Invalid ModelsResponse.models[0].key: must be text."},
           {R"({"models": [{"type": "llm", "key": "a", "quantization": "Q4"}]})",
            "Invalid ModelsResponse.models[0].quantization: must be an object."},
           {R"({"models": [{"type": "llm", "key": "a", "max_context_length": 4096.5}]})",
            "Invalid ModelsResponse.models[0].max_context_length: must be an integer."},
           {R"({"models": [{"key": "a"}]})", "Invalid ModelsResponse.models[0].type: is required."},
           {R"({"data": []})", "Invalid ModelsResponse.models: is required."},
           {R"([])", "Invalid ModelsResponse: must be an object."},
       }) {
    try {
      ModelsResponse::from_json(Json::parse(c.reply));
      ADD_FAILURE() << c.reply << " was accepted";
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(ChatResponse, TextJoinsTheMessageItems) {
  const ChatResponse response = ChatResponse::from_json(Json::parse(R"({
    "model_instance_id": "qwen:1",
    "output": [
      {"type": "reasoning", "content": "thinking"},
      {"type": "message", "content": "first"},
      {"type": "message"},
      {"type": "message", "content": "last"}
    ],
    "stats": {"input_tokens": 12, "tokens_per_second": 41.5, "stop_reason": "eos"},
    "response_id": "r-1"
  })"));
  EXPECT_EQ(response.text(), "first\n\nlast");
  EXPECT_EQ(response.stats.input_tokens, 12);
  EXPECT_EQ(response.stats.tokens_per_second, 41.5);
  EXPECT_EQ(response.to_json()["stats"]["stop_reason"], "eos");
  EXPECT_EQ(ChatResponse{}.text(), "");
  EXPECT_THROW(ChatResponse::from_json(Json::parse(R"({"output": ["text"]})")), ValidationError);
}

Model listed(const char* key, const char* type, std::optional<bool> ready, std::vector<const char*> instances) {
  Model out;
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
  const std::vector<Model> models = {
      listed("b-embed", "embedding", true, {}),
      listed("a", "llm", true, {}),
      listed("c", "llm", std::nullopt, {"c-1"}),
      listed("d", "llm", std::nullopt, {}),  // listed, not loaded
  };
  auto key_of = [](const std::optional<Model>& picked) { return picked ? picked->key : std::string("none"); };
  EXPECT_EQ(key_of(select_loaded_model(models, std::nullopt)), "a");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string())), "a");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("c-1"))), "c");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("c"))), "c");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("b-embed"))), "none");
  EXPECT_EQ(key_of(select_loaded_model(models, std::string("d"))), "none");
  EXPECT_EQ(key_of(select_loaded_model({}, std::nullopt)), "none");
}

}  // namespace
}  // namespace korvane::inference
