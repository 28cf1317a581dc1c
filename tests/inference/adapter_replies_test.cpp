// The adapters against scripted replies over real HTTP: request bodies as
// sent, and the tolerant (or strict) reading of unusual answers.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "core/llamacpp/client.hpp"
#include "core/lmstudio/client.hpp"
#include "core/ollama/client.hpp"
#include "core/support/errors.hpp"
#include "core/vllm/client.hpp"
#include "tests/inference/run_task.hpp"
#include "tests/inference/scripted_server.hpp"

namespace korvane {
namespace {

using inference::InferenceBackend;
using inference::InferenceBackendError;
using inference::Model;
using testing::ScriptedReply;
using testing::ScriptedServer;

using testing::failure;
using testing::run;

// The path is given without its method, unlike the keys passed to script(). A later request to the
// same path replaces the body seen here, so a test has to look before it sends the next one.
Json body_of(ScriptedServer& server, const std::string& path) { return Json::parse(server.last_body(path)); }

// ------------------------------------------------------------------ LM Studio

TEST(LMStudioAdapter, SendsTheDocumentedBodiesWithTheToken) {
  ScriptedServer server;
  server.script("POST /api/v1/chat", R"({"model_instance_id": "qwen:1", "output": [{"type": "message",
    "content": "hi"}], "stats": {"input_tokens": 3}})");
  server.script("POST /api/v1/models/load", R"({"instance_id": "qwen:2", "load_config": {}})");
  server.script("POST /api/v1/models/unload", R"({"instance_id": "qwen:2"})");
  // The base URL ends in a slash on purpose: the requests must still arrive at /api/v1/chat and
  // its siblings, with a single slash.
  lmstudio::LMStudioClient client(server.url() + "/", "tok", 5.0);

  auto reply = run(client.chat("qwen:1", "hello", 64, 0.2, "be brief"));
  EXPECT_EQ(reply.text(), "hi");
  // Comparing the dumped text rather than the parsed value makes key order part of the
  // expectation, here and in the other dump() checks. Json has to keep insertion order for this to
  // hold.
  EXPECT_EQ(body_of(server, "/api/v1/chat").dump(),
            R"({"model":"qwen:1","input":"hello","temperature":0.2,"max_output_tokens":64,"store":false,)"
            R"("system_prompt":"be brief"})");
  // An empty system prompt is left out of the body altogether, not sent as an empty string.
  run(client.chat("qwen:1", "hello", 64, 0.0, ""));
  EXPECT_FALSE(body_of(server, "/api/v1/chat").contains("system_prompt"));

  // The caller's load settings land at the top level of the body, after the fixed keys, not in a
  // nested object.
  run(client.load("qwen", Json{{"context_length", 65536}}));
  EXPECT_EQ(body_of(server, "/api/v1/models/load").dump(),
            R"({"model":"qwen","echo_load_config":true,"context_length":65536})");
  run(client.unload("qwen:2"));
  EXPECT_EQ(body_of(server, "/api/v1/models/unload").dump(), R"({"instance_id":"qwen:2"})");
  // This covers the four requests made above, so the load and unload calls are held to the same
  // token as the chats.
  for (const auto& request : server.received()) EXPECT_EQ(request.authorization, "Bearer tok") << request.path;
}

TEST(LMStudioAdapter, StrictRepliesFailWithTheirOwnTexts) {
  ScriptedServer server;
  // Only the status reaches the message; the error text in this body does not.
  server.script("GET /api/v1/models", ScriptedReply{404, R"({"error": "Unexpected endpoint"})"});
  // The row inside would be usable, but a bare array is refused because the top level has to be an
  // object.
  server.script("GET /v1/models", R"([{"id": "qwen"}])");
  server.script("POST /api/v1/models/load", R"("loaded")");
  // This reply is a JSON object, so it passes the top-level check and fails on its fields. Two are
  // off, the message without content and the fractional token count, and the test does not tell
  // which one is refused.
  server.script("POST /api/v1/chat", R"({"output": [{"type": "message"}], "stats": {"input_tokens": 2.5}})");
  lmstudio::LMStudioClient client(server.url());
  EXPECT_EQ(failure(client.models()), "LM Studio GET /api/v1/models failed: HTTP 404 Not Found.");
  EXPECT_EQ(failure(client.openai_models()), "OpenAI-compatible /v1/models returned a non-object");
  EXPECT_EQ(failure(client.load("qwen")), "model load returned a non-object");
  EXPECT_THROW(run(client.chat("qwen", "hi", 8)), ValidationError);
}

