// The OpenAI-compatible interface every flavour offers, and what all routes
// share: the gate in front of them, JSON replies and paced generation.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <iostream>

#include "tests/fakes/routes.hpp"

namespace korvane::fakes {

namespace {

// Answers chat completions and model lists in the OpenAI shape, and supplies the helpers that the
// native routes use too. The gate sees a request first, logs it and puts its log number in this
// response header; on_post, note_answer and the logger read the header back to add the body, the
// reply's source and the status to the same record, and skip that when it is absent. A completion
// turns a scripted Reply into an OutputPlan, which settles the tokens beforehand, and
// run_generation then paces them out through a callback.
constexpr const char* kSeqHeader = "X-Fake-Request";

// Atomic because the server handles requests on several threads. Completions and tool calls draw
// from the same counter, and the plan comes first: a first answer with one tool call uses call_1
// and then chatcmpl-2.
std::atomic<std::uint64_t> next_call{1};

// Argument text goes out in pieces, as servers stream it; cuts never split
// a UTF-8 sequence.
std::vector<std::string> utf8_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  // size counts bytes and must be at least 1, or start would never advance.
  std::size_t start = 0;
  while (start < text.size()) {
    // The cut moves on past continuation bytes. With size 16 and a two-byte character starting at
    // byte 15, the first piece ends at 17, so a piece can be slightly longer than size.
    std::size_t end = std::min(text.size(), start + size);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

// The needle must already be lower case, as the text alone is converted; it is taken by value to
// be changed in place.
bool contains_lower(std::string text, const std::string& needle) {
  // The unsigned parameter matters: std::tolower is undefined for negative values, which bytes
  // beyond ASCII would give where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(needle) != std::string::npos;
}

// The agent's title request: no tools, and a system prompt that asks for a
// title.
bool is_title_request(const Json& messages) {
  // Tools are not looked at here; the caller has ruled them out. A user message that starts with
  // "Generate a title", in exactly that case, is enough on its own, while the system prompt may
  // hold its phrase anywhere and in any case.
  for (const auto& message : messages) {
    const std::string text = content_text(message.value("content", Json()));
    if (message.value("role", "") == "system" && contains_lower(text, "title generator")) return true;
    if (message.value("role", "") == "user" && text.rfind("Generate a title", 0) == 0) return true;
  }
  return false;
}

// Joins the contents and drops the roles. The result both selects a chat reply and serves as the
// prompt whose tokens are estimated.
std::string conversation_text(const Json& messages) {
  std::string text;
  for (const auto& message : messages) text += content_text(message.value("content", Json())) + "\n";
  return text;
}

// The caller passes the id so that the chunks of one stream share it. choices must be an array,
// and is empty for the usage chunk.
Json chunk(const std::string& id, const std::string& model, Json choices) {
  Json out = Json::object();
  out["id"] = id;
  out["object"] = "chat.completion.chunk";
  out["created"] = now_ms() / 1000;
  out["model"] = model;
  out["choices"] = std::move(choices);
  return out;
}

// Returns a one-element array, ready to be passed to chunk. finish_reason is null except in the
// closing chunk.
Json choice(Json delta, Json finish_reason) {
  return Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish_reason)}}});
}

// The completion count is the planned one, so it is true only once run_generation has completed.
Json usage(const Generation& generation, const OutputPlan& plan) {
  return Json{{"prompt_tokens", generation.prompt_tokens()},
              {"completion_tokens", plan.tokens},
              {"total_tokens", generation.prompt_tokens() + plan.tokens}};
}

// llama-server's own figures for a completion.
Json timings(const Generation& generation, const OutputPlan& plan) {
  const double prompt_ms = generation.prefill_seconds() * 1000.0;
  const double predicted_ms = generation.decode_seconds() * 1000.0;
  // The lower bound of 1 avoids division by zero when there are no tokens. A prompt of 500 tokens
  // read in 250 ms gives 0.5 ms per token and 2000 per second. Rates that cannot be given are
  // reported as 0.
  return Json{{"prompt_n", generation.prompt_tokens()},
              {"prompt_ms", prompt_ms},
              {"prompt_per_token_ms", prompt_ms / std::max<double>(1, generation.prompt_tokens())},
              {"prompt_per_second", prompt_ms > 0 ? generation.prompt_tokens() * 1000.0 / prompt_ms : 0.0},
              {"predicted_n", plan.tokens},
              {"predicted_ms", predicted_ms},
              {"predicted_per_token_ms", predicted_ms / std::max<double>(1, plan.tokens)},
              {"predicted_per_second", generation.tokens_per_second(plan.tokens).value_or(0.0)}};
}

