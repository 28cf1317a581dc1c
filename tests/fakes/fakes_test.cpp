// The fakes themselves: each flavour answers in its server's documented
// shapes, the capacity model behaves like a server under load, the fake
// `lms` reflects the live state, and the real `opencode` completes scripted
// runs against the agent endpoint.

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::fakes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one HTTP reply in two forms, because not every reply is a single JSON value. `text` is the
// raw body, which the stream tests split into lines. `body` is the parse of the whole text and is
// a discarded value when that text is a stream of several lines.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
  httplib::Headers headers;
};

// Blocks until the reply is complete. A method other than "GET" goes out as a POST, and a GET
// ignores `body`. HTTP error statuses come back as normal answers for the test to check.
Answer send(const FakeServer& server, const std::string& method, const std::string& path, const Json& body = Json(),
            const httplib::Headers& headers = {}) {
  httplib::Client client("127.0.0.1", server.port());
  // Replies can be held back on purpose, by a scripted stall or by waiting for a slot, so the read
  // limit is far above the longest scripted delay.
  client.set_read_timeout(60);
  auto result = method == "GET" ? client.Get(path.c_str(), headers)
                                : client.Post(path.c_str(), headers, body.dump(), "application/json");
  // An empty result means that no HTTP reply arrived at all, which is different from a 4xx or 5xx
  // answer. Throwing keeps a transport failure from passing as status 0.
  if (!result) throw std::runtime_error(path + ": " + httplib::to_string(result.error()));
  // Parsing with exceptions off lets event streams and line-by-line replies through. Their `body`
  // is then discarded and the caller reads `text`.
  Answer answer{result->status, Json::parse(result->body, nullptr, false), result->body, result->headers};
  return answer;
}

// Sends `count` requests at once and returns when all have been answered.
std::vector<Answer> send_concurrently(const FakeServer& server, const std::string& path, const Json& body, int count) {
  // The vector gets its full size before any thread starts, so each thread writes its own element
  // without a lock and nothing is reallocated. Answers are in order of index, not of completion.
  std::vector<Answer> answers(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads start. The other
  // captures are references, which stay valid because the threads are joined before the function
  // returns.
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = send(server, "POST", path, body); });
  for (auto& thread : threads) thread.join();
  return answers;
}