// ------------------------------------------------------------------ Ollama

TEST(OllamaAdapter, BuildsModelsFromTagsRunningRowsAndDetails) {
  ScriptedServer server;
  // Five rows go in and two models come out. "model" wins over "name" when both are present, a row
  // with only a name uses that, and the empty name, the bare string and the row without any name
  // are dropped without failing the list.
  server.script("GET /api/tags", R"({"models": [
      {"name": "coder:7b", "size": 512},
      {"model": "qwen:14b", "name": "ignored", "size": 9.5,
       "details": {"family": "tag-family", "format": "gguf", "quantization_level": "Q4_K_M"}},
      {"name": ""}, "not a row", {"size": 1}
    ]})");
  // The running row is joined to the tag row by name. It says qwen:14b, which the tag row carries
  // under "model", so only that model gets memory and a current context length.
  server.script("GET /api/ps", R"({"models": [{"name": "qwen:14b", "size_vram": 4096, "context_length": 8192}]})");
  // The largest integer among the keys ending in context_length is expected: 131072 beats 32768,
  // while 262144.0 is skipped for being a real number and "other" for its name. The 7 among the
  // capabilities is dropped in the same tolerant way.
  server.script("POST /api/show", R"({
      "details": {"family": "qwen2", "quantization_level": ""},
      "model_info": {"llama.context_length": 32768, "llama.rope.context_length": 131072,
                     "general.context_length": 262144.0, "other": 999999},
      "capabilities": ["completion", "tools", 7]
    })");
  ollama::OllamaClient client(server.url());
  // Both models get the same scripted /api/show answer.
  const std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 2u);
  const Model& coder = models[0];
  const Model& qwen = models[1];
  EXPECT_EQ(coder.key, "coder:7b");
  EXPECT_EQ(qwen.key, "qwen:14b");
  EXPECT_EQ(qwen.display_name, "qwen:14b");
  EXPECT_TRUE(qwen.ready());
  EXPECT_EQ(qwen.destination(), "qwen:14b");
  EXPECT_EQ(qwen.architecture, "qwen2");  // /api/show's details win over the tag's
  // The details from /api/show replace the tag's details as a whole. They have no format, so the
  // tag's "gguf" is not used to fill the gap.
  EXPECT_EQ(qwen.format, std::nullopt);
  // The empty level counts as absent, and the tag's Q4_K_M does not come back in its place.
  EXPECT_EQ(qwen.quantization, std::nullopt);
  EXPECT_EQ(qwen.max_context_length, 131072);
  EXPECT_EQ(qwen.capabilities, (Json{{"completion", true}, {"tools", true}}));
  EXPECT_EQ(qwen.size_bytes, std::nullopt);  // 9.5 is not an integer
  EXPECT_EQ(qwen.size_vram_bytes, 4096);
  // The context in use comes from the running row and is separate from the maximum of 131072 read
  // from the model's details.
  EXPECT_EQ(qwen.context_length, 8192);
  EXPECT_EQ(qwen.parallel_limit, std::nullopt);
  EXPECT_EQ(coder.size_bytes, 512);
  EXPECT_EQ(coder.size_vram_bytes, std::nullopt);
}

TEST(OllamaAdapter, AFailingShowLeavesOnlyTheTagRow) {
  ScriptedServer server;
  server.script("GET /api/tags", R"({"models": [{"name": "coder:7b", "size": 512,
    "details": {"family": "llama", "quantization_level": "Q8_0"}}]})");
  server.script("GET /api/ps", R"({"models": []})");
  // The failure concerns one model's details only, so the list must still succeed.
  server.script("POST /api/show", ScriptedReply{500, "boom", "text/plain"});
  ollama::OllamaClient client(server.url());
  const std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].key, "coder:7b");
  // Ready does not mean running: /api/ps lists nothing here.
  EXPECT_TRUE(models[0].ready());
  EXPECT_EQ(models[0].size_bytes, 512);
  // With no answer from /api/show, the details in the tag row are used after all.
  EXPECT_EQ(models[0].architecture, "llama");
  EXPECT_EQ(models[0].quantization, (Json{{"level", "Q8_0"}}));
  // These two have no source besides /api/show, so they stay unset instead of getting a default.
  EXPECT_EQ(models[0].max_context_length, std::nullopt);
  EXPECT_EQ(models[0].capabilities, std::nullopt);
  EXPECT_EQ(body_of(server, "/api/show"), (Json{{"model", "coder:7b"}}));
}

