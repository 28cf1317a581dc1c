// Each flavour's own interface, in the shapes the servers document.

#include <cmath>
#include <thread>

#include "tests/fakes/routes.hpp"

namespace korvane::fakes {

namespace {

// Registers the routes that belong to a single server flavour and shapes the engine's state into
// that flavour's JSON. add_native_routes picks one group by the engine's flavour. The generating
// routes share one path: parse the body, fetch a scripted reply, note its source, resolve an
// instance, plan the output, then run a paced Generation whose measured times fill the closing
// figures. That order matters, because a scripted error must surface before a model is loaded and
// the times exist only after the run. The handlers hold the engine by reference, so it must
// outlive the server.
std::int64_t nanoseconds(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

// A stable fake digest, so that the same name always lists alike.
std::string digest_of(const std::string& name) {
  // std::hash promises equal results for equal names within one run of the program and no more, so
  // these digests should not be written into expected test output.
  const std::size_t hash = std::hash<std::string>{}(name);
  // Sixteen hex digits and the terminating zero; the format pads short hashes with zeros, so the
  // length stays the same.
  char text[17];
  std::snprintf(text, sizeof text, "%016zx", hash);
  std::string out;
  // Four copies of 16 digits give 64, the length of a SHA-256 digest in hex.
  for (int i = 0; i < 4; ++i) out += text;
  return out;
}

// ------------------------------------------------------------------ LM Studio

// Keys of a scripted model that only the fake uses; the rest not named in
// the list below pass through, as undeclared fields of the server would.
bool is_fake_only_key(const std::string& key) {
  // The list also holds keys that lmstudio_model writes itself. They must stay here because it
  // leaves some out on purpose: a model that is not an llm gets no architecture, and without this
  // entry the pass-through loop would bring it back.
  static const char* keys[] = {"estimate_bytes", "load_error", "unload_error", "unload_failures", "load_seconds", "path", "vision",
                               "trained_for_tool_use", "bits_per_weight", "type",    "publisher", "key",
                               "display_name", "architecture", "quantization", "size_bytes", "params_string",
                               "max_context_length", "format"};
  for (const char* k : keys)
    if (key == k) return true;
  return false;
}

// Builds one entry of the model list. The scripted model is const, so the keys read with [] must
// be present: nlohmann's const operator[] does not tolerate a missing key. Optional extras belong
// in the pass-through loop at the end.
Json lmstudio_model(const Json& model, const std::vector<InstanceView>& instances) {
  Json out = Json::object();
  const bool llm = model["type"] == "llm";
  out["type"] = model["type"];
  out["publisher"] = model["publisher"];
  out["key"] = model["key"];
  out["display_name"] = model["display_name"];
  if (llm) out["architecture"] = model["architecture"];
  // A scripted string such as "Q4" turns into an object with that name and the bits per weight;
  // anything else, such as null, is passed on as it is.
  out["quantization"] = model["quantization"].is_string()
                            ? Json{{"name", model["quantization"]}, {"bits_per_weight", model["bits_per_weight"]}}
                            : model["quantization"];
  out["size_bytes"] = model["size_bytes"];
  out["params_string"] = model["params_string"];
  Json loaded = Json::array();
  for (const auto& instance : instances) {
    // An instance that is still loading is left out, so a client polling this list sees it appear
    // once it can be used.
    if (instance.model_key != model["key"] || instance.loading) continue;
    Json config = {{"context_length", instance.context_length}};
    // Models of other types report their context length alone; the remaining settings concern text
    // generation.
    if (llm) {
      // This figure and the two flags are constants, repeated in the load_config echo of the load
      // route. Change both places together, or the two answers will disagree.
      config["eval_batch_size"] = 512;
      config["parallel"] = instance.parallel;
      config["flash_attention"] = true;
      config["offload_kv_cache_to_gpu"] = true;
    }
    loaded.push_back({{"id", instance.identifier}, {"config", config}});
  }
  out["loaded_instances"] = std::move(loaded);
  out["max_context_length"] = model["max_context_length"];
  out["format"] = model["format"];
  if (llm) {
    out["capabilities"] = {{"vision", model["vision"]}, {"trained_for_tool_use", model["trained_for_tool_use"]}};
    out["description"] = nullptr;
  }
  // Fields set above win over scripted ones of the same name. A scripted description, for
  // instance, passes through for other types, but for an llm the null above stays.
  for (const auto& [key, value] : model.items())
    if (!is_fake_only_key(key) && !out.contains(key)) out[key] = value;
  return out;
}

void add_lmstudio(httplib::Server& server, Engine& engine) {
  server.Get("/api/v1/models", [&engine](const httplib::Request&, httplib::Response& response) {
    // Fetched once, before the loop, so that all entries are built from the same list of
    // instances.
    const auto instances = engine.instances();
    Json models = Json::array();
    for (const auto& model : engine.models()) models.push_back(lmstudio_model(model, instances));
    send_json(response, 200, Json{{"models", models}});
  });

  on_post(server, engine, "/api/v1/chat", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] {
      const Json body = body_object(request);
      // Refused before a reply is chosen or a model resolved, so the refusal has no effect on the
      // engine.
      if (body.value("stream", false)) throw HttpError{400, "this fake answers /api/v1/chat without streaming only"};
      const std::string model = body.value("model", "");
      const std::string system = body.value("system_prompt", "");
      // Structured input is flattened to its JSON text, so it still takes part in choosing the
      // reply and in the token estimate; a missing input counts as empty text.
      const std::string input = body.contains("input") ? (body["input"].is_string() ? body["input"].get<std::string>()
                                                                                     : body["input"].dump())
                                                       : "";
      const std::string conversation = system + "\n" + input + "\n";
      Reply reply = engine.chat_reply(conversation);
      // Noted ahead of the error check, so that scripted errors are recorded as answers too.
      note_answer(response, engine, reply.source);
      if (reply.error_status) throw HttpError{*reply.error_status, reply.error_message};
      // Taken just before resolve, which may load the model. A load time at or after this moment
      // therefore means that this request caused or awaited the load.
      const std::int64_t asked = now_ms();
      auto instance = engine.resolve(model, true);
      if (!instance) throw HttpError{404, "Model \"" + model + "\" not found."};
      // A limit that is not an integer, such as 12.5, is ignored, and plan_output treats zero or
      // less as no limit.
      std::optional<std::int64_t> limit;
      if (body.contains("max_output_tokens") && body["max_output_tokens"].is_number_integer())
        limit = body["max_output_tokens"].get<std::int64_t>();
      const OutputPlan plan = plan_output(reply, limit);
      Generation generation(engine, instance, estimate_tokens(conversation), conversation);
      // The callback accepts each token, so a false result can come only from the generation
      // itself, which is reported as an unloaded model.
      if (!run_generation(generation, plan, reply.stall_seconds, [](const Emitted&) { return true; }))
        throw HttpError{500, "Model unloaded."};
      // A rate that cannot be given goes out as null, not as zero.
      Json stats = {{"input_tokens", generation.prompt_tokens()},
                    {"total_output_tokens", plan.tokens},
                    {"reasoning_output_tokens", 0},
                    {"tokens_per_second", generation.tokens_per_second(plan.tokens) ? Json(*generation.tokens_per_second(plan.tokens)) : Json()},
                    {"time_to_first_token_seconds", generation.ttft_seconds()}};
      // With asked at 1000 and the load finished at 3500, the field reads 2.5. A model loaded at
      // 400 was there already, and the field is left out.
      if (const auto loaded_at = engine.view(*instance).loaded_at_ms; loaded_at >= asked)
        stats["model_load_time_seconds"] = static_cast<double>(loaded_at - asked) / 1000.0;
      Json out = {{"model_instance_id", instance->identifier},
                  {"output", Json::array({Json{{"type", "message"}, {"content", plan.text()}}})},
                  {"stats", stats}};
      // Storing is the default, so the id is missing only when the client sends store as false. It
      // is the prefix and the first 24 digits of a digest of the current time.
      if (body.value("store", true)) out["response_id"] = "resp_" + digest_of(std::to_string(now_ms())).substr(0, 24);
      send_json(response, 200, out);
    });
  });