// Finds the instance to serve a request. LM Studio and Ollama load a known model on demand, while
// llama-server and vLLM serve just what is loaded already.
std::shared_ptr<Instance> instance_for(Engine& engine, const std::string& model) {
  switch (engine.flavor()) {
    case Flavor::lmstudio:
    case Flavor::ollama: {
      auto instance = engine.resolve(model, true);
      if (!instance) throw HttpError{404, "model \"" + model + "\" not found"};
      return instance;
    }
    case Flavor::llamacpp:
    case Flavor::vllm: {
      auto instance = engine.resolve(model, false);
      if (!instance) throw HttpError{404, "The model `" + model + "` does not exist."};
      return instance;
    }
  }
  // Each case above returns or throws, so this is reached only by a value outside the four
  // flavours.
  return nullptr;
}

// Chooses one of three scripted replies: agent for requests with tools, title for title requests,
// chat for the rest. It then plans the output and sends it whole or as a stream. The presence of
// tools is tested first, so a title request that carries tools is answered as an agent.
void chat_completions(Engine& engine, const httplib::Request& request, httplib::Response& response) {
  const Json body = body_object(request);
  const std::string model = body.value("model", "");
  const Json messages = body.value("messages", Json::array());
  if (!messages.is_array() || messages.empty()) throw HttpError{400, "\"messages\" must be a non-empty array"};
  // An empty list of tools counts as none.
  const bool has_tools = body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
  std::string session = request.get_header_value("x-opencode-session-id");
  Reply reply;
  if (has_tools) {
    // Assistant and tool messages are left out because they pile up as a session goes on and would
    // change its key between requests. The others add at most 2000 bytes each.
    if (session.empty()) {
      // Without the agent's session header, the worktree and the prompt
      // tell sessions apart.
      for (const auto& message : messages)
        if (message.value("role", "") != "assistant" && message.value("role", "") != "tool")
          session += content_text(message.value("content", Json())).substr(0, 2000);
    }
    reply = engine.agent_reply(messages, session);
  } else if (is_title_request(messages)) {
    reply = engine.title_reply();
  } else {
    reply = engine.chat_reply(conversation_text(messages));
  }
  // Before the error branch, so that scripted failures are recorded as well.
  note_answer(response, engine, reply.source);
  if (reply.error_status) {
    if (reply.retry_after_ms) {
      response.set_header("retry-after-ms", std::to_string(*reply.retry_after_ms));
      // Whole seconds, rounded up so that the client does not return too early: 1500 ms gives 2,
      // and 1000 ms gives 1.
      response.set_header("retry-after", std::to_string((*reply.retry_after_ms + 999) / 1000));
    }
    send_json(response, *reply.error_status, error_body(engine.flavor(), *reply.error_status, reply.error_message));
    return;
  }
  // Resolved after the error branch, so a scripted failure does not load a model.
  auto instance = instance_for(engine, model);
  std::optional<std::int64_t> max_tokens;
  // The loop does not stop at the first hit, so max_tokens wins when both are given: 100 and 50 in
  // this order give 50.
  for (const char* key : {"max_completion_tokens", "max_tokens"})
    if (body.contains(key) && body[key].is_number_integer()) max_tokens = body[key].get<std::int64_t>();
  const OutputPlan plan = plan_output(reply, max_tokens);
  const std::string prompt = conversation_text(messages);
  const std::string id = "chatcmpl-" + std::to_string(next_call++);
  const bool with_timings = engine.flavor() == Flavor::llamacpp;

  // The plain answer is paced like a stream, so the client waits as long as the tokens would have
  // taken.
  if (!body.value("stream", false)) {
    Generation generation(engine, instance, estimate_tokens(prompt), prompt);
    if (!run_generation(generation, plan, reply.stall_seconds, [](const Emitted&) { return true; }))
      throw HttpError{500, "Model unloaded."};
    Json message = {{"role", "assistant"}, {"content", plan.text()}};
    if (!plan.calls.empty()) {
      Json calls = Json::array();
      for (const auto& call : plan.calls) {
        std::string arguments;
        // The pieces exist for streaming; joined in order they give back the argument text, up to
        // where the limit cut it.
        for (const auto& piece : call.pieces) arguments += piece;
        calls.push_back({{"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", arguments}}}});
      }
      message["tool_calls"] = std::move(calls);
    }
    Json out = Json::object();
    out["id"] = id;
    out["object"] = "chat.completion";
    out["created"] = now_ms() / 1000;
    out["model"] = model;
    out["choices"] = Json::array({Json{{"index", 0}, {"message", message}, {"logprobs", nullptr}, {"finish_reason", plan.finish_reason}}});
    out["usage"] = usage(generation, plan);
    if (with_timings) out["timings"] = timings(generation, plan);
    send_json(response, 200, out);
    return;
  }

  const bool include_usage = body.value("stream_options", Json::object()).value("include_usage", false);
  auto engine_ptr = &engine;
  response.set_header("Cache-Control", "no-cache");
  // Runs after the handler has returned, hence the copies of everything it needs. The engine is
  // held by pointer and has to outlive the stream.
  response.set_chunked_content_provider(
      "text/event-stream",
      [engine_ptr, instance, plan, prompt, id, model, include_usage, with_timings,
       stall = reply.stall_seconds](std::size_t, httplib::DataSink& sink) {
        // A server-sent event: the blank line ends it, and without it the client would go on
        // waiting. A failed write returns false and stops the run.
        auto send = [&](const Json& value) {
          const std::string line = "data: " + value.dump() + "\n\n";
          return sink.write(line.data(), line.size());
        };
        Generation generation(*engine_ptr, instance, estimate_tokens(prompt), prompt);
        // The role chunk goes out together with the first token, not ahead of it, so a client that
        // times the first chunk sees the full wait.
        bool opened = false;
        const bool complete = run_generation(generation, plan, stall, [&](const Emitted& token) {
          if (!opened) {
            opened = true;
            if (!send(chunk(id, model, choice({{"role", "assistant"}, {"content", ""}}, nullptr)))) return false;
          }
          Json delta = Json::object();
          // A negative index marks plain content; otherwise it is the position in plan.calls.
          if (token.call < 0) {
            delta["content"] = *token.text;
          } else {
            const auto& call = plan.calls[static_cast<std::size_t>(token.call)];
            Json piece = {{"index", token.call}};
            // Id, type and name come once, with the first piece. Later pieces carry the index
            // alone, by which the client appends them.
            if (token.first_of_call) {
              piece["id"] = call.id;
              piece["type"] = "function";
              piece["function"] = {{"name", call.name}, {"arguments", *token.text}};
            } else {
              piece["function"] = {{"arguments", *token.text}};
            }
            delta["tool_calls"] = Json::array({piece});
          }
          return send(chunk(id, model, choice(delta, nullptr)));
        });
        // Status 200 has gone out already, so the failure is sent as an event, and the stream ends
        // without the [DONE] mark.
        if (!complete) {
          send(Json{{"error", {{"message", "Model unloaded."}, {"type", "server_error"}}}});
          sink.done();
          return true;
        }
        // A plan without tokens or calls never reaches the callback, so the role chunk is still
        // owed here.
        if (!opened) send(chunk(id, model, choice({{"role", "assistant"}, {"content", ""}}, nullptr)));
        Json last = chunk(id, model, choice(Json::object(), plan.finish_reason));
        if (with_timings) last["timings"] = timings(generation, plan);
        send(last);
        // Usage comes on request, after the finish reason, in a chunk whose list of choices is
        // empty.
        if (include_usage) {
          Json tail = chunk(id, model, Json::array());
          tail["usage"] = usage(generation, plan);
          send(tail);
        }
        // This mark is not JSON, so it cannot go through send.
        const std::string done = "data: [DONE]\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
}

void openai_models(Engine& engine, httplib::Response& response) {
  Json data = Json::array();
  const auto created = now_ms() / 1000;
  auto entry = [&](const std::string& id, const char* owner) {
    return Json{{"id", id}, {"object", "model"}, {"created", created}, {"owned_by", owner}};
  };
  switch (engine.flavor()) {
    case Flavor::lmstudio: {
      // Loaded instances first, then what just-in-time loading can serve.
      std::vector<std::string> seen;
      for (const auto& instance : engine.instances()) seen.push_back(instance.identifier);
      // A model whose key equals a listed identifier is not repeated. Models of other types show
      // up here only through their instances.
      for (const auto& model : engine.models())
        if (model["type"] == "llm" && std::find(seen.begin(), seen.end(), model["key"]) == seen.end())
          seen.push_back(model["key"]);
      for (const auto& id : seen) {
        Json item = {{"id", id}, {"object", "model"}, {"owned_by", "organization_owner"}};
        data.push_back(item);
      }
      break;
    }
    case Flavor::ollama:
      for (const auto& model : engine.models()) data.push_back(entry(model["key"], "library"));
      break;
    case Flavor::llamacpp:
      // The script can leave the list empty; the answer is still a 200.
      if (engine.script().value("llamacpp", Json::object()).value("list_models", true))
        for (const auto& instance : engine.instances()) {
          Json item = entry(instance.identifier, "llamacpp");
          if (auto model = engine.model(instance.model_key))
            item["meta"] = {{"n_ctx_train", (*model)["max_context_length"]}, {"size", (*model)["size_bytes"]}};
          data.push_back(item);
        }
      break;
    case Flavor::vllm:
      for (const auto& instance : engine.instances()) {
        Json item = entry(instance.identifier, "vllm");
        item["root"] = instance.model_key;
        item["parent"] = nullptr;
        // The context the instance was loaded with, not the most that the model allows.
        item["max_model_len"] = instance.context_length;
        data.push_back(item);
      }
      break;
  }
  Json out = Json::object();
  // Both branches insert the same members and differ only in their order.
  if (engine.flavor() == Flavor::lmstudio) {
    out["data"] = data;
    out["object"] = "list";
  } else {
    out["object"] = "list";
    out["data"] = data;
  }
  send_json(response, 200, out);
}

}  // namespace