TEST(OllamaAdapter, ListsThatAreNotListsFailTheWholeList) {
  struct Case {
    const char* tags;
    const char* ps;
    const char* message;
  };
  // Each case breaks one of the two endpoints and leaves the other valid, so one good list cannot
  // make up for a bad one. A null or an object under "models" is not read as an empty list. The
  // last case fails earlier, while parsing, and therefore carries the request's own error text.
  for (const Case& c : std::vector<Case>{
           {R"({"models": []})", R"({"models": null})", "Ollama /api/ps returned an invalid model list"},
           {R"([])", R"({"models": []})", "Ollama /api/tags returned an invalid model list"},
           {R"({"models": {}})", R"({"models": []})", "Ollama /api/tags returned an invalid model list"},
           {R"({"models": []})", "not json", "Ollama GET /api/ps failed: the reply is not JSON."},
       }) {
    ScriptedServer server;
    server.script("GET /api/tags", c.tags);
    server.script("GET /api/ps", c.ps);
    ollama::OllamaClient client(server.url());
    EXPECT_EQ(failure(client.models()), c.message) << c.tags << " " << c.ps;
  }
}

TEST(OllamaAdapter, ChatBodyAndStatistics) {
  struct Case {
    const char* reply;
    std::string text;
    std::optional<double> tokens_per_second;
    std::optional<double> load_seconds;
  };
  // Ollama reports durations in nanoseconds. In the first case 100 tokens over 2000000000 ns give
  // 50.0 per second, and 500000000 ns of loading give 0.5 s. A zero duration yields no rate
  // instead of a division by zero. In the last case 2.5e9 is a real number, not an integer, so it
  // yields no rate either, and the missing message reads as empty text.
  for (const Case& c : std::vector<Case>{
           {R"({"model": "coder:7b", "message": {"role": "assistant", "content": "done"}, "prompt_eval_count": 7,
               "eval_count": 100, "eval_duration": 2000000000, "load_duration": 500000000})",
            "done", 50.0, 0.5},
           {R"({"message": {"content": "x"}, "eval_count": 100, "eval_duration": 0})", "x", std::nullopt,
            std::nullopt},
           {R"({"eval_count": 100, "eval_duration": 2.5e9})", "", std::nullopt, std::nullopt},
       }) {
    // A new server for each case keeps one case's script and recorded requests out of the next.
    ScriptedServer server;
    server.script("POST /api/chat", c.reply);
    ollama::OllamaClient client(server.url());
    const auto response = run(client.chat("coder:7b", "fix it", 128, 0.0, ""));
    EXPECT_EQ(response.text(), c.text) << c.reply;
    EXPECT_EQ(response.stats.tokens_per_second, c.tokens_per_second) << c.reply;
    EXPECT_EQ(response.stats.model_load_time_seconds, c.load_seconds) << c.reply;
    EXPECT_EQ(response.stats.time_to_first_token_seconds, std::nullopt);
    // The empty system prompt adds no message, so the user message stands alone.
    EXPECT_EQ(body_of(server, "/api/chat").dump(),
              R"({"model":"coder:7b","messages":[{"role":"user","content":"fix it"}],"stream":false,)"
              R"("options":{"temperature":0.0,"num_predict":128}})");
  }
  ScriptedServer server;
  server.script("POST /api/chat", R"(["not", "an", "object"])");
  ollama::OllamaClient client(server.url());
  EXPECT_EQ(failure(client.chat("m", "p", 1, 0.0, "sys")), "native /api/chat returned a non-object");
  // The request was recorded although its reply was refused, so its body can still be checked: the
  // system text comes first, ahead of the prompt.
  EXPECT_EQ(body_of(server, "/api/chat")["messages"][0], (Json{{"role", "system"}, {"content", "sys"}}));
}