  on_post(server, engine, "/api/v1/models/load", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] {
      const Json body = body_object(request);
      const std::string model = body.value("model", "");
      std::optional<std::int64_t> context;
      if (body.contains("context_length") && body["context_length"].is_number_integer())
        context = body["context_length"].get<std::int64_t>();
      // The steady clock keeps the measured time right even if the system clock is set while the
      // model loads.
      const auto started = std::chrono::steady_clock::now();
      auto instance = engine.load(model, std::nullopt, context, std::nullopt);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      Json out = {{"type", "llm"}, {"instance_id", instance->identifier}, {"load_time_seconds", seconds}, {"status", "loaded"}};
      // The echo is opt-in. It reports the context length and parallel count of the instance,
      // which need not be what the client asked for.
      if (body.value("echo_load_config", false))
        out["load_config"] = {{"context_length", instance->context_length},
                              {"eval_batch_size", 512},
                              {"parallel", instance->parallel},
                              {"flash_attention", true},
                              {"offload_kv_cache_to_gpu", true}};
      send_json(response, 200, out);
    });
  });

  on_post(server, engine, "/api/v1/models/unload", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] {
      // This takes the identifier of an instance, not a model key. A missing id becomes empty text
      // and goes through the same lookup.
      const std::string id = body_object(request).value("instance_id", "");
      if (!engine.unload(id)) throw HttpError{404, "No loaded model instance with the identifier \"" + id + "\"."};
      send_json(response, 200, Json{{"instance_id", id}});
    });
  });
}