// ------------------------------------------------------------------ shared

void send_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Ollama gives a bare string, vLLM a flat object, and llama-server a nested one with the code. LM
// Studio leaves the switch for the OpenAI shape at the end.
Json error_body(Flavor flavor, int status, const std::string& message) {
  switch (flavor) {
    case Flavor::ollama:
      return Json{{"error", message}};
    case Flavor::vllm:
      return Json{{"object", "error"}, {"message", message}, {"type", status == 404 ? "NotFoundError" : "BadRequestError"},
                  {"param", nullptr}, {"code", status}};
    case Flavor::llamacpp:
      return Json{{"error", {{"code", status}, {"message", message}, {"type", status == 401 ? "authentication_error" : "server_error"}}}};
    case Flavor::lmstudio:
      break;
  }
  return Json{{"error", {{"message", message}, {"type", status >= 500 ? "server_error" : "invalid_request_error"}}}};
}

Json body_object(const httplib::Request& request) {
  // With exceptions turned off, a malformed or empty body yields a discarded value, so all
  // unusable bodies end in the same 400 and callers can rely on having an object.
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) throw HttpError{400, "the request body must be a JSON object"};
  return body;
}

std::string iso_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  // gmtime_r writes to its own argument, where gmtime would share one static buffer between the
  // server's threads.
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char out[64];
  // The remainder is padded to three digits: 1500 ms gives 1970-01-01T00:00:01.500Z and 7 ms ends
  // in .007Z. ms must not be negative, or the remainder would be too.
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return out;
}

