#pragma once
// The state behind the fake inference server: the scripted models and the
// loaded instances, the capacity model that paces every generation, the
// scripted answers, and the history that the admin endpoints and the fake
// `lms` read. One mutex guards it all; generations block on its condition
// variable while they wait for a slot, so HTTP handler threads model the
// queue of a real server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvane::fakes {

using Json = nlohmann::ordered_json;

enum class Flavor { lmstudio, ollama, llamacpp, vllm };
std::optional<Flavor> parse_flavor(const std::string& name);
const char* flavor_name(Flavor flavor);

// A failure the HTTP layer turns into a status and a message.
struct HttpError {
  int status;
  std::string message;
};

// How fast the machine serves. Every generation in flight shares
// `tokens_per_second`; one generation never goes faster than
// `stream_tokens_per_second`. An instance serves `parallel` requests at once
// (unless its load set another number) and queues the rest. The first token
// comes `ttft_seconds` after a request gets its slot, plus
// `ttft_growth_seconds` for every other request in flight on that instance.
//
// `profile` says what the machine does past its knee, the number of
// generations at which the shared rate is spent (tokens_per_second /
// stream_tokens_per_second):
//   "plateau"  the shared rate holds however many generations share it;
//   "collapse" each generation past the knee takes `collapse_share` of the
//              shared rate away (contexts evicted and computed again), down
//              to a tenth of it;
//   "slots"    an instance serves at most `slots` requests at once, whatever
//              its parallel setting reports, and queues the rest.
struct Capacity {
  double tokens_per_second = 2000;
  double stream_tokens_per_second = 500;
  int parallel = 4;
  double ttft_seconds = 0.01;
  double ttft_growth_seconds = 0.005;
  double load_seconds = 0.05;
  std::string profile = "plateau";
  double collapse_share = 0.1;
  int slots = 0;

  // The rate all generations share while `generating` are past their first
  // token.
  double shared_rate(int generating) const;
  // How many requests an instance with that parallel setting serves at once.
  int serving_slots(int parallel) const;
};

// What an instance is and does; guarded by the engine's lock.
struct InstanceFields {
  std::string identifier;
  std::string model_key;
  std::int64_t context_length = 0;
  int parallel = 1;
  std::optional<std::int64_t> ttl_seconds;
  std::int64_t loaded_at_ms = 0;
  std::optional<std::int64_t> last_used_ms;
  std::uint64_t reference = 0;
  // Requests holding a slot, of which `generating` are past their first
  // token.
  int active = 0;
  int generating = 0;
  bool loading = false;
};

struct Instance : InstanceFields {
  std::deque<std::uint64_t> waiting;  // tickets waiting for a slot, in arrival order
  bool unloaded = false;
};

// A consistent copy of an instance, taken under the engine's lock.
struct InstanceView : InstanceFields {
  int queued = 0;
  // "loading", "generating", "processingPrompt" or "idle", as LM Studio
  // names an instance's processing state.
  std::string status() const;
};

// One answer of the script: text, tool calls, an error, or filler tokens.
struct Reply {
  std::string text;
  struct Call {
    std::string name;
    std::string arguments;  // JSON text
  };
  std::vector<Call> calls;
  std::optional<int> error_status;
  std::string error_message;
  std::optional<std::int64_t> retry_after_ms;
  double stall_seconds = 0;
  std::string source;  // which rule and step answered, for the request log
};

class Generation;

class Engine {
 public:
  Engine(Flavor flavor, Json script);
  ~Engine();

  Flavor flavor() const { return flavor_; }
  void set_port(int port);
  // Replaces the whole script: models, instances, answers and capacity.
  // History (finished generations, requests) is kept.
  void set_script(Json script);
  // Tells every waiting or generating request to end, for shutdown.
  void stop();
  bool stopping() const;

  // Whether the inference API answers: `lms server stop` and
  // `lms daemon down` turn it off.
  bool serving() const;
  void set_server_running(bool running, std::optional<int> port);
  void set_daemon_running(bool running);
  bool daemon_running() const;

  // The downloaded models (normalised script entries) and a snapshot of the
  // instances.
  std::vector<Json> models() const;
  std::optional<Json> model(const std::string& key) const;
  std::vector<InstanceView> instances() const;
  InstanceView view(const Instance& instance) const;

  // Loads an instance. LM Studio's REST load names instances itself (the
  // key, then "key:2", ...); `lms load --identifier` names it. Fails with
  // 404 for an unknown model, 409 for a taken identifier, 500 when the
  // script says the model fails to load. Takes the scripted load time.
  std::shared_ptr<Instance> load(const std::string& model_key, std::optional<std::string> identifier,
                                 std::optional<std::int64_t> context_length, std::optional<std::int64_t> ttl_seconds);
  // Unloads by identifier; false when there is none, 500 when the script
  // says its model fails to unload. Generations on it end.
  bool unload(const std::string& identifier);
  int unload_all();
  // The memory estimate of `lms load --estimate-only`: total and GPU bytes.
  std::pair<std::int64_t, std::int64_t> estimate(const std::string& model_key,
                                                 std::optional<std::int64_t> context_length) const;

