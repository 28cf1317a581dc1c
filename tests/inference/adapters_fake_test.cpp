// The adapters against the project's fake inference servers: the main paths
// of each server's interface as the core uses them.

#include <gtest/gtest.h>

#include "core/backends/backends.hpp"
#include "core/config/config.hpp"
#include "core/llamacpp/client.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/vllm/client.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/inference/run_task.hpp"

namespace korvane {
namespace {

using fakes::FakeServer;
using inference::Model;

using testing::failure;
using testing::run;

const Model* find(const std::vector<Model>& models, const std::string& key) {
  for (const Model& model : models) {
    if (model.key == key) return &model;
  }
  return nullptr;
}

const Json kCoderScript = Json::parse(R"({
  "models": [
    {"key": "qwen2.5-coder-7b", "max_context_length": 32768, "architecture": "qwen2", "quantization": "Q4_K_M",
     "release_channel": "beta"},
    {"key": "nomic-embed", "type": "embedding"},
    {"key": "llama-3b", "load_error": "not enough memory"}
  ],
  "loaded": [{"model": "qwen2.5-coder-7b", "identifier": "coder-1", "context_length": 8192, "parallel": 4}],
  "chats": [{"match": "Review this change", "replies": ["APPROVED: looks right"]}],
  "default_reply": "KORVANE_DIRECT_OK"
})");

TEST(LMStudioOnFake, ListsModelsWithTheirInstancesAndUndeclaredFields) {
  FakeServer server("lmstudio", kCoderScript);
  lmstudio::LMStudioClient client(server.url(), std::nullopt, 10.0);
  const std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 3u);
  const Model& coder = models[0];
  EXPECT_EQ(coder.key, "qwen2.5-coder-7b");
  EXPECT_TRUE(coder.ready());
  EXPECT_EQ(coder.destination(), "coder-1");
  EXPECT_EQ(coder.effective_context_length(), 8192);
  EXPECT_EQ(coder.effective_parallel_limit(), 4);
  EXPECT_EQ(coder.max_context_length, 32768);
  EXPECT_EQ(coder.extra.value("release_channel", ""), "beta");
  EXPECT_EQ(coder.to_json()["release_channel"], "beta");
  EXPECT_FALSE(models[1].ready());
  EXPECT_EQ(models[1].type, "embedding");
  EXPECT_FALSE(models[2].ready());

  auto picked = inference::select_loaded_model(models, std::nullopt);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->key, "qwen2.5-coder-7b");
  EXPECT_FALSE(inference::select_loaded_model(models, std::string("llama-3b")));

  const Json openai = run(client.openai_models());
  ASSERT_TRUE(openai.contains("data"));
}

TEST(LMStudioOnFake, ChatsLoadsAndUnloads) {
  FakeServer server("lmstudio", kCoderScript);
  lmstudio::LMStudioClient client(server.url(), std::nullopt, 10.0);

  const auto review = run(client.chat("coder-1", "Review this change: add a test", 64, 0.0, "You review code."));
  EXPECT_EQ(review.text(), "APPROVED: looks right");
  EXPECT_EQ(review.model_instance_id, "coder-1");
  EXPECT_TRUE(review.stats.input_tokens.has_value());
  EXPECT_EQ(review.response_id, std::nullopt);  // sent with store false
  EXPECT_EQ(run(client.chat("coder-1", "Reply with exactly KORVANE_DIRECT_OK", 24)).text(), "KORVANE_DIRECT_OK");

  const Json loaded = run(client.load("qwen2.5-coder-7b", Json{{"context_length", 16384}}));
  const std::string instance = loaded.value("instance_id", "");
  ASSERT_FALSE(instance.empty());
  EXPECT_EQ(loaded["load_config"]["context_length"], 16384);
  EXPECT_EQ(find(run(client.models()), "qwen2.5-coder-7b")->loaded_instances.size(), 2u);
  EXPECT_EQ(run(client.unload(instance))["instance_id"], instance);
  EXPECT_EQ(find(run(client.models()), "qwen2.5-coder-7b")->loaded_instances.size(), 1u);

  const std::string refused = failure(client.load("llama-3b"));
  EXPECT_EQ(refused.rfind("LM Studio POST /api/v1/models/load failed: HTTP 500", 0), 0u) << refused;
  EXPECT_EQ(failure(client.unload("no-such-instance")).rfind("LM Studio POST /api/v1/models/unload failed: HTTP 404", 0),
            0u);
}

TEST(LMStudioOnFake, TheTokenGoesAsBearerAndARefusalNamesTheSetting) {
  FakeServer server("lmstudio", kCoderScript, "the-right-token");
  lmstudio::LMStudioClient good(server.url(), std::string("the-right-token"), 10.0);
  EXPECT_EQ(run(good.models()).size(), 3u);
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    lmstudio::LMStudioClient bad(server.url(), token, 10.0);
    const std::string message = failure(bad.models());
    EXPECT_EQ(message.rfind("LM Studio GET /api/v1/models failed: HTTP 401", 0), 0u) << message;
    EXPECT_NE(message.find("[lmstudio] api_token in korvane.toml or LM_API_TOKEN"), std::string::npos) << message;
    EXPECT_EQ(message.find("right-token"), std::string::npos);
  }
}