TEST(OllamaAdapter, UnloadNeverFails) {
  ollama::OllamaClient down("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  // Even a refused connection ends in an empty object, so a caller cannot tell from an exception
  // that the unload did not happen.
  EXPECT_EQ(run(down.unload("coder:7b")), Json::object());
  ScriptedServer server;
  server.script("POST /api/generate", R"({"done": true, "done_reason": "unload"})");
  ollama::OllamaClient client(server.url());
  EXPECT_EQ(run(client.unload("coder:7b"))["done_reason"], "unload");
  // A keep_alive of 0 asks Ollama to drop the model at once; no prompt is sent with it.
  EXPECT_EQ(body_of(server, "/api/generate").dump(), R"({"model":"coder:7b","keep_alive":0})");
}

// ------------------------------------------------------------------ llama.cpp

TEST(LlamaCppAdapter, ReadsPropsModelsAndSlotsTolerantly) {
  struct Case {
    const char* name;
    ScriptedReply props;
    ScriptedReply listing;
    ScriptedReply slots;
    // Keys come from the non-empty string ids in the listing. Without any, the file name at the
    // end of model_path is used, trimmed of blanks and cut at either kind of slash: "
    // /models/coder/model-q4.gguf " becomes "model-q4.gguf". Failing that too, the key is
    // "default", so the list is not empty even when no reply is usable.
    std::vector<std::string> keys;
    // The nested n_ctx is preferred to the top-level one, but 0 counts as absent, which is how
    // 16384 is reached. A real number such as 4096.0 is not accepted.
    std::optional<std::int64_t> context;
    // This is the length of the /slots array. An empty array, an object or a refused request
    // leaves it unset, not zero.
    std::optional<std::int64_t> parallel;
  };
  const ScriptedReply refused{404, R"({"error": "slots disabled"})"};
  for (const Case& c : std::vector<Case>{
           {"listed ids, four slots",
            {200, R"({"default_generation_settings": {"n_ctx": 8192}})"},
            {200, R"({"data": [{"id": "coder.gguf"}, {"id": ""}, {"object": "model"}, "x"]})"},
            {200, R"([{}, {}, {}, {}])"},
            {"coder.gguf"},
            8192,
            4},
           {"file name from model_path, slots refused",
            {200, R"({"model_path": " /models/coder/model-q4.gguf "})"},
            {200, R"({"data": []})"},
            refused,
            {"model-q4.gguf"},
            std::nullopt,
            std::nullopt},
           {"windows path, zero context falls through",
            {200, R"({"default_generation_settings": {"n_ctx": 0}, "n_ctx": 16384,
                      "model_path": "C:\\models\\coder-q8.gguf"})"},
            {500, "oops", "text/plain"},
            {200, R"([])"},
            {"coder-q8.gguf"},
            16384,
            std::nullopt},
           {"nothing usable anywhere",
            {200, R"(["props as a list"])"},
            {200, R"({"data": "none"})"},
            {200, R"({"slots": 4})"},
            {"default"},
            std::nullopt,
            std::nullopt},
           {"a real context is not taken",
            {200, R"({"n_ctx": 4096.0, "model_alias": 17})"},
            {200, R"({})"},
            {200, R"([{}])"},
            {"default"},
            std::nullopt,
            1},
       }) {
    ScriptedServer server;
    server.script("GET /props", c.props);
    server.script("GET /v1/models", c.listing);
    server.script("GET /slots", c.slots);
    llamacpp::LlamaCppClient client(server.url());
    const std::vector<Model> models = run(client.models());
    std::vector<std::string> keys;
    for (const Model& model : models) {
      keys.push_back(model.key);
      EXPECT_TRUE(model.ready()) << c.name;
      // Format, architecture and capabilities are the same in all the cases, whatever the server
      // answered.
      EXPECT_EQ(model.format, "gguf") << c.name;
      EXPECT_EQ(model.architecture, "gguf") << c.name;
      EXPECT_EQ(model.capabilities, (Json{{"completion", true}, {"tools", true}})) << c.name;
      EXPECT_EQ(model.context_length, c.context) << c.name;
      // One value fills both fields: the context the server was started with is also reported as
      // the maximum.
      EXPECT_EQ(model.max_context_length, c.context) << c.name;
      EXPECT_EQ(model.parallel_limit, c.parallel) << c.name;
    }
    // Comparing the collected keys also catches an empty list, for which the checks in the loop
    // above would pass without running.
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

TEST(LlamaCppAdapter, AnUnreachableServerIsNotListedAsServing) {
  const std::string address = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  llamacpp::LlamaCppClient client(address);
  // The exception is caught by hand because the test needs server_answered() as well as the text.
  // An HTTP 500 for the listing is tolerated in the test above; having no server at all is not.
  try {
    run(client.models());
    FAIL() << "a server that is not there listed models";
  } catch (const llamacpp::LlamaCppError& error) {
    EXPECT_FALSE(error.server_answered());
    // Of the endpoints a model list asks for, /v1/models is the one whose failure is reported.
    EXPECT_EQ(std::string(error.what()), "llama.cpp GET /v1/models failed: Could not connect to " + address +
                                             " (connection refused).");
  }
}

TEST(LlamaCppAdapter, ChatReadsTimings) {
  struct Case {
    const char* reply;
    std::optional<double> tokens_per_second;
    std::optional<double> first_token;
    std::string instance;
  };
  // prompt_ms is in milliseconds, so 250 becomes 0.25 s, while the rate is taken over as it is. In
  // the second case a zero time and a rate given as text are both treated as absent, and the empty
  // model name falls back to the one asked for.
  for (const Case& c : std::vector<Case>{
           {R"({"model": "coder.gguf", "choices": [{"message": {"content": "ok"}}],
               "usage": {"prompt_tokens": 9, "completion_tokens": 2},
               "timings": {"prompt_ms": 250, "predicted_per_second": 41.5}})",
            41.5, 0.25, "coder.gguf"},
           {R"({"model": "", "choices": [], "timings": {"prompt_ms": 0, "predicted_per_second": "fast"}})",
            std::nullopt, std::nullopt, "asked-for"},
       }) {
    ScriptedServer server;
    server.script("POST /v1/chat/completions", c.reply);
    llamacpp::LlamaCppClient client(server.url());
    const auto response = run(client.chat("asked-for", "p", 16));
    EXPECT_EQ(response.stats.tokens_per_second, c.tokens_per_second);
    EXPECT_EQ(response.stats.time_to_first_token_seconds, c.first_token);
    EXPECT_EQ(response.model_instance_id, c.instance);
  }
}