  // The instance a request names: an instance identifier, or a model key
  // with a loaded instance. With `load_on_demand` a downloaded model
  // without one is loaded first (LM Studio's just-in-time loading, Ollama's
  // load on first use). nullptr when the name is unknown.
  std::shared_ptr<Instance> resolve(const std::string& name, bool load_on_demand);

  // The scripted answer for an agent request (OpenAI-style messages with
  // tools), a plain chat (the conversation's text), or a title request.
  Reply agent_reply(const Json& messages, const std::string& session_hint);
  Reply chat_reply(const std::string& conversation);
  Reply title_reply() const;

  // Ollama pulls: the scripted layer sizes, error and pace for a name.
  struct Pull {
    std::vector<std::int64_t> layers;
    std::optional<std::string> error;
    double seconds = 0.2;
  };
  Pull pull_plan(const std::string& name) const;
  void add_pulled_model(const std::string& name, std::int64_t size_bytes);
  // Ollama's delete: false when no model has that name.
  bool remove_model(const std::string& name);

  // The request log and the live state, as the admin endpoints show them.
  std::uint64_t log_request(Json entry);
  void amend_request(std::uint64_t seq, const std::string& key, Json value);
  Json requests_json(std::uint64_t after) const;
  Json state_json() const;
  // Events of finished (and, when asked, started) generations after `after`,
  // waiting up to `wait` for one when there is none yet.
  Json events_after(std::uint64_t after, std::chrono::milliseconds wait);

  Json script() const;

 private:
  friend class Generation;
  std::shared_ptr<Instance> load_locked(std::unique_lock<std::mutex>* lock, const std::string& model_key,
                                        std::optional<std::string> identifier,
                                        std::optional<std::int64_t> context_length,
                                        std::optional<std::int64_t> ttl_seconds);
  void reset_locked(Json script);
  void push_event_locked(Json event);

  Flavor flavor_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Json script_;
  Capacity capacity_;
  std::vector<Json> models_;
  std::vector<std::shared_ptr<Instance>> instances_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t next_reference_ = 1;
  int generating_total_ = 0;
  bool stopping_ = false;
  bool server_running_ = true;
  bool daemon_running_ = true;
  std::map<std::string, std::size_t> served_errors_;  // rule/session/step -> errors already sent
  std::map<std::size_t, std::size_t> chat_cursor_;     // chat rule -> next reply
  std::map<std::string, std::int64_t> unload_failures_;  // model -> unloads failed so far
  std::deque<Json> requests_;
  std::uint64_t next_request_ = 1;
  std::deque<Json> events_;
  std::uint64_t next_event_ = 1;
  std::uint64_t log_polls_ = 0;  // waiting event reads so far: followers of the log
};

// One request's generation on one instance, paced by the capacity model.
// Construction queues the request; `start` waits for a slot and the time to
// first token (plus a scripted stall); each `next_token` waits for one token
// at the current shared rate. The destructor frees the slot, so every path
// (a client that went away included) gives it back.
class Generation {
 public:
  Generation(Engine& engine, std::shared_ptr<Instance> instance, std::int64_t prompt_tokens, std::string prompt);
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // False when the instance was unloaded or the server stops meanwhile.
  bool start(double stall_seconds);
  bool next_token();
  // Records the finished generation: its speed, time to first token and
  // the output, for the admin state and `lms log stream`.
  void finish(const std::string& output, std::int64_t output_tokens, const std::string& stop_reason);

  std::int64_t prompt_tokens() const { return prompt_tokens_; }
  double ttft_seconds() const;
  double decode_seconds() const;
  std::optional<double> tokens_per_second(std::int64_t output_tokens) const;
  double prefill_seconds() const { return prefill_; }

 private:
  using Clock = std::chrono::steady_clock;
  Engine& engine_;
  std::shared_ptr<Instance> instance_;
  std::int64_t prompt_tokens_;
  std::string prompt_;
  std::uint64_t ticket_;
  bool holds_slot_ = false;
  bool counted_generating_ = false;
  bool finished_ = false;
  double prefill_ = 0;
  Clock::time_point arrived_;
  Clock::time_point first_token_;
  Clock::time_point next_due_;
  std::int64_t arrived_wall_ms_;
};

// Text helpers shared by the routes.
std::vector<std::string> split_tokens(const std::string& text);
std::int64_t estimate_tokens(const std::string& text);
std::string filler_text(std::int64_t tokens);
std::int64_t now_ms();
// The text of an OpenAI-style message content (a string or a list of parts).
std::string content_text(const Json& content);

}  // namespace korvane::fakes