// ------------------------------------------------------------------ Ollama

Json ollama_details(const Json& model) {
  // The conversion throws if architecture is anything but a string, so each model listed in this
  // flavour needs one.
  const std::string family = model["architecture"];
  return Json{{"parent_model", ""},
              {"format", model["format"]},
              {"family", family},
              {"families", Json::array({family})},
              {"parameter_size", model["params_string"]},
              {"quantization_level", model["quantization"].is_string() ? model["quantization"] : Json("")}};
}

// "model" wins when both keys are given. If it is absent or not a string, "name" is used, and with
// neither the result is empty text, leaving it to the caller to report an unknown model.
std::string ollama_name(const Json& body) {
  if (body.contains("model") && body["model"].is_string()) return body["model"];
  return body.value("name", "");
}

// Ollama's chat and generate share their pacing and their closing figures.
void ollama_generate(Engine& engine, const httplib::Request& request, httplib::Response& response, bool chat) {
  const Json body = body_object(request);
  const std::string name = ollama_name(body);
  // A chat counts as having a prompt even when its messages are empty, so the load and unload
  // branch below serves generate alone.
  const bool has_prompt = chat || (body.contains("prompt") && body["prompt"].is_string() && !body["prompt"].get<std::string>().empty());
  const Json keep_alive = body.value("keep_alive", Json());
  // Only a numeric zero asks for unloading: 0 and 0.0 do, the string "0" does not. The value
  // matters just for a request without a prompt.
  const bool unload = keep_alive.is_number() && keep_alive.get<double>() == 0;
  // Checked first, so that an unknown name fails before a scripted reply is fetched or a load
  // begins.
  if (!engine.model(name)) throw HttpError{404, "model '" + name + "' not found"};
  if (!has_prompt) {
    // An empty generate loads the model, or with keep_alive 0 unloads it.
    if (unload) {
      // Instances are matched by model key, so all copies of the model are unloaded, whatever
      // their identifiers.
      for (const auto& instance : engine.instances())
        if (instance.model_key == name) engine.unload(instance.identifier);
    } else {
      engine.resolve(name, true);
    }
    // This answer comes before chat_reply is reached, so loading and unloading take no scripted
    // reply and note no answer.
    send_json(response, 200, Json{{"model", name}, {"created_at", iso_time(now_ms())}, {"response", ""}, {"done", true},
                                  {"done_reason", unload ? "unload" : "load"}});
    return;
  }
  std::string conversation;
  if (chat) {
    for (const auto& message : body.value("messages", Json::array()))
      conversation += content_text(message.value("content", Json())) + "\n";
  } else {
    // has_prompt has already established that the prompt is a non-empty string, so get cannot
    // throw here.
    conversation = body.value("system", "") + "\n" + body["prompt"].get<std::string>() + "\n";
  }
  Reply reply = engine.chat_reply(conversation);
  note_answer(response, engine, reply.source);
  if (reply.error_status) throw HttpError{*reply.error_status, reply.error_message};
  // Marks the time before a possible load, for load_seconds below; it is also the start of
  // total_duration.
  const std::int64_t asked = now_ms();
  auto instance = engine.resolve(name, true);
  std::optional<std::int64_t> limit;
  const Json options = body.value("options", Json::object());
  if (options.contains("num_predict") && options["num_predict"].is_number_integer())
    limit = options["num_predict"].get<std::int64_t>();
  const OutputPlan plan = plan_output(reply, limit);
  const auto loaded_at = engine.view(*instance).loaded_at_ms;
  // Zero when the model was in memory already. Asked at 10000 and loaded at 12500 gives 2.5, which
  // closing reports as 2500000000 nanoseconds.
  const double load_seconds = loaded_at >= asked ? static_cast<double>(loaded_at - asked) / 1000.0 : 0.0;

  // Builds the last object of either form of answer, and must run after run_generation because it
  // reads the measured times. The text stays empty: a stream has sent it by then, and the plain
  // answer fills it in afterwards. Captures are copies, since the stream outlives this function.
  auto closing = [name, chat, plan, load_seconds](const Generation& generation, std::int64_t started) {
    Json out = Json{{"model", name}, {"created_at", iso_time(now_ms())}};
    if (chat) out["message"] = {{"role", "assistant"}, {"content", ""}};
    else out["response"] = "";
    out["done"] = true;
    // Finish reasons other than "length" are folded into "stop", tool calls included.
    out["done_reason"] = plan.finish_reason == "length" ? "length" : "stop";
    // Whole milliseconds are divided by 1000.0 to keep the fraction: 1250 ms becomes 1.25 s and
    // then 1250000000 ns.
    out["total_duration"] = nanoseconds((now_ms() - started) / 1000.0);
    out["load_duration"] = nanoseconds(load_seconds);
    out["prompt_eval_count"] = generation.prompt_tokens();
    out["prompt_eval_duration"] = nanoseconds(generation.prefill_seconds());
    out["eval_count"] = plan.tokens;
    out["eval_duration"] = nanoseconds(generation.decode_seconds());
    return out;
  };

  // Streaming is the default here, whereas the OpenAI route streams only on request.
  if (!body.value("stream", true)) {
    Generation generation(engine, instance, estimate_tokens(conversation), conversation);
    if (!run_generation(generation, plan, reply.stall_seconds, [](const Emitted&) { return true; }))
      throw HttpError{500, "model unloaded"};
    Json out = closing(generation, asked);
    if (chat) out["message"]["content"] = plan.text();
    else out["response"] = plan.text();
    send_json(response, 200, out);
    return;
  }
  auto engine_ptr = &engine;
  // The provider runs after this handler has returned, so it must not refer to the locals, the
  // request or the reply. It holds copies, and its copy of instance keeps that object alive.
  response.set_chunked_content_provider(
      "application/x-ndjson", [engine_ptr, instance, plan, conversation, name, chat, closing, asked,
                               stall = reply.stall_seconds](std::size_t, httplib::DataSink& sink) {
        // One JSON document per line. The result of the write is handed back, so a client that has
        // gone away ends the generation early.
        auto send = [&](const Json& value) {
          const std::string line = value.dump() + "\n";
          return sink.write(line.data(), line.size());
        };
        Generation generation(*engine_ptr, instance, estimate_tokens(conversation), conversation);
        const bool complete = run_generation(generation, plan, stall, [&](const Emitted& token) {
          Json line = {{"model", name}, {"created_at", iso_time(now_ms())}};
          if (chat) line["message"] = {{"role", "assistant"}, {"content", *token.text}};
          else line["response"] = *token.text;
          line["done"] = false;
          return send(line);
        });
        // The status line has been sent by now, so a failure can only be told as a line in the
        // stream. If the client has left, this last write simply fails too.
        if (complete) send(closing(generation, asked));
        else send(Json{{"error", "model unloaded"}});
        // The whole stream is produced in one call; done closes the chunked body, so the provider
        // is not called again.
        sink.done();
        return true;
      });
}