TEST(OllamaOnFake, ListsEveryModelAsReadyAndSeesWhatIsRunning) {
  FakeServer server("ollama", Json::parse(R"({
    "models": [{"key": "qwen2.5-coder:7b", "max_context_length": 32768, "architecture": "qwen2",
                "quantization": "Q4_K_M", "size_bytes": 4683073536}],
    "default_reply": "KORVANE_DIRECT_OK"
  })"));
  ollama::OllamaClient client(server.url(), std::nullopt, 10.0);
  std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].key, "qwen2.5-coder:7b");
  EXPECT_TRUE(models[0].ready());
  EXPECT_EQ(models[0].destination(), "qwen2.5-coder:7b");
  EXPECT_EQ(models[0].architecture, "qwen2");
  EXPECT_EQ(models[0].quantization, (Json{{"level", "Q4_K_M"}}));
  EXPECT_EQ(models[0].max_context_length, 32768);
  EXPECT_EQ(models[0].size_bytes, 4683073536);
  EXPECT_EQ(models[0].capabilities, (Json{{"completion", true}, {"tools", true}}));
  EXPECT_EQ(models[0].context_length, std::nullopt);  // not running yet

  const auto reply = run(client.chat("qwen2.5-coder:7b", "Reply with exactly KORVANE_DIRECT_OK", 24));
  EXPECT_EQ(reply.text(), "KORVANE_DIRECT_OK");
  EXPECT_EQ(reply.model_instance_id, "qwen2.5-coder:7b");
  EXPECT_TRUE(reply.stats.total_output_tokens.has_value());

  models = run(client.models());
  EXPECT_TRUE(models[0].context_length.has_value());  // loaded by the chat
  EXPECT_TRUE(models[0].size_vram_bytes.has_value());
  EXPECT_EQ(run(client.unload("qwen2.5-coder:7b")).value("done_reason", ""), "unload");
  EXPECT_EQ(run(client.models())[0].context_length, std::nullopt);
}

TEST(LlamaCppOnFake, ReadsContextAndSlotsAndWhatTheServerLeavesOut) {
  const Json model = Json::parse(R"({"key": "coder", "max_context_length": 32768, "path": "coder/model-q4.gguf"})");
  FakeServer full("llamacpp", Json{{"models", Json::array({model})},
                                   {"loaded", Json::array({{{"model", "coder"}, {"context_length", 8192}, {"parallel", 3}}})}});
  llamacpp::LlamaCppClient client(full.url(), std::nullopt, 10.0);
  std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].context_length, 8192);
  EXPECT_EQ(models[0].effective_parallel_limit(), 3);
  EXPECT_TRUE(models[0].ready());
  const auto reply = run(client.chat(models[0].destination(), "Reply with exactly KORVANE_DIRECT_OK", 24));
  EXPECT_TRUE(reply.stats.tokens_per_second.has_value());
  EXPECT_TRUE(reply.stats.time_to_first_token_seconds.has_value());

  // Without /slots and without a model list: no parallel limit, and the key
  // is the file the server was started with.
  FakeServer sparse("llamacpp",
                    Json{{"models", Json::array({model})},
                         {"loaded", Json::array({{{"model", "coder"}, {"context_length", 8192}}})},
                         {"llamacpp", {{"slots", false}, {"list_models", false}}}});
  llamacpp::LlamaCppClient sparse_client(sparse.url(), std::nullopt, 10.0);
  models = run(sparse_client.models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].key, "model-q4.gguf");
  EXPECT_EQ(models[0].parallel_limit, std::nullopt);
  EXPECT_EQ(models[0].context_length, 8192);
}

TEST(VLLMOnFake, ListsServedModelsChatsAndReadsMetrics) {
  FakeServer server("vllm", Json::parse(R"({
    "models": [{"key": "Qwen/Qwen2.5-Coder-7B-Instruct", "max_context_length": 32768}],
    "loaded": [{"model": "Qwen/Qwen2.5-Coder-7B-Instruct", "context_length": 16384}],
    "default_reply": "KORVANE_DIRECT_OK"
  })"));
  vllm::VLLMClient client(server.url(), std::nullopt, 10.0);
  const std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].max_context_length, 16384);
  EXPECT_EQ(models[0].format, "vllm");
  const auto reply = run(client.chat(models[0].destination(), "Reply with exactly KORVANE_DIRECT_OK", 24, 0.0, "Be exact."));
  EXPECT_EQ(reply.text(), "KORVANE_DIRECT_OK");
  EXPECT_TRUE(reply.stats.input_tokens.has_value());
  const auto metrics = run(client.metrics());
  EXPECT_EQ(metrics.count("vllm:num_requests_running"), 1u);
  EXPECT_EQ(metrics.count("vllm:num_requests_waiting"), 1u);
}

TEST(FactoryOnFake, TheConfiguredBackendTalksToItsServer) {
  for (const char* flavor : {"lmstudio", "ollama", "llamacpp", "vllm"}) {
    FakeServer server(flavor, kCoderScript);
    config::Config config;
    config.inference.backend = *config::parse_backend(flavor);
    config.lmstudio.base_url = config.ollama.base_url = config.llamacpp.base_url = config.vllm.base_url =
        server.url() + "/";
    auto backend = backends::create_inference_backend(config, 10.0);
    const std::vector<Model> models = run(backend->models());
    ASSERT_FALSE(models.empty()) << flavor;
    auto picked = inference::select_loaded_model(models, std::nullopt);
    ASSERT_TRUE(picked) << flavor;
    EXPECT_EQ(run(backend->chat(picked->destination(), "Reply with exactly KORVANE_DIRECT_OK", 24)).text(),
              "KORVANE_DIRECT_OK")
        << flavor;
    run(backend->close());
  }
}

}  // namespace
}  // namespace korvane