// ------------------------------------------------------------------ vLLM

TEST(VLLMAdapter, ListsServedModelsOrDefault) {
  ScriptedServer server;
  // The second row stays in the list with its unreadable length unset, whereas the third is
  // dropped because its id is not a string. A bad detail costs the detail; a bad id costs the row.
  server.script("GET /v1/models", R"({"object": "list", "data": [
      {"id": "Qwen/Qwen2.5-Coder-7B", "root": "/models/qwen", "max_model_len": 32768},
      {"id": "second", "max_model_len": "long"}, {"id": 5}]})");
  vllm::VLLMClient client(server.url());
  std::vector<Model> models = run(client.models());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].key, "Qwen/Qwen2.5-Coder-7B");
  // The architecture field holds the row's "root", here a path.
  EXPECT_EQ(models[0].architecture, "/models/qwen");
  EXPECT_EQ(models[0].max_context_length, 32768);
  EXPECT_EQ(models[0].context_length, 32768);
  EXPECT_EQ(models[0].format, "vllm");
  EXPECT_EQ(models[1].max_context_length, std::nullopt);

  // Scripting the same endpoint again replaces its reply, and the same client must see the change,
  // so the list is fetched anew on each call.
  server.script("GET /v1/models", R"({"data": []})");
  models = run(client.models());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].key, "default");
  EXPECT_EQ(models[0].max_context_length, std::nullopt);

  // An empty "data" array above means a default model, but a bare array in place of the object is
  // an error.
  server.script("GET /v1/models", R"([])");
  EXPECT_EQ(failure(client.models()), "OpenAI-compatible /v1/models returned a non-object");
}