void on_post(httplib::Server& server, Engine& engine, const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  server.Post(path, [&engine, handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    const std::string seq = response.get_header_value(kSeqHeader);
    if (!seq.empty()) {
      // Recorded before the handler runs, so the body is logged even if the request is then
      // refused. Text that is not JSON is kept as a string.
      Json body = Json::parse(request.body, nullptr, false);
      engine.amend_request(std::stoull(seq), "body", body.is_discarded() ? Json(request.body) : body);
    }
    handler(request, response);
  });
}

void note_answer(const httplib::Response& response, Engine& engine, const std::string& source) {
  const std::string seq = response.get_header_value(kSeqHeader);
  if (!seq.empty()) engine.amend_request(std::stoull(seq), "answer", source);
}

// Joins the content alone; tool calls are not part of it, though their pieces count in tokens.
std::string OutputPlan::text() const {
  std::string out;
  for (const auto& token : content) out += token;
  return out;
}

std::string OutputPlan::stop_reason() const {
  if (finish_reason == "tool_calls") return "toolCalls";
  if (finish_reason == "length") return "maxPredictedTokensReached";
  return "eosFound";
}

// Settles the whole output before anything is paced: which tokens go out, how the calls are split,
// and why the answer ends. Content uses up the limit first, then the calls in order.
OutputPlan plan_output(const Reply& reply, std::optional<std::int64_t> max_tokens) {
  OutputPlan plan;
  // A missing, zero or negative limit means none.
  const std::int64_t limit = max_tokens && *max_tokens > 0 ? *max_tokens : INT64_MAX;
  bool cut = false;
  for (auto& token : split_tokens(reply.text)) {
    // Tested with a token still in hand, so a limit that fits exactly is no cut: five tokens with
    // limit 5 end in "stop", with limit 4 in "length".
    if (plan.tokens >= limit) {
      cut = true;
      break;
    }
    plan.content.push_back(std::move(token));
    ++plan.tokens;
  }
  for (const auto& call : reply.calls) {
    if (cut || plan.tokens >= limit) {
      cut = true;
      break;
    }
    OutputPlan::Call planned{"call_" + std::to_string(next_call++), call.name, {}};
    // Each piece counts as one token: 40 bytes of ASCII arguments make pieces of 16, 16 and 8, so
    // 3 tokens. A limit reached midway leaves the call in the plan with incomplete arguments.
    for (auto& piece : utf8_pieces(call.arguments, 16)) {
      if (plan.tokens >= limit) {
        cut = true;
        break;
      }
      planned.pieces.push_back(std::move(piece));
      ++plan.tokens;
    }
    // A call without arguments still needs one piece, since its id and name travel with the first.
    // It is not counted as a token.
    if (planned.pieces.empty()) planned.pieces.push_back("");
    plan.calls.push_back(std::move(planned));
  }
  plan.finish_reason = cut ? "length" : plan.calls.empty() ? "stop" : "tool_calls";
  return plan;
}