void add_ollama(httplib::Server& server, Engine& engine) {
  // The gate lets this path through without a token in this flavour.
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("Ollama is running", "text/plain");
  });
  server.Get("/api/version", [](const httplib::Request&, httplib::Response& response) {
    send_json(response, 200, Json{{"version", "0.12.0"}});
  });
  server.Get("/api/tags", [&engine](const httplib::Request&, httplib::Response& response) {
    Json models = Json::array();
    for (const auto& model : engine.models()) {
      const std::string name = model["key"];
      // The modification time is the moment of the request, so it differs from one listing to the
      // next; the digest depends on the name alone.
      models.push_back({{"name", name}, {"model", name}, {"modified_at", iso_time(now_ms())}, {"size", model["size_bytes"]},
                        {"digest", digest_of(name)}, {"details", ollama_details(model)}});
    }
    send_json(response, 200, Json{{"models", models}});
  });
  server.Get("/api/ps", [&engine](const httplib::Request&, httplib::Response& response) {
    Json models = Json::array();
    for (const auto& instance : engine.instances()) {
      const auto model = engine.model(instance.model_key);
      // Skips instances that are not ready and those whose model the engine no longer knows, since
      // the details below need the model.
      if (!model || instance.loading) continue;
      // Expiry is 300000 ms, five minutes, after the request and does not count down. size_vram
      // equals size, so the model reads as held fully in video memory.
      models.push_back({{"name", instance.model_key}, {"model", instance.model_key}, {"size", (*model)["size_bytes"]},
                        {"digest", digest_of(instance.model_key)}, {"details", ollama_details(*model)},
                        {"expires_at", iso_time(now_ms() + 300'000)}, {"size_vram", (*model)["size_bytes"]},
                        {"context_length", instance.context_length}});
    }
    send_json(response, 200, Json{{"models", models}});
  });
  on_post(server, engine, "/api/show", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] {
      const std::string name = ollama_name(body_object(request));
      const auto model = engine.model(name);
      if (!model) throw HttpError{404, "model '" + name + "' not found"};
      const std::string family = (*model)["architecture"];
      // The key carries the architecture as a prefix, "llama.context_length" for "llama", so a
      // client has to read general.architecture first.
      Json info = {{"general.architecture", family}, {family + ".context_length", (*model)["max_context_length"]}};
      send_json(response, 200,
                Json{{"modelfile", "# Modelfile of " + name + "\nFROM " + name + "\n"},
                     {"parameters", ""},
                     {"template", "{{ .Prompt }}"},
                     {"details", ollama_details(*model)},
                     {"model_info", info},
                     {"capabilities", Json::array({"completion", "tools"})},
                     {"modified_at", iso_time(now_ms())}});
    });
  });
  on_post(server, engine, "/api/chat", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] { ollama_generate(engine, request, response, true); });
  });
  on_post(server, engine, "/api/generate", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] { ollama_generate(engine, request, response, false); });
  });
  // Registered directly, not through on_post, so the body of a delete is not added to the request
  // log.
  server.Delete("/api/delete", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] {
      const std::string name = ollama_name(body_object(request));
      if (!engine.remove_model(name)) throw HttpError{404, "model '" + name + "' not found"};
      response.status = 200;
    });
  });
  on_post(server, engine, "/api/pull", [&engine](const httplib::Request& request, httplib::Response& response) {
    guarded(engine, response, [&] {
      const Json body = body_object(request);
      const std::string name = ollama_name(body);
      const auto pull = engine.pull_plan(name);
      // The sum of the layers becomes the size of the model that the pull adds.
      std::int64_t size = 0;
      for (auto layer : pull.layers) size += layer;
      if (!body.value("stream", true)) {
        // The full duration passes before even a failure is reported; the stream below reports a
        // failure right after its first line instead.
        std::this_thread::sleep_for(std::chrono::duration<double>(pull.seconds));
        if (pull.error) throw HttpError{500, *pull.error};
        engine.add_pulled_model(name, size);
        send_json(response, 200, Json{{"status", "success"}});
        return;
      }
      auto engine_ptr = &engine;
      response.set_chunked_content_provider("application/x-ndjson", [engine_ptr, name, pull, size](std::size_t, httplib::DataSink& sink) {
        auto send = [&](const Json& value) {
          const std::string line = value.dump() + "\n";
          return sink.write(line.data(), line.size());
        };
        constexpr int kSteps = 4;
        // Spreads the duration over the steps of all layers: 4 seconds and two layers give 4 / (4
        // * 2) = 0.5 seconds. The lower bound of 1 avoids dividing by zero for a pull without
        // layers.
        const auto pause = std::chrono::duration<double>(pull.seconds / (kSteps * std::max<std::size_t>(1, pull.layers.size())));
        bool open = send(Json{{"status", "pulling manifest"}});
        if (open && pull.error) {
          send(Json{{"error", *pull.error}});
          sink.done();
          return true;
        }
        for (std::size_t l = 0; open && l < pull.layers.size(); ++l) {
          // The index makes the digests of the layers differ. The status text takes 12 characters
          // from position 7, just past "sha256:".
          const std::string digest = "sha256:" + digest_of(name + std::to_string(l));
          // Five lines for each layer but four pauses, as step 0 does not wait. A layer of 1000
          // bytes reports 0, 250, 500, 750 and 1000.
          for (int step = 0; open && step <= kSteps; ++step) {
            if (step) std::this_thread::sleep_for(pause);
            // Checked after each pause, so a shutdown waits for one step at most and the
            // unfinished model is not added.
            if (engine_ptr->stopping()) open = false;
            else open = send(Json{{"status", "pulling " + digest.substr(7, 12)}, {"digest", digest},
                                  {"total", pull.layers[l]}, {"completed", pull.layers[l] * step / kSteps}});
          }
        }
        // Reached with open still true only if each progress line got through. The model is added
        // before "success" is sent, so a client that lists models on that word finds it.
        if (open) {
          engine_ptr->add_pulled_model(name, size);
          for (const char* status : {"verifying sha256 digest", "writing manifest", "success"}) send(Json{{"status", status}});
        }
        sink.done();
        return true;
      });
    });
  });
}