// Polls the state until `ready` holds; fails the test after a generous limit.
Json wait_for_state(const FakeServer& server, const std::function<bool(const Json&)>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // A fresh snapshot is taken on each pass and tested before the deadline is, so a condition
    // that becomes true on the last poll still counts as reached.
    Json state = server.state();
    if (ready(state)) return state;
    if (std::chrono::steady_clock::now() > give_up) {
      // ADD_FAILURE marks the test as failed without leaving it, which a function with a return
      // value needs. The caller goes on with the last state seen, so its later checks may fail
      // too.
      ADD_FAILURE() << "state never reached the expected condition: " << state.dump();
      return state;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Splits at newlines and drops empty lines; a last line without a newline is kept. For "a\n\nb"
// the ends found are 1, 2 and 4, which gives "a", nothing for the empty stretch at 2, and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Taking the size as the end makes the next `start` one past the text, which ends the loop
    // after an unterminated last line.
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The data lines of a server-sent event stream, parsed; "[DONE]" as a string.
std::vector<Json> sse_events(const std::string& text) {
  std::vector<Json> events;
  for (const auto& line : lines_of(text)) {
    // Lines of the stream that carry no data are passed over. The prefix is six characters long,
    // hence the `substr(6)` that follows.
    if (line.rfind("data: ", 0) != 0) continue;
    const std::string data = line.substr(6);
    // "[DONE]" is not JSON and would make the parser throw, so it is wrapped as a string. Any
    // other malformed event does throw here and fails the test.
    events.push_back(data == "[DONE]" ? Json(data) : Json::parse(data));
  }
  return events;
}

// Unlike `sse_events`, this keeps a malformed line as a discarded value, so the result has as many
// entries as there are non-empty lines. Callers reading mixed output check `is_object()` before
// they index.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> parsed;
  for (const auto& line : lines_of(text)) parsed.push_back(Json::parse(line, nullptr, false));
  return parsed;
}

// The arguments are taken by value because a coroutine can resume after the caller's temporaries
// are gone; copies in its own frame cannot dangle. The result is empty when `limit` passes before
// the program ends.
Task<std::optional<process::Completed>> run_task(std::vector<std::string> argv, Environment environment, fs::path cwd,
                                                 std::chrono::seconds limit) {
  process::Options options;
  options.argv = std::move(argv);
  options.environment = std::move(environment);
  options.working_directory = std::move(cwd);
  // `child` is a local of the coroutine, so it stays alive for as long as `communicate` is being
  // awaited.
  auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
  co_return co_await async::with_timeout(process::communicate(child), limit);
}

// The blocking form of `run_task`, for use outside a coroutine. A non-zero exit is returned in
// `status` for the test to check, while running out of time throws, since there is then no result
// to return.
process::Completed run(std::vector<std::string> argv, Environment environment = {}, fs::path cwd = {},
                       std::chrono::seconds limit = 60s) {
  auto done = async::run_blocking(run_task(std::move(argv), std::move(environment), std::move(cwd), limit));
  if (!done) throw std::runtime_error("command did not finish in time");
  return *done;
}

// Runs the fake `lms` against this server and waits for it. The server's own environment tells the
// program where to connect; `extra` is appended to it and is how a test asks for a fault.
process::Completed lms(const FakeServer& server, std::vector<std::string> args, Environment extra = {}) {
  args.insert(args.begin(), fake_lms_path().string());
  Environment environment = server.lms_environment();
  environment.insert(environment.end(), extra.begin(), extra.end());
  return run(std::move(args), std::move(environment));
}

// `stream` is written even when false, because the Ollama chat interface streams when the field is
// absent and the reply would then not parse as one object.
Json chat_body(const std::string& model, const std::string& user, bool stream = false) {
  return Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", user}}})}, {"stream", stream}};
}

// The smallest script with a model ready to answer. Tests copy it and change entries such as
// `loaded[0]["parallel"]`, so the loaded model has to stay at index 0. The explicit `Json::array`
// calls matter: nested braces alone can turn a list of string-and-value pairs into an object.
const Json kOneModel = {{"models", Json::array({Json{{"key", "coder"}, {"size_bytes", 1000}}})},
                        {"loaded", Json::array({Json{{"model", "coder"}}})}};

// ------------------------------------------------------------------ flavours

TEST(FakeInference, LmStudioRestAnswersInItsOwnShapes) {
  // Each model stands for one behaviour: a normal one with an undeclared field, an embedding
  // model, one that fails to load, one that refuses each unload, and one that refuses just the
  // first. The last two are loaded from the start so that there is something to unload.
  Json script = {{"models", Json::array({Json{{"key", "org/coder-7b"}, {"size_bytes", 4'000'000'000LL},
                                              {"max_context_length", 32768}, {"vendor_note", "kept"}},
                                         Json{{"key", "embedder"}, {"type", "embedding"}},
                                         Json{{"key", "broken"}, {"load_error", "Failed to load the model."}},
                                         Json{{"key", "sticky"}, {"unload_error", "Unload failed."}},
                                         Json{{"key", "flaky"}, {"unload_failures", 1}}})},
                 {"loaded", Json::array({Json{{"model", "org/coder-7b"}, {"context_length", 8192}, {"parallel", 3}},
                                         Json{{"model", "sticky"}}, Json{{"model", "flaky"}}})},
                 {"chats", Json::array({Json{{"match", "review"}, {"replies", Json::array({"first", "second"})}}})}};
  FakeServer server("lmstudio", script);

  const Json models = send(server, "GET", "/api/v1/models").body["models"];
  // This has to stop the test on a mismatch, since the lines below index a const array, where an
  // index past the end is undefined behaviour.
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0]["key"], "org/coder-7b");
  EXPECT_EQ(models[0]["loaded_instances"][0]["id"], "org/coder-7b");
  // The value is the 8192 of the loaded instance, not the model's maximum of 32768.
  EXPECT_EQ(models[0]["loaded_instances"][0]["config"]["context_length"], 8192);
  EXPECT_EQ(models[0]["loaded_instances"][0]["config"]["parallel"], 3);
  // The script names no quantization, so this is the fake's own default.
  EXPECT_EQ(models[0]["quantization"]["name"], "Q4_K_M");
  EXPECT_EQ(models[0]["vendor_note"], "kept") << "undeclared fields pass through";
  EXPECT_FALSE(models[0].contains("estimate_bytes"));
  EXPECT_EQ(models[1]["type"], "embedding");
  EXPECT_FALSE(models[1].contains("capabilities"));

  // A second REST load of the same model is a second instance, named as
  // LM Studio names it.
  const Answer load = send(server, "POST", "/api/v1/models/load",
                           {{"model", "org/coder-7b"}, {"echo_load_config", true}, {"context_length", 4096}});
  ASSERT_EQ(load.status, 200) << load.text;
  // The first instance has the bare key as its id, and the second gets ":2". The two keep separate
  // settings: 8192 tokens of context for the first, 4096 for this one.
  EXPECT_EQ(load.body["instance_id"], "org/coder-7b:2");
  EXPECT_EQ(load.body["status"], "loaded");
  EXPECT_EQ(load.body["load_config"]["context_length"], 4096);
  // An unknown model gives 404, while a known one whose load is scripted to fail gives 500 with
  // the scripted text.
  EXPECT_EQ(send(server, "POST", "/api/v1/models/load", {{"model", "missing"}}).status, 404);
  const Answer refused = send(server, "POST", "/api/v1/models/load", {{"model", "broken"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["error"]["message"], "Failed to load the model.");
  EXPECT_EQ(send(server, "POST", "/api/v1/models/unload", {{"instance_id", "sticky"}}).status, 500);
  // A passing fault: only the first unload fails.
  EXPECT_EQ(send(server, "POST", "/api/v1/models/unload", {{"instance_id", "flaky"}}).status, 500);
  // `unload_failures` is 1, so the call above used up the only failure and the same request now
  // succeeds.
  EXPECT_EQ(send(server, "POST", "/api/v1/models/unload", {{"instance_id", "flaky"}}).status, 200);

  // Chats take the scripted replies in order; the last one repeats.
  const Json chat = {{"model", "org/coder-7b"}, {"input", "please review"}, {"max_output_tokens", 50}, {"store", false}};
  // The input "please review" contains the scripted match "review", which selects this list of
  // replies. Two instances of the model are loaded by now, and the request by model key is
  // answered by the first.
  const Answer first = send(server, "POST", "/api/v1/chat", chat);
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body["output"][0], (Json{{"type", "message"}, {"content", "first"}}));
  EXPECT_EQ(first.body["model_instance_id"], "org/coder-7b");
  EXPECT_TRUE(first.body["stats"]["time_to_first_token_seconds"].is_number());
  EXPECT_FALSE(first.body.contains("response_id")) << "store false keeps no response";
  EXPECT_EQ(send(server, "POST", "/api/v1/chat", chat).body["output"][0]["content"], "second");
  // The list holds two replies, so this third request is past its end and gets "second" again.
  EXPECT_EQ(send(server, "POST", "/api/v1/chat", chat).body["output"][0]["content"], "second");

  const Answer unload = send(server, "POST", "/api/v1/models/unload", {{"instance_id", "org/coder-7b:2"}});
  EXPECT_EQ(unload.body, (Json{{"instance_id", "org/coder-7b:2"}}));
  // The instance went away with the call above, so unloading it a second time finds nothing.
  EXPECT_EQ(send(server, "POST", "/api/v1/models/unload", {{"instance_id", "org/coder-7b:2"}}).status, 404);

  const Json listed = send(server, "GET", "/v1/models").body;
  EXPECT_EQ(listed["object"], "list");
  EXPECT_EQ(listed["data"][0]["id"], "org/coder-7b");

  // The request log holds what the client sent.
  const Json requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/api/v1/models");
  // Without this flag the checks inside the loop would pass even if no chat had been logged.
  bool saw_chat = false;
  for (const auto& request : requests)
    if (request["path"] == "/api/v1/chat") {
      saw_chat = true;
      EXPECT_EQ(request["body"]["store"], false);
      EXPECT_EQ(request["status"], 200);
    }
  EXPECT_TRUE(saw_chat);
}

// The third constructor argument is the token the server demands. A missing token and a wrong one
// are both refused with 401.
TEST(FakeInference, TokenGuardsTheServerButNotTheAdminInterface) {
  FakeServer server("lmstudio", kOneModel, "secret");
  EXPECT_EQ(send(server, "GET", "/api/v1/models").status, 401);
  EXPECT_EQ(send(server, "GET", "/api/v1/models", Json(), {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(send(server, "GET", "/api/v1/models", Json(), {{"Authorization", "Bearer secret"}}).status, 200);
  // `state()` is called without giving it a token and still returns the one loaded instance, which
  // shows that the test's own access does not depend on the guard.
  EXPECT_EQ(server.state()["instances"].size(), 1u);
  // The first call above sent no Authorization header, so its log entry must show none.
  EXPECT_EQ(server.requests()[0]["headers"].contains("Authorization"), false);
}

TEST(FakeInference, OllamaListsChatsUnloadsAndPulls) {
  // There is no "loaded" list, so the model is on disk but not running. The chat reply is given as
  // a token count instead of a text, which makes the fake produce filler of that length. One pull
  // fails and the other has two layers, of 100 and 300.
  Json script = {{"models", Json::array({Json{{"key", "coder:7b"}, {"architecture", "qwen2"}, {"max_context_length", 32768},
                                              {"size_bytes", 512}}})},
                 {"chats", Json::array({Json{{"replies", Json::array({Json{{"tokens", 5}}})}}})},
                 {"pulls", {{"broken:1b", {{"error", "pull model manifest: file does not exist"}}},
                            {"tiny:1b", {{"layers", Json::array({100, 300})}, {"seconds", 0.05}}}}}};
  FakeServer server("ollama", script);

  const Json tags = send(server, "GET", "/api/tags").body["models"];
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["name"], "coder:7b");
  EXPECT_EQ(tags[0]["size"], 512);
  EXPECT_EQ(tags[0]["details"]["family"], "qwen2");
  EXPECT_EQ(tags[0]["details"]["quantization_level"], "Q4_K_M");
  EXPECT_TRUE(send(server, "GET", "/api/ps").body["models"].empty()) << "nothing runs before the first use";

  const Json shown = send(server, "POST", "/api/show", {{"model", "coder:7b"}}).body;
  // The key is built from the model's architecture, "qwen2", so a reader has to know the family
  // before it can find the context length.
  EXPECT_EQ(shown["model_info"]["qwen2.context_length"], 32768);
  EXPECT_EQ(shown["capabilities"], Json::array({"completion", "tools"}));
  EXPECT_EQ(send(server, "POST", "/api/show", {{"model", "nope"}}).status, 404);

  Json chat = chat_body("coder:7b", "hello");
  // The limit of 100 is well above the 5 scripted tokens, so the answer is not cut short.
  chat["options"] = {{"temperature", 0}, {"num_predict", 100}};
  const Answer answer = send(server, "POST", "/api/chat", chat);
  ASSERT_EQ(answer.status, 200) << answer.text;
  // Five tokens come out as five words, which agrees with the `eval_count` of 5 below.
  EXPECT_EQ(answer.body["message"]["content"], "lorem ipsum dolor sit amet");
  EXPECT_EQ(answer.body["done"], true);
  EXPECT_EQ(answer.body["eval_count"], 5);
  EXPECT_GT(answer.body["eval_duration"].get<std::int64_t>(), 0);
  const Json running = send(server, "GET", "/api/ps").body["models"];
  // The chat itself loaded the model: `/api/ps` was empty before it and now lists one.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(running[0]["context_length"].is_number_integer());

  // Streamed by default: one line per token, then the closing figures.
  const Answer streamed = send(server, "POST", "/api/chat", {{"model", "coder:7b"}, {"messages", chat["messages"]}});
  const auto lines = json_lines(streamed.text);
  // Five token lines and one closing line make six.
  ASSERT_EQ(lines.size(), 6u) << streamed.text;
  EXPECT_EQ(lines.back()["done"], true);
  EXPECT_EQ(lines.front()["done"], false);

  // A generate request with no prompt and `keep_alive` 0 asks the server to unload the model,
  // which the next `/api/ps` confirms.
  const Answer unloaded = send(server, "POST", "/api/generate", {{"model", "coder:7b"}, {"keep_alive", 0}});
  EXPECT_EQ(unloaded.body["done_reason"], "unload");
  EXPECT_TRUE(send(server, "GET", "/api/ps").body["models"].empty());

  // Pull progress per layer, as the download reader sums it.
  const auto pulled = json_lines(send(server, "POST", "/api/pull", {{"model", "tiny:1b"}, {"stream", true}}).text);
  ASSERT_FALSE(pulled.empty());
  EXPECT_EQ(pulled.back()["status"], "success");
  // Later lines overwrite earlier ones for the same digest, so each map ends with the last figure
  // per layer. The maps are equal just when both layers finished, here 100 of 100 and 300 of 300.
  std::map<std::string, std::int64_t> completed, totals;
  for (const auto& line : pulled)
    if (line.contains("digest")) {
      completed[line["digest"]] = line["completed"];
      totals[line["digest"]] = line["total"];
    }
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(completed, totals);
  // A finished pull adds its model to the list, next to the one from the script.
  EXPECT_EQ(send(server, "GET", "/api/tags").body["models"].size(), 2u);

  // The failure arrives as a line of the stream, so it is read from the last line and not from the
  // HTTP status.
  const auto broken = json_lines(send(server, "POST", "/api/pull", {{"model", "broken:1b"}}).text);
  EXPECT_EQ(broken.back(), (Json{{"error", "pull model manifest: file does not exist"}}));
}

TEST(FakeInference, LlamaServerAndVllmDescribeTheirOneModel) {
  const Json models = {{"models", Json::array({Json{{"key", "model-q4.gguf"}, {"max_context_length", 16384}}})},
                       {"loaded", Json::array({Json{{"model", "model-q4.gguf"}, {"context_length", 16384}, {"parallel", 4}}})}};
  {
    // The braces limit this server's life, so it is gone before the vLLM one below starts.
    FakeServer server("llamacpp", models);
    const Json props = send(server, "GET", "/props").body;
    EXPECT_EQ(props["default_generation_settings"]["n_ctx"], 16384);
    EXPECT_EQ(props["total_slots"], 4);
    // The 4 parallel requests of the loaded instance appear twice: as `total_slots` and as the
    // number of entries here.
    EXPECT_EQ(send(server, "GET", "/slots").body.size(), 4u);
    EXPECT_EQ(send(server, "GET", "/v1/models").body["data"][0]["id"], "model-q4.gguf");
    // This flavour answers whatever model name is sent, whereas vLLM below rejects a name it does
    // not serve. The script has no chats, so the fake's default text "Done." comes back.
    const Answer chat = send(server, "POST", "/v1/chat/completions", chat_body("anything", "hi"));
    ASSERT_EQ(chat.status, 200) << chat.text;
    EXPECT_EQ(chat.body["choices"][0]["message"]["content"], "Done.");
    EXPECT_TRUE(chat.body["timings"]["prompt_ms"].is_number());
    EXPECT_TRUE(chat.body["timings"]["predicted_per_second"].is_number());

    // A server started without its slots endpoint, reporting less.
    Json reduced = models;
    // The context size is 0 in the usual place and 8192 at the top level, so a reader that looks
    // only at the first would find no usable value. `set_script` applies this to the running
    // server.
    reduced["llamacpp"] = {{"slots", false}, {"props", {{"default_generation_settings", {{"n_ctx", 0}}}, {"n_ctx", 8192}}}};
    server.set_script(reduced);
    EXPECT_EQ(send(server, "GET", "/slots").status, 501);
    EXPECT_EQ(send(server, "GET", "/props").body["n_ctx"], 8192);
  }
  {
    FakeServer server("vllm", models);
    const Json listed = send(server, "GET", "/v1/models").body["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["max_model_len"], 16384);
    EXPECT_EQ(listed[0]["owned_by"], "vllm");
    const Answer missing = send(server, "POST", "/v1/chat/completions", chat_body("other", "hi"));
    EXPECT_EQ(missing.status, 404);
    // The vLLM error has its `type` at the top level, unlike the LM Studio errors, which sit under
    // "error".
    EXPECT_EQ(missing.body["type"], "NotFoundError");
  }
}

// ------------------------------------------------------------------ agent endpoint

TEST(FakeInference, AgentStepsFollowEachSessionAndStreamAsOpenAiChunks) {
  // The scripted error does not count as a step of its own. It comes before step 0, the `write`
  // call, and the closing text is step 1; the names in the log at the end of the test follow this
  // numbering.
  Json script = kOneModel;
  script["agents"] = Json::array(
      {Json{{"match", "task-a"},
            {"steps", Json::array({Json{{"error", {{"status", 503}, {"message", "busy"}, {"retry_after_ms", 50}}}},
                                   Json{{"tool", "write"}, {"args", {{"filePath", "src/a.txt"}, {"content", "é alpha"}}}},
                                   Json{{"text", "Finished task a."}}})}}});
  script["title"] = "A short title";
  FakeServer server("lmstudio", script);

  auto agent_request = [](int done_steps) {
    // The working folder in the system message is more than decoration: the fake takes it from
    // here to turn a relative `filePath` into an absolute one.
    Json messages = Json::array({Json{{"role", "system"}, {"content", "env\n  Working directory: /work/tree\n"}},
                                 Json{{"role", "user"}, {"content", "\"task-a: write it\""}}});
    // One assistant message with its tool result is added for each finished step. This history is
    // how the server learns which step comes next.
    for (int i = 0; i < done_steps; ++i) {
      messages.push_back({{"role", "assistant"}, {"content", ""}});
      messages.push_back({{"role", "tool"}, {"tool_call_id", "x"}, {"content", "ok"}});
    }
    return Json{{"model", "coder"}, {"messages", messages}, {"tools", Json::array({Json{{"type", "function"}}})},
                {"stream", true}, {"stream_options", {{"include_usage", true}}}};
  };
  // The session header separates the two conversations, whose messages are otherwise identical.
  // Without it the second session could not get an error of its own.
  const httplib::Headers one = {{"x-opencode-session-id", "ses_one"}}, two = {{"x-opencode-session-id", "ses_two"}};

  // Each session gets the scripted error once, with a short retry hint.
  for (const auto& session : {one, two}) {
    const Answer refused = send(server, "POST", "/v1/chat/completions", agent_request(0), session);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.headers.find("retry-after-ms")->second, "50");
  }
  // The same request as before in session one. Its error has been spent, so the step behind it is
  // served.
  const Answer step = send(server, "POST", "/v1/chat/completions", agent_request(0), one);
  ASSERT_EQ(step.status, 200) << step.text;
  const auto events = sse_events(step.text);
  // This guards the `size() - 2` below as well as checking that role, call, usage and end marker
  // can all be there.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(events.back(), "[DONE]");
  // The request asked for usage, which arrives in an event of its own just before "[DONE]", with
  // an empty `choices` list.
  const Json& usage = events[events.size() - 2];
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_GT(usage["usage"]["completion_tokens"].get<int>(), 0);
  std::string arguments, name, finish;
  for (const auto& event : events) {
    // The end marker is a string and the usage event has no choices, so both must be skipped
    // before `choices[0]` is read.
    if (!event.is_object() || event["choices"].empty()) continue;
    const Json& choice = event["choices"][0];
    if (choice["finish_reason"].is_string()) finish = choice["finish_reason"];
    if (!choice["delta"].contains("tool_calls")) continue;
    const Json& call = choice["delta"]["tool_calls"][0];
    // The piece of the call that carries an id also carries the name. The arguments may be spread
    // over several pieces and are sure to be valid JSON only once joined.
    if (call.contains("id")) name = call["function"]["name"];
    arguments += call["function"]["arguments"].get<std::string>();
  }
  EXPECT_EQ(name, "write");
  EXPECT_EQ(finish, "tool_calls");
  // "src/a.txt" was joined to the folder "/work/tree" from the system message. The accented letter
  // checks that splitting the text into chunks does not damage UTF-8.
  EXPECT_EQ(Json::parse(arguments), (Json{{"filePath", "/work/tree/src/a.txt"}, {"content", "é alpha"}}));

  // The step follows the conversation: one assistant message done, next step.
  Json later = agent_request(1);
  later["stream"] = false;
  // Session two never received step 0, yet it gets step 1, because the step is derived from the
  // messages sent and not from a count of earlier answers.
  const Answer last = send(server, "POST", "/v1/chat/completions", later, two);
  EXPECT_EQ(last.body["choices"][0]["message"]["content"], "Finished task a.");
  EXPECT_EQ(last.body["choices"][0]["finish_reason"], "stop");

  // Title requests carry no tools and ask for a title; a limit cuts answers.
  Json title = {{"model", "coder"},
                {"max_tokens", 32000},
                {"messages", Json::array({Json{{"role", "system"}, {"content", "You are a title generator. ..."}},
                                          Json{{"role", "user"}, {"content", "\"task-a: write it\""}}})}};
  // The user text still contains "task-a", so the title rule has to win over the agent match. The
  // missing `tools` and the wording of the system message tell the two apart.
  EXPECT_EQ(send(server, "POST", "/v1/chat/completions", title).body["choices"][0]["message"]["content"], "A short title");
  title["max_tokens"] = 1;
  const Json cut = send(server, "POST", "/v1/chat/completions", title).body;
  // With a limit of one token, "A short title" is cut after its first word and the finish reason
  // changes to "length".
  EXPECT_EQ(cut["choices"][0]["message"]["content"], "A");
  EXPECT_EQ(cut["choices"][0]["finish_reason"], "length");

  std::vector<std::string> answers;
  // The log is in order of arrival: one error per session, step 0 for session one, step 1 for
  // session two, then both title requests. A request without an "answer" entry would show as an
  // empty string and fail the comparison.
  for (const auto& request : server.requests()) answers.push_back(request.value("answer", ""));
  EXPECT_EQ(answers, (std::vector<std::string>{"agents[0] error before step 0", "agents[0] error before step 0",
                                               "agents[0] step 0", "agents[0] step 1", "title", "title"}));
}

// ------------------------------------------------------------------ capacity

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  // An empty list gives 0 and avoids a division by zero.
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

TEST(FakeInference, ThroughputPerRequestFallsPastTheSlotCount) {
  // Two slots; one stream at most 100 tokens/s, all streams together 150.
  Json script = kOneModel;
  script["loaded"][0]["parallel"] = 2;
  // These figures set the expected speeds. One stream alone is held to 100 tokens per second by
  // the stream limit; two share 150 and get 75 each. That is below the 90 which the first
  // comparison allows, with room for timing noise.
  script["capacity"] = {{"tokens_per_second", 150}, {"stream_tokens_per_second", 100}, {"ttft_seconds", 0.01},
                        {"ttft_growth_seconds", 0}};
  script["chats"] = Json::array({Json{{"replies", Json::array({Json{{"tokens", 21}}})}}});
  FakeServer server("lmstudio", script);
  const Json body = {{"model", "coder"}, {"input", "work"}, {"store", false}};

  // Runs one batch and returns just the generations it added, by skipping those that were there
  // before. Two rounds must not overlap, or each would also pick up entries of the other.
  auto round = [&](int concurrency) {
    const auto before = server.state()["generations"].size();
    for (const auto& answer : send_concurrently(server, "/api/v1/chat", body, concurrency))
      EXPECT_EQ(answer.status, 200) << answer.text;
    Json generations = server.state()["generations"];
    return std::vector<Json>(generations.begin() + static_cast<std::ptrdiff_t>(before), generations.end());
  };
  // The decode speed as the server recorded it, which leaves out the time a request waited for a
  // slot.
  auto speeds = [](const std::vector<Json>& generations) {
    std::vector<double> out;
    for (const auto& g : generations) out.push_back(g["tokens_per_second"].get<double>());
    return out;
  };
  // Tokens divided by the whole time from arrival to end, so waiting lowers this figure even when
  // decoding is as fast as before.
  auto throughputs = [](const std::vector<Json>& generations) {
    std::vector<double> out;
    for (const auto& g : generations) out.push_back(g["output_tokens"].get<double>() / g["total_seconds"].get<double>());
    return out;
  };

  const auto alone = round(1);
  const auto pair = round(2);
  // Two streams share the machine's rate: each is slower than one alone.
  EXPECT_LT(mean(speeds(pair)), 0.9 * mean(speeds(alone)));

  // `round` blocks until its requests are answered, so it runs in a thread of its own while this
  // one watches the queue. Its result is dropped, and the generations are read from the state
  // afterwards.
  std::thread load([&] { round(4); });
  const Json busy = wait_for_state(server, [](const Json& s) { return s["in_flight"] == 4; });
  // Four requests are in flight and two slots are taken, which leaves two waiting.
  EXPECT_EQ(busy["queued"], 2) << "requests past the slot count wait";
  EXPECT_EQ(busy["instances"][0]["active"], 2);
  load.join();
  Json all = server.state()["generations"];
  // The last four entries belong to the round of four, after 1 + 2 from the earlier rounds. With
  // 21 tokens at 75 per second, a served request takes about 0.29 s, or 72 tokens per second. One
  // that waits takes about twice as long, or 36. The mean is near 54, below the limit of about 65.
  const std::vector<Json> four(all.end() - 4, all.end());
  // Past the slot count the decode speed stays, but each request waits, so
  // its throughput from arrival to end falls.
  EXPECT_LT(mean(throughputs(four)), 0.9 * mean(throughputs(pair)));
  // The two that waited got their first token only after a slot was freed.
  std::vector<std::int64_t> finished, first_tokens;
  for (const auto& g : four) {
    finished.push_back(g["finished_ms"]);
    first_tokens.push_back(g["first_token_ms"]);
  }
  // The two lists are sorted separately, so an index is a rank in time and no longer belongs to
  // one generation.
  std::sort(finished.begin(), finished.end());
  std::sort(first_tokens.begin(), first_tokens.end());
  // The third first token can come only after the earliest finish, and the fourth only after the
  // second finish. The 2 ms allow for the coarseness of millisecond stamps.
  EXPECT_GE(first_tokens[2], finished[0] - 2);
  EXPECT_GE(first_tokens[3], finished[1] - 2);
}

// ------------------------------------------------------------------ fake lms

TEST(FakeLms, ReflectsRequestsInFlightAndStreamsTheirStats) {
  Json script = kOneModel;
  // A single slot makes the second request wait for the whole of the first, whose scripted stall
  // of 1.5 s leaves time to run `lms ps` in between.
  script["loaded"][0]["parallel"] = 1;
  // The first request holds the only slot for a while; the second waits.
  script["chats"] = Json::array(
      {Json{{"replies", Json::array({Json{{"tokens", 5}, {"stall_seconds", 1.5}}, Json{{"tokens", 5}}})}}});
  FakeServer server("lmstudio", script);

  asio::io_context loop;
  process::Options options;
  options.argv = {fake_lms_path().string(), "log", "stream", "--source", "model", "--filter", "output", "--json", "--stats"};
  options.environment = server.lms_environment();
  auto stream = process::Process::start(loop.get_executor(), std::move(options));
  // The log reader has to be polling before the first request is sent, or a generation could
  // finish unseen and the wait for two lines would time out.
  wait_for_state(server, [](const Json& s) { return s["log_polls"].get<int>() > 0; });

  const Json body = {{"model", "coder"}, {"input", "work"}, {"store", false}};
  std::thread first([&] { send(server, "POST", "/api/v1/chat", body); });
  // Waiting here fixes the order: the first request holds the slot and the stalling reply before
  // the second is sent. Started together, either could take the stall.
  wait_for_state(server, [](const Json& s) { return s["instances"][0]["active"] == 1; });
  std::thread second([&] { send(server, "POST", "/api/v1/chat", body); });
  wait_for_state(server, [](const Json& s) { return s["in_flight"] == 2; });
  const auto ps = lms(server, {"ps", "--json"});
  ASSERT_EQ(ps.status, 0) << ps.err;
  const Json listed = Json::parse(ps.out);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["identifier"], "coder");
  // The stall comes before the first token, so the instance is still at the prompt when `ps` asks.
  EXPECT_EQ(listed[0]["status"], "processingPrompt");
  EXPECT_EQ(listed[0]["queued"], 1) << "the request being served is not queued";
  first.join();
  second.join();
  EXPECT_EQ(Json::parse(lms(server, {"ps", "--json"}).out)[0]["queued"], 0);

  // One line per finished generation, with LM Studio's statistics.
  auto two_lines = [&]() -> Task<std::string> {
    std::string out;
    char buffer[4096];
    // A read can end in the middle of a line or hold several, so newlines are counted over all the
    // text gathered so far.
    while (std::count(out.begin(), out.end(), '\n') < 2) {
      const std::size_t n = co_await stream.read_stdout(buffer);
      // Zero bytes means the stream has ended. Without the break the loop would spin if `lms`
      // exited before writing two lines.
      if (n == 0) break;
      out.append(buffer, n);
    }
    co_return out;
  };
  auto future = asio::co_spawn(loop, async::with_timeout(two_lines(), std::chrono::seconds(30)), asio::use_future);
  // The loop must run before `future.get()`, because nothing else drives the coroutine and `get`
  // would block forever. Until now `lms` has been running as a separate process with its output
  // waiting in the pipe.
  loop.run();
  const auto text = future.get();
  // The result is empty when the 30 seconds ran out.
  ASSERT_TRUE(text);
  const auto lines = json_lines(*text);
  ASSERT_EQ(lines.size(), 2u) << *text;
  for (const auto& line : lines) {
    EXPECT_TRUE(line["timestamp"].is_number_integer());
    EXPECT_EQ(line["data"]["type"], "llm.prediction.output");
    EXPECT_EQ(line["data"]["modelIdentifier"], "coder");
    EXPECT_EQ(line["data"]["stats"]["predictedTokensCount"], 5);
    EXPECT_TRUE(line["data"]["stats"]["tokensPerSecond"].is_number());
  }
  // The waiting request's first token came after the other's stall.
  EXPECT_GT(lines[1]["data"]["stats"]["timeToFirstTokenSec"].get<double>(), 1.0);
}

TEST(FakeLms, LoadsUnloadsEstimatesAndControlsTheServer) {
  Json script = {{"models", Json::array({Json{{"key", "org/coder-7b"}, {"size_bytes", 4'000'000'000LL}},
                                         Json{{"key", "huge"}, {"estimate_bytes", 9'500'000'000'000LL}}})}};
  FakeServer server("lmstudio", script);

  const auto listed = lms(server, {"ls", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json models = Json::parse(listed.out);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["modelKey"], "org/coder-7b");
  EXPECT_EQ(models[0]["sizeBytes"], 4'000'000'000LL);

  const auto estimate = lms(server, {"load", "huge", "--estimate-only"});
  EXPECT_EQ(estimate.status, 0);
  // The scripted 9,500,000,000,000 bytes are shown in units of 10^9, which gives 9500.00 GB.
  EXPECT_NE(estimate.out.find("Estimated Total Memory: 9500.00 GB"), std::string::npos) << estimate.out;
  EXPECT_NE(estimate.out.find("Estimated GPU Memory:"), std::string::npos);

  const auto loaded = lms(server, {"load", "org/coder-7b", "--identifier", "korvane-coder-7b-1", "--ttl", "3600",
                                   "--context-length", "16384"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // Index 0 also shows that the estimate above loaded nothing: the first instance is the coder
  // model, not "huge".
  const Json instance = server.state()["instances"][0];
  EXPECT_EQ(instance["identifier"], "korvane-coder-7b-1");
  EXPECT_EQ(instance["context_length"], 16384);
  EXPECT_EQ(instance["ttl_seconds"], 3600);
  // The same lifetime in two units: 3600 seconds in the state, 3,600,000 milliseconds from `ps`.
  EXPECT_EQ(Json::parse(lms(server, {"ps", "--json"}).out)[0]["ttlMs"], 3'600'000);
  // Identifiers are unique, so a second load under the same name is refused and does not replace
  // the first. The name is also what REST shows as the instance id just below, since both
  // interfaces read one live state.
  const auto again = lms(server, {"load", "org/coder-7b", "--identifier", "korvane-coder-7b-1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos);
  EXPECT_EQ(lms(server, {"load", "missing"}).status, 1);
  EXPECT_EQ(send(server, "GET", "/api/v1/models").body["models"][0]["loaded_instances"][0]["id"], "korvane-coder-7b-1");

  EXPECT_EQ(lms(server, {"unload", "korvane-coder-7b-1"}).status, 0);
  EXPECT_TRUE(server.state()["instances"].empty());

  const auto version = lms(server, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_FALSE(version.out.empty());

  // Server and daemon control really switch the REST interface.
  EXPECT_EQ(lms(server, {"server", "stop"}).status, 0);
  // The fake keeps listening while "stopped" and answers 503. A closed port would make `send`
  // throw instead.
  EXPECT_EQ(send(server, "GET", "/api/v1/models").status, 503);
  EXPECT_EQ(lms(server, {"server", "start", "--port", std::to_string(server.port() + 1), "--bind", "127.0.0.1"}).status, 1)
      << "the fake cannot move to another port";
  EXPECT_EQ(lms(server, {"server", "start", "--port", std::to_string(server.port()), "--bind", "127.0.0.1"}).status, 0);
  EXPECT_EQ(send(server, "GET", "/api/v1/models").status, 200);
  EXPECT_EQ(lms(server, {"daemon", "down"}).status, 0);
  EXPECT_EQ(lms(server, {"ps", "--json"}).status, 1);
  // With the daemon down the server cannot be started. The order below is therefore fixed: first
  // `daemon up`, then `server start`, and only then does REST answer again.
  EXPECT_EQ(lms(server, {"server", "start", "--port", std::to_string(server.port())}).status, 1);
  EXPECT_EQ(lms(server, {"daemon", "up"}).status, 0);
  EXPECT_EQ(lms(server, {"server", "start", "--port", std::to_string(server.port())}).status, 0);
  EXPECT_EQ(send(server, "GET", "/api/v1/models").status, 200);

  // Every invocation is in the request log, for tests of the commands sent.
  std::vector<std::string> invoked;
  // Each `lms` run is logged with the method "LMS" and its command line, joined by spaces, as the
  // path. The search below is for the exact line, so the order of the arguments counts.
  for (const auto& request : server.requests())
    if (request["method"] == "LMS") invoked.push_back(request["path"]);
  EXPECT_NE(std::find(invoked.begin(), invoked.end(),
                      "lms load org/coder-7b --identifier korvane-coder-7b-1 --ttl 3600 --context-length 16384"),
            invoked.end());
}

TEST(FakeLms, MisbehavesOnRequest) {
  FakeServer server("lmstudio", kOneModel);
  struct Case {
    std::string fault;
    int status;
  };
  // "garbage" exits with 0 although its output is useless, so a caller cannot rely on the status
  // alone. A negative status is the number of the signal that ended the process, here 9 for
  // SIGKILL.
  for (const auto& [fault, status] : std::vector<Case>{{"garbage", 0}, {"fail", 1}, {"crash", -9}}) {
    const auto result = lms(server, {"ps", "--json"}, {{"KORVANE_FAKE_LMS_FAULT", fault}});
    EXPECT_EQ(result.status, status) << fault;
    // Empty output is discarded by the parser too, so the check also holds for a fault that prints
    // nothing.
    EXPECT_TRUE(Json::parse(result.out, nullptr, false).is_discarded()) << fault << ": " << result.out;
  }
  // Faults can be limited to some commands.
  const auto spared = lms(server, {"ps", "--json"}, {{"KORVANE_FAKE_LMS_FAULT", "fail"}, {"KORVANE_FAKE_LMS_FAULT_COMMANDS", "ls,load"}});
  // The fault is limited to `ls` and `load`, so `ps` works as usual.
  EXPECT_EQ(spared.status, 0);
  // A hanging command stays until it is stopped.
  auto hung = async::run_blocking([&]() -> Task<std::pair<bool, process::ExitStatus>> {
    // Started by hand because `lms()` waits for the end of the command, and this one has to be
    // watched while it is still running.
    process::Options options;
    options.argv = {fake_lms_path().string(), "ps", "--json"};
    options.environment = server.lms_environment();
    options.environment.emplace_back("KORVANE_FAKE_LMS_FAULT", "hang");
    auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
    // False means that 300 ms passed and the command had not ended.
    const bool ended = (co_await async::with_timeout(child.wait(), std::chrono::milliseconds(300))).has_value();
    co_return std::pair{ended, co_await child.stop(std::chrono::seconds(2))};
  }());
  EXPECT_FALSE(hung.first);
  // The negative SIGTERM shows that the polite signal was enough and no SIGKILL was needed within
  // the two seconds.
  EXPECT_EQ(hung.second, -SIGTERM);
}

// ------------------------------------------------------------------ the real agent

TEST(FakeAgent, OpencodeCarriesOutScriptedStepsForTwoSessionsAtOnce) {
  const fs::path opencode = opencode_path();
  ASSERT_TRUE(fs::exists(opencode)) << opencode << " is missing: run scripts/setup";
  Json script = kOneModel;
  // The prompt text selects the agent. Alpha's error stands between two tools, so it is logged as
  // "before step 1" and the steps are write 0, bash 1, text 2. Beta's edit depends on the file its
  // own step 0 wrote.
  script["agents"] = Json::array(
      {Json{{"match", "fake-agent-alpha"},
            {"steps", Json::array({Json{{"tool", "write"}, {"args", {{"filePath", "alpha.txt"}, {"content", "alpha\n"}}}},
                                   Json{{"error", {{"status", 503}, {"message", "busy"}, {"retry_after_ms", 50}}}},
                                   Json{{"tool", "bash"}, {"args", {{"command", "cp alpha.txt alpha-copy.txt"}}}},
                                   Json{{"text", "Alpha done."}}})}},
       Json{{"match", "fake-agent-beta"},
            {"steps", Json::array({Json{{"tool", "write"}, {"args", {{"filePath", "notes/beta.txt"}, {"content", "beta\n"}}}},
                                   Json{{"tool", "edit"},
                                        {"args", {{"filePath", "notes/beta.txt"}, {"oldString", "beta"}, {"newString", "BETA"}}}},
                                   Json{{"text", "Beta done."}}})}}});
  FakeServer server("lmstudio", script);
  const Json config = AgentHome::provider_config(server.url(), {"coder"});
  // Separate homes and working folders keep the two runs from sharing files, so a file in the
  // wrong place can only come from mixed-up sessions.
  AgentHome home_alpha, home_beta;
  files::TemporaryDirectory alpha("korvane-agent-alpha-"), beta("korvane-agent-beta-");

  auto agent = [&](const AgentHome& home, const fs::path& dir, const std::string& prompt) {
    return run_task({opencode.string(), "run", "--pure", "--model", "korvane/coder", "--format", "json", "--dir",
                     dir.string(), prompt},
                    home.environment(config), dir, std::chrono::seconds(240));
  };
  auto both = async::run_blocking([&]() -> Task<std::pair<std::optional<process::Completed>, std::optional<process::Completed>>> {
    using namespace asio::experimental::awaitable_operators;
    // `&&` runs both agents at the same time on one loop and resumes when both are done, so their
    // requests can interleave at the server.
    auto [a, b] = co_await (agent(home_alpha, alpha.path(), "fake-agent-alpha: write alpha.txt") &&
                            agent(home_beta, beta.path(), "fake-agent-beta: write notes/beta.txt"));
    co_return std::pair{std::move(a), std::move(b)};
  }());
  // Both results are dereferenced below, so the test has to stop here if either run hit its limit
  // of 240 seconds.
  ASSERT_TRUE(both.first && both.second) << "an agent run did not finish";
  EXPECT_EQ(both.first->status, 0) << both.first->err;
  EXPECT_EQ(both.second->status, 0) << both.second->err;

  EXPECT_EQ(files::read_text(alpha.path() / "alpha.txt"), "alpha\n");
  // The copy is made by the step behind the scripted 503, so it exists only if the agent tried
  // again after the error.
  EXPECT_EQ(files::read_text(alpha.path() / "alpha-copy.txt"), "alpha\n");
  EXPECT_EQ(files::read_text(beta.path() / "notes" / "beta.txt"), "BETA\n");
  EXPECT_FALSE(fs::exists(beta.path() / "alpha.txt"));

  int completed_tools = 0;
  for (const auto& line : json_lines(both.first->out + both.second->out))
    if (line.is_object() && line.value("type", "") == "tool_use" && line["part"]["state"]["status"] == "completed")
      ++completed_tools;
  // Two tools per run: write and bash for alpha, write and edit for beta. The closing texts are
  // not tool events.
  EXPECT_EQ(completed_tools, 4);

  // The order in which the two runs reach the server is not fixed, so answers are counted and not
  // compared as a list.
  std::multiset<std::string> answers;
  for (const auto& request : server.requests()) answers.insert(request.value("answer", ""));
  EXPECT_EQ(answers.count("title"), 2u) << "each run asks for a title";
  // A count of one shows that the error was served once and the retry went on to step 1. The two
  // lines below show that each agent reached its closing text.
  EXPECT_EQ(answers.count("agents[0] error before step 1"), 1u);
  EXPECT_EQ(answers.count("agents[0] step 2"), 1u);
  EXPECT_EQ(answers.count("agents[1] step 2"), 1u);
}

}  // namespace
}  // namespace korvane::fakes
