#pragma once
// The fake server's HTTP interface, one function per group of endpoints.

#include <httplib.h>

#include <functional>
#include <string>

#include "tests/fakes/engine.hpp"

namespace korvane::fakes {

struct ServerOptions {
  std::string token;  // empty: no check
  bool verbose = false;
};

// Serves `script` as `flavor` on 127.0.0.1:`port` (0: a free port) until
// SIGTERM or SIGINT, with `threads` connections at once; `on_listening`
// gets the port once it listens. The process's exit code: 0 after a
// signal, 1 when it cannot listen, 2 for a script the engine refuses.
int serve(Flavor flavor, Json script, const ServerOptions& options, int port, int threads,
          const std::function<void(int port)>& on_listening);

// Authentication, the stopped-server answer and the request log, in front of
// every route.
void add_gate(httplib::Server& server, Engine& engine, const ServerOptions& options);
// POST /v1/chat/completions and GET /v1/models, as each flavour answers them.
void add_openai_routes(httplib::Server& server, Engine& engine);
// The flavour's own interface (LM Studio REST, Ollama, llama-server, vLLM).
void add_native_routes(httplib::Server& server, Engine& engine);
// /__fake/...: the live state for tests and the fake `lms`.
void add_admin_routes(httplib::Server& server, Engine& engine);

// Shared by the route files.
void send_json(httplib::Response& response, int status, const Json& body);
// The error body each flavour sends.
Json error_body(Flavor flavor, int status, const std::string& message);
// The request body as JSON; throws HttpError 400 when it is not an object.
Json body_object(const httplib::Request& request);
std::string iso_time(std::int64_t ms);
// Runs a handler, turning HttpError and JSON errors into replies.
template <class F>
void guarded(Engine& engine, httplib::Response& response, F body) {
  try {
    body();
  } catch (const HttpError& error) {
    send_json(response, error.status, error_body(engine.flavor(), error.status, error.message));
  } catch (const nlohmann::json::exception& error) {
    send_json(response, 400, error_body(engine.flavor(), 400, error.what()));
  }
}
// Registers a POST route whose body goes into the request log before the
// handler runs (the gate sees requests before their bodies are read).
void on_post(httplib::Server& server, Engine& engine, const std::string& path,
             std::function<void(const httplib::Request&, httplib::Response&)> handler);
// Notes in the request log which part of the script answered.
void note_answer(const httplib::Response& response, Engine& engine, const std::string& source);

// What one generation will emit, in order: text tokens, then each tool
// call's name and argument pieces, cut at the request's token limit.
struct OutputPlan {
  std::vector<std::string> content;
  struct Call {
    std::string id;
    std::string name;
    std::vector<std::string> pieces;
  };
  std::vector<Call> calls;
  std::string finish_reason;  // "stop", "tool_calls" or "length"
  std::int64_t tokens = 0;
  std::string text() const;
  // LM Studio's name for the finish reason, for its log stream.
  std::string stop_reason() const;
};
OutputPlan plan_output(const Reply& reply, std::optional<std::int64_t> max_tokens);

// One emitted token: text (call < 0) or a piece of call `call`'s arguments;
// `first_of_call` marks the piece that opens a call.
struct Emitted {
  int call = -1;
  bool first_of_call = false;
  const std::string* text = nullptr;
};
// Paces the plan through `generation` (slot, stall, first token, shared
// rate) and hands each token to `emit`. False when the generation ended
// early: the instance went away, the server stops, or `emit` refused (the
// client left). Records the finished generation on success.
bool run_generation(Generation& generation, const OutputPlan& plan, double stall_seconds,
                    const std::function<bool(const Emitted&)>& emit);

}  // namespace korvane::fakes