// Paces the plan through emit, content first and then the calls. Returns false if the start fails,
// the generation ends early or emit refuses; finish is then not called. The text pointers refer
// into the plan, so emit must not keep them beyond its life.
bool run_generation(Generation& generation, const OutputPlan& plan, double stall_seconds,
                    const std::function<bool(const Emitted&)>& emit) {
  if (!generation.start(stall_seconds)) return false;
  bool first = true;
  // The first token is due as soon as start returns, so n tokens make n - 1 waits in next_token.
  auto pace = [&] {
    if (first) {
      first = false;
      return true;
    }
    return generation.next_token();
  };
  for (const auto& token : plan.content)
    if (!pace() || !emit(Emitted{-1, false, &token})) return false;
  for (std::size_t c = 0; c < plan.calls.size(); ++c) {
    const auto& pieces = plan.calls[c].pieces;
    for (std::size_t p = 0; p < pieces.size(); ++p)
      if (!pace() || !emit(Emitted{static_cast<int>(c), p == 0, &pieces[p]})) return false;
  }
  generation.finish(plan.text(), plan.tokens, plan.stop_reason());
  return true;
}

// ------------------------------------------------------------------ gate

void add_gate(httplib::Server& server, Engine& engine, const ServerOptions& options) {
  server.set_pre_routing_handler([&engine, options](const httplib::Request& request, httplib::Response& response) {
    // These paths skip the log, the serving check and the token, so they can be reached even while
    // the engine is not serving.
    if (request.path.rfind("/__fake/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    Json headers = Json::object();
    // A header sent more than once keeps one value here, the last one visited.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    const std::uint64_t seq =
        engine.log_request(Json{{"method", request.method}, {"path", request.path}, {"headers", headers}});
    // Set before the refusals below, because the logger needs it to record their status too.
    response.set_header(kSeqHeader, std::to_string(seq));
    // Comes before the token check, so a stopped server answers 503 whether or not the token is
    // right.
    if (!engine.serving()) {
      send_json(response, 503, error_body(engine.flavor(), 503, "The server is not running."));
      return httplib::Server::HandlerResponse::Handled;
    }
    // /health is open in all flavours, the root path in Ollama's alone. An empty token in the
    // options turns the check off altogether.
    const bool public_path = request.path == "/health" || (engine.flavor() == Flavor::ollama && request.path == "/");
    if (!options.token.empty() && !public_path &&
        request.get_header_value("Authorization") != "Bearer " + options.token) {
      send_json(response, 401, error_body(engine.flavor(), 401, "Invalid API key."));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The status is added here, once the response is complete, since the handler may still change it
  // until then.
  server.set_logger([&engine, verbose = options.verbose](const httplib::Request& request, const httplib::Response& response) {
    const std::string seq = response.get_header_value(kSeqHeader);
    if (!seq.empty()) engine.amend_request(std::stoull(seq), "status", response.status);
    if (verbose) std::cerr << "fake-inference: " << request.method << ' ' << request.path << ' ' << response.status << '\n';
  });
}

// Registered whatever the flavour; the handlers ask the engine for it where the answers differ.
// The model list has no body to record, so it does not go through on_post.
void add_openai_routes(httplib::Server& server, Engine& engine) {
  on_post(server, engine, "/v1/chat/completions", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] { chat_completions(engine, request, response); });
  });
  server.Get("/v1/models", [&engine](const httplib::Request&, httplib::Response& response) {
    guarded(engine, response, [&] { openai_models(engine, response); });
  });
}

}  // namespace korvane::fakes