// ------------------------------------------------------------------ llama-server and vLLM

void add_llamacpp(httplib::Server& server, Engine& engine) {
  server.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    send_json(response, 200, Json{{"status", "ok"}});
  });
  server.Get("/props", [&engine](const httplib::Request&, httplib::Response& response) {
    const auto instances = engine.instances();
    Json props = Json::object();
    std::int64_t context = 0;
    int slots = 0;
    std::string path;
    // Describes the first instance alone. With none loaded, the context and slots stay 0 and the
    // path stays empty.
    if (!instances.empty()) {
      context = instances.front().context_length;
      slots = instances.front().parallel;
      if (auto model = engine.model(instances.front().model_key)) path = "/models/" + (*model)["path"].get<std::string>();
    }
    // These are defaults for the merge patch below, which merges nested objects member by member.
    // A null in the script removes a field, so {"total_slots": null} yields an answer without it.
    props["default_generation_settings"] = {{"id", 0}, {"id_task", -1}, {"n_ctx", context}, {"speculative", false},
                                            {"is_processing", false}, {"params", {{"n_predict", -1}, {"temperature", 0.8}}}};
    props["total_slots"] = slots;
    props["model_path"] = path;
    props["chat_template"] = "{{ messages }}";
    props["modalities"] = {{"vision", false}, {"audio", false}};
    props["build_info"] = "b0000-fake";
    // The script may reshape the answer, for servers that report less.
    props.merge_patch(engine.script().value("llamacpp", Json::object()).value("props", Json::object()));
    send_json(response, 200, props);
  });
  server.Get("/slots", [&engine](const httplib::Request&, httplib::Response& response) {
    // On unless the script turns it off.
    if (!engine.script().value("llamacpp", Json::object()).value("slots", true)) {
      send_json(response, 501, error_body(Flavor::llamacpp, 501, "This server does not support slots endpoint. Start it with `--slots`"));
      return;
    }
    Json slots = Json::array();
    const auto instances = engine.instances();
    if (!instances.empty()) {
      const auto& instance = instances.front();
      // With 4 slots and 2 active requests, slots 0 and 1 are processing tasks 1 and 2, while
      // slots 2 and 3 are idle with task -1.
      for (int i = 0; i < instance.parallel; ++i)
        slots.push_back({{"id", i}, {"id_task", i < instance.active ? i + 1 : -1}, {"n_ctx", instance.context_length},
                         {"speculative", false}, {"is_processing", i < instance.active}});
    }
    send_json(response, 200, slots);
  });
}