TEST(VLLMAdapter, ChatBodyAndSparseReplies) {
  ScriptedServer server;
  server.script("POST /v1/chat/completions", R"({"choices": [], "usage": {"prompt_tokens": 3}})");
  vllm::VLLMClient client(server.url(), std::nullopt);
  const auto response = run(client.chat("coder", "write", 32, 0.5, "system words"));
  EXPECT_TRUE(response.output.empty());
  EXPECT_EQ(response.text(), "");
  // The reply names no model, so the requested name is used.
  EXPECT_EQ(response.model_instance_id, "coder");
  EXPECT_EQ(response.stats.input_tokens, 3);
  EXPECT_EQ(response.stats.tokens_per_second, std::nullopt);
  EXPECT_EQ(body_of(server, "/v1/chat/completions").dump(),
            R"({"model":"coder","messages":[{"role":"system","content":"system words"},)"
            R"({"role":"user","content":"write"}],"max_tokens":32,"temperature":0.5,"stream":false})");
  // The client was built without a token, and the server records that as "-".
  EXPECT_EQ(server.received().back().authorization, "-");

  server.script("POST /v1/chat/completions", R"("text")");
  EXPECT_EQ(failure(client.chat("coder", "write", 32)), "OpenAI-compatible /v1/chat/completions returned a non-object");
}

TEST(VLLMAdapter, MetricsAreEmptyWhenTheRequestFails) {
  ScriptedServer server;
  server.script("GET /metrics", ScriptedReply{200, "vllm:num_requests_waiting 2\n", "text/plain"});
  vllm::VLLMClient client(server.url());
  // The value is parsed from plain text, not JSON, into a double under its full metric name.
  EXPECT_EQ(run(client.metrics()), (std::map<std::string, double>{{"vllm:num_requests_waiting", 2.0}}));
  vllm::VLLMClient down("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  // Unlike a model list, metrics hide a refused connection: the caller gets an empty map and no
  // exception.
  EXPECT_TRUE(run(down.metrics()).empty());
}

// ------------------------------------------------------------------ all four

// Cancels `task` once it has waited a while; returns how it ended.
template <class T>
std::exception_ptr cancelled_midway(Task<T> task) {
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  // The slot is bound to the completion handler, which is where co_spawn looks for it; without it
  // the signal would not reach the task. The handler's auto... accepts and ignores the task's
  // result, whatever T is, so a task that ends normally leaves outcome null.
  asio::co_spawn(loop, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, auto...) { outcome = error; }));
  // The delay lets the task start and reach its held request first. A signal sent before that
  // would not test a request in progress.
  asio::steady_timer soon(loop, std::chrono::milliseconds(100));
  // Terminal is the type a spawned coroutine reacts to by default; a weaker type alone would be
  // filtered out. The handler runs on the same loop as the task, so signal and task do not race
  // across threads.
  soon.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  // This returns once both the task and the timer are done, so the locals captured by reference
  // outlive their handlers.
  loop.run();
  return outcome;
}

// A name other than the first three gives the vLLM client, so kinds must be spelled as in
// kTokenSettings.
std::unique_ptr<InferenceBackend> adapter(const std::string& kind, const std::string& url,
                                          std::optional<std::string> token, double timeout = 5.0) {
  if (kind == "LM Studio") return std::make_unique<lmstudio::LMStudioClient>(url, token, timeout);
  if (kind == "Ollama") return std::make_unique<ollama::OllamaClient>(url, token, timeout);
  if (kind == "llama.cpp") return std::make_unique<llamacpp::LlamaCppClient>(url, token, timeout);
  return std::make_unique<vllm::VLLMClient>(url, token, timeout);
}

// The first string picks the adapter and is also the prefix expected in its error messages. The
// second is the text a 401 must end with. Tests that have nothing to do with tokens use the table
// just to go through the adapters.
const std::vector<std::pair<std::string, std::string>> kTokenSettings = {
    {"LM Studio", "[lmstudio] api_token in korvane.toml or LM_API_TOKEN"},
    {"Ollama", "[ollama] api_token in korvane.toml or OLLAMA_API_KEY"},
    {"llama.cpp", "[llamacpp] api_token in korvane.toml or LLAMACPP_API_KEY"},
    {"vLLM", "[vllm] api_token in korvane.toml or VLLM_API_KEY"},
};

TEST(AllAdapters, UnauthorizedNamesTheTokenSettingAndNeverTheToken) {
  for (const auto& [kind, setting] : kTokenSettings) {
    ScriptedServer server;
    server.script("GET /v1/models", ScriptedReply{401, R"({"error": "invalid api key"})"});
    auto client = adapter(kind, server.url(), "wrong-secret");
    const std::string message = failure(client->openai_models());
    EXPECT_EQ(message, kind + " GET /v1/models failed: HTTP 401 Unauthorized: the server refused the request "
                              "without a valid API token; set " + setting + ".");
    EXPECT_EQ(message.find("wrong-secret"), std::string::npos);
    // The token did go out with the request, so the check above proves it was kept out of the
    // message and not merely unused.
    EXPECT_EQ(server.received().at(0).authorization, "Bearer wrong-secret");
  }
}