void add_vllm(httplib::Server& server, Engine& engine) {
  server.Get("/health", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
  server.Get("/metrics", [&engine](const httplib::Request&, httplib::Response& response) {
    std::string text = "# HELP vllm:num_requests_running Number of requests currently running on GPU.\n"
                       "# TYPE vllm:num_requests_running gauge\n";
    // Kept apart from the running figures because the Prometheus text format wants the samples of
    // one metric together under their own header; one pass over the instances fills both.
    std::string waiting = "# HELP vllm:num_requests_waiting Number of requests waiting to be processed.\n"
                          "# TYPE vllm:num_requests_waiting gauge\n";
    for (const auto& instance : engine.instances()) {
      const std::string label = "{model_name=\"" + instance.identifier + "\"}";
      text += "vllm:num_requests_running" + label + " " + std::to_string(instance.active) + ".0\n";
      waiting += "vllm:num_requests_waiting" + label + " " + std::to_string(instance.queued) + ".0\n";
    }
    response.set_content(text + waiting, "text/plain; version=0.0.4");
  });
}

}  // namespace

// The flavour is read once, at registration. There is no default case, so a new flavour gets no
// native routes until it is given one, and compilers can warn about the gap.
void add_native_routes(httplib::Server& server, Engine& engine) {
  switch (engine.flavor()) {
    case Flavor::lmstudio: add_lmstudio(server, engine); break;
    case Flavor::ollama: add_ollama(server, engine); break;
    case Flavor::llamacpp: add_llamacpp(server, engine); break;
    case Flavor::vllm: add_vllm(server, engine); break;
  }
}

}  // namespace korvane::fakes