TEST(AllAdapters, TransportFailuresAreAdapterErrorsWithTheirCause) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  ScriptedServer server;
  // The held reply keeps the connection open without an answer, so the short limit of the slow
  // client below is what ends the request.
  server.script("GET /v1/models", ScriptedReply{200, "{}", "application/json", /*hold=*/true});
  for (const auto& [kind, setting] : kTokenSettings) {
    auto down = adapter(kind, refused, "s3cret");
    try {
      run(down->openai_models());
      // ADD_FAILURE records the failure and goes on, so the remaining checks and adapters still
      // run.
      ADD_FAILURE() << kind << " reached a closed port";
    } catch (const InferenceBackendError& error) {
      EXPECT_EQ(std::string(error.what()),
                kind + " GET /v1/models failed: Could not connect to " + refused + " (connection refused).");
      EXPECT_FALSE(error.server_answered());
      // The adapter error keeps the underlying transport error, so callers can still find out what
      // went wrong below it.
      EXPECT_TRUE(error.cause());
    }
    auto slow = adapter(kind, server.url(), std::nullopt, 0.2);
    try {
      run(slow->openai_models());
      ADD_FAILURE() << kind << " ignored its time limit";
    } catch (const InferenceBackendError& error) {
      EXPECT_EQ(std::string(error.what()),
                kind + " GET /v1/models failed: The request to " + server.url() + " timed out after 0.2 s.");
      // Rethrowing the cause is how its type is checked: a time limit must remain recognisable as
      // a TimeoutError inside the adapter error.
      EXPECT_THROW(std::rethrow_exception(error.cause()), TimeoutError);
    }
  }
}

// Concurrent requests whose failures a model list absorbs must still pass a
// cancellation on, and as a cancellation, not as a failure.
TEST(AllAdapters, CancellingAModelListCancelsItsConcurrentRequests) {
  // One script serves the four adapters, with a held reply at the point where each has to wait.
  // Ollama gets its tags and running rows at once and then waits on two /api/show requests, one
  // per model. llama.cpp gets /props at once and waits on the other two.
  const ScriptedReply held{200, "{}", "application/json", /*hold=*/true};
  for (const auto& [kind, setting] : kTokenSettings) {
    ScriptedServer server;
    server.script("GET /api/tags", R"({"models": [{"name": "coder:7b"}, {"name": "qwen:14b"}]})");
    server.script("GET /api/ps", R"({"models": []})");
    server.script("POST /api/show", held);
    server.script("GET /api/v1/models", held);
    server.script("GET /props", R"({})");
    server.script("GET /v1/models", held);
    server.script("GET /slots", held);
    auto client = adapter(kind, server.url(), std::nullopt);
    const std::exception_ptr outcome = cancelled_midway(client->models());
    // An adapter that took the cancellation for an ordinary failed detail request would finish its
    // list, and the outcome would be null.
    EXPECT_TRUE(is_cancellation(outcome)) << kind << ": " << error_text(outcome);
  }
}

TEST(AllAdapters, BodiesThatAreNotJsonAreAdapterErrors) {
  for (const auto& [kind, setting] : kTokenSettings) {
    ScriptedServer server;
    // The chat path differs by adapter; llama.cpp and vLLM share the OpenAI-compatible one.
    server.script("POST " + std::string(kind == "LM Studio" ? "/api/v1/chat"
                                        : kind == "Ollama"  ? "/api/chat"
                                                            : "/v1/chat/completions"),
                  ScriptedReply{200, "<html>proxy error</html>", "text/html"});
    auto client = adapter(kind, server.url(), std::nullopt);
    const std::string message = failure(client->chat("m", "p", 4));
    EXPECT_NE(message.find(" failed: the reply is not JSON."), std::string::npos) << message;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the adapter's name and the method.
    EXPECT_EQ(message.rfind(kind + " POST /", 0), 0u) << message;
  }
}

}  // namespace
}  // namespace korvane
