/*
 * Plays a local model server for tests: a JSON script sets its models, loaded instances, answers
 * and speed, and replies are paced in real time. resolve() finds or loads an instance, the
 * *_reply() methods choose the scripted answer, and a Generation times it: start() waits for a
 * slot and the prefill, next_token() for the next due token, and finish() logs the result. Engine
 * and Generation share one mutex and one condition variable, and the *_locked methods expect the
 * mutex to be held. Unloading an instance or stopping the engine sets a flag and wakes the waiting
 * generations, which then give up. A Generation refers to its Engine, so it has to be destroyed
 * first.
 */
#include "tests/fakes/engine.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

namespace korvane::fakes {

namespace {

// Applies to the request log and the event log separately; once one is full, its oldest entry goes
// as a new one arrives.
constexpr std::size_t kHistoryLimit = 500;

// Converts to the clock's own ticks, dropping fractions of a tick, so that the result can be added
// to a time point in start() and next_token().
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// A value of the wrong type counts as absent, so "parallel": "4" in a script gives the fallback
// and not an error.
double number_or(const Json& object, const char* key, double fallback) {
  if (object.is_object() && object.contains(key) && object[key].is_number()) return object[key].get<double>();
  return fallback;
}

std::string string_or(const Json& object, const char* key, const std::string& fallback) {
  if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
  return fallback;
}

// Accepts JSON integers alone: 2.0 is a floating-point number to the parser and gives nullopt, as
// does a missing key.
std::optional<std::int64_t> integer_of(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_number_integer())
    return object[key].get<std::int64_t>();
  return std::nullopt;
}

// Fills in what a scripted model leaves out, so every flavour can describe it.
Json normalise_model(const Json& entry) {
  if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string())
    throw HttpError{400, "every scripted model needs a text \"key\""};
  Json model = entry;
  const std::string key = entry["key"];
  // Splits at the first slash: "acme/coder" has the publisher "acme" and the base "coder", while
  // plain "coder" belongs to "local" and is its own base.
  const auto slash = key.find('/');
  const std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  // Sets a field only if its key is absent, so the script's values win, an explicit null included.
  auto fill = [&](const char* name, Json value) {
    if (!model.contains(name)) model[name] = std::move(value);
  };
  fill("type", "llm");
  fill("display_name", base);
  fill("publisher", slash == std::string::npos ? "local" : key.substr(0, slash));
  fill("architecture", "llama");
  fill("quantization", "Q4_K_M");
  fill("bits_per_weight", 4);
  fill("size_bytes", std::int64_t{4'000'000'000});
  fill("params_string", "7B");
  fill("max_context_length", 32768);
  fill("format", "gguf");
  // Has to follow the publisher's line, whose value it reads back: "acme/coder" gives
  // "acme/coder/coder.gguf", and "coder" gives "local/coder/coder.gguf".
  fill("path", model["publisher"].get<std::string>() + "/" + base + "/" + base + ".gguf");
  fill("vision", false);
  fill("trained_for_tool_use", true);
  return model;
}

// Reads the directory out of the first system message that holds the marker. The path runs to the
// end of its line, without spaces around it or a trailing carriage return.
std::string working_directory_of(const Json& messages) {
  const std::string marker = "Working directory:";
  for (const auto& message : messages) {
    if (string_or(message, "role", "") != "system") continue;
    const std::string text = content_text(message.value("content", Json()));
    const auto at = text.find(marker);
    if (at == std::string::npos) continue;
    auto start = at + marker.size();
    while (start < text.size() && text[start] == ' ') ++start;
    // When the marker stands on the last line there is no line break to find, and the rest of the
    // text is taken.
    auto end = text.find('\n', start);
    std::string dir = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\r')) dir.pop_back();
    return dir;
  }
  // An empty result makes absolutise() leave the arguments as they are.
  return {};
}

// Tool arguments name files relative to the worktree in the script; the
// agent's tools want absolute paths.
Json absolutise(Json args, const std::string& workdir) {
  if (workdir.empty() || !args.is_object()) return args;
  // The argument names treated as paths; other arguments pass through even if they look like one.
  for (const char* key : {"filePath", "path", "workdir"}) {
    if (!args.contains(key) || !args[key].is_string()) continue;
    const std::filesystem::path value = args[key].get<std::string>();
    // Works on the text without touching the disk, so the file need not exist: "./src/../a.txt" in
    // "/w" becomes "/w/a.txt". Absolute paths are kept.
    if (value.is_relative()) args[key] = (std::filesystem::path(workdir) / value).lexically_normal().string();
  }
  return args;
}

// One scripted step or chat reply: a text, a plan, tool calls, filler
// tokens or an error, optionally after a stall.
Reply parse_step(const Json& step, const std::string& workdir) {
  Reply reply;
  // The short form of a step: a bare string is the whole answer, with no stall, calls or error.
  if (step.is_string()) {
    reply.text = step.get<std::string>();
    return reply;
  }
  if (!step.is_object()) throw HttpError{500, "a scripted step must be a text or an object"};
  reply.text = string_or(step, "text", "");
  // Text, plan and filler are appended in this order with nothing between them; a plan that isn't
  // a string goes in as its JSON text.
  if (step.contains("plan")) reply.text += step["plan"].is_string() ? step["plan"].get<std::string>() : step["plan"].dump();
  if (auto tokens = integer_of(step, "tokens")) reply.text += filler_text(*tokens);
  reply.stall_seconds = number_or(step, "stall_seconds", 0);
  auto add_call = [&](const Json& call) {
    const std::string name = string_or(call, "tool", "");
    if (name.empty()) throw HttpError{500, "a scripted tool call needs \"tool\""};
    // The arguments are made absolute first and then stored as serialised JSON, so later code
    // handles them as a string.
    const Json args = absolutise(call.value("args", Json::object()), workdir);
    reply.calls.push_back({name, args.dump()});
  };
  // "tool" describes one call and "calls" a list. A step may have both, and the single call then
  // comes first.
  if (step.contains("tool")) add_call(step);
  if (step.contains("calls") && step["calls"].is_array())
    for (const auto& call : step["calls"]) add_call(call);
  // An error is recorded next to the text and the calls and does not clear them. Its status
  // defaults to 500, and the retry delay stays unset unless the script gives a whole number.
  if (step.contains("error") && step["error"].is_object()) {
    const Json& error = step["error"];
    reply.error_status = static_cast<int>(number_or(error, "status", 500));
    reply.error_message = string_or(error, "message", "scripted failure");
    reply.retry_after_ms = integer_of(error, "retry_after_ms");
  }
  return reply;
}

// Goes by the key alone, and agent_reply() uses it to tell errors from answers before parsing
// either.
bool is_error_step(const Json& step) { return step.is_object() && step.contains("error"); }

// A case-sensitive search for a piece of the text. An empty needle fits whatever it is given, so
// such a rule works as a catch-all and belongs at the end of a list.
bool matches(const Json& rule, const std::string& text) {
  const std::string needle = string_or(rule, "match", "");
  return needle.empty() || text.find(needle) != std::string::npos;
}

}  // namespace

// The names are the ones flavor_name() returns, compared exactly; a new flavour has to be added to
// both functions.
std::optional<Flavor> parse_flavor(const std::string& name) {
  if (name == "lmstudio") return Flavor::lmstudio;
  if (name == "ollama") return Flavor::ollama;
  if (name == "llamacpp") return Flavor::llamacpp;
  if (name == "vllm") return Flavor::vllm;
  return std::nullopt;
}

const char* flavor_name(Flavor flavor) {
  switch (flavor) {
    case Flavor::lmstudio: return "lmstudio";
    case Flavor::ollama: return "ollama";
    case Flavor::llamacpp: return "llamacpp";
    case Flavor::vllm: return "vllm";
  }
  // Reached for a value outside the cases above. The switch has no default, so compilers that
  // check for it can point out a flavour without a case.
  return "?";
}

// Wall-clock time for stamps in the logs. It can jump when the system clock is set, so durations
// in Generation are taken from differences of Clock instead.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Content is either a string or a list of parts. The texts of the parts are joined without a
// separator, and parts without one, such as images, are skipped.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
  return out;
}

// A token is a word with the white space before it: close enough to what a
// model emits for pacing and counting, and it keeps UTF-8 sequences whole.
std::vector<std::string> split_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  // Starts as true so that white space at the beginning is kept with the first word and does not
  // become a token.
  bool previous_space = true;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    // A token ends where white space follows a word; further white space gathers in front of the
    // next word. "a  b c " gives "a", "  b", " c" and " ", which joined are the input again.
    if (space && !previous_space && !current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
    previous_space = space;
    current += c;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// About four bytes per token, and at least one: an empty text counts 1, and eight bytes count 8 /
// 4 + 1 = 3.
std::int64_t estimate_tokens(const std::string& text) { return static_cast<std::int64_t>(text.size() / 4 + 1); }

// Single spaces between the words make split_tokens() find exactly `tokens` of them again: 3 gives
// "lorem ipsum dolor". Zero or less gives an empty text.
std::string filler_text(std::int64_t tokens) {
  static const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit"};
  std::string out;
  for (std::int64_t i = 0; i < tokens; ++i) {
    if (i) out += ' ';
    out += words[i % 8];
  }
  return out;
}

// ------------------------------------------------------------------ engine

Engine::Engine(Flavor flavor, Json script) : flavor_(flavor) {
  // No other thread can know the object yet; the lock is taken to keep the rule that
  // reset_locked() runs with the mutex held.
  std::unique_lock lock(mutex_);
  reset_locked(std::move(script));
}

// Wakes the waiting threads but does not wait for them to leave, so calls into the engine must
// have ended before it is destroyed.
Engine::~Engine() { stop(); }

void Engine::set_port(int port) {
  std::lock_guard lock(mutex_);
  port_ = port;
}

void Engine::set_script(Json script) {
  std::unique_lock lock(mutex_);
  reset_locked(std::move(script));
  // The reset marked the old instances as unloaded; their generations notice when this wakes them.
  changed_.notify_all();
}

void Engine::reset_locked(Json script) {
  if (script.is_null()) script = Json::object();
  if (!script.is_object()) throw HttpError{400, "the script must be a JSON object"};
  // Models and capacity are built in local variables and checked before the members change, so a
  // script rejected for either leaves the old state in place.
  std::vector<Json> models;
  if (script.contains("models"))
    for (const auto& entry : script["models"]) models.push_back(normalise_model(entry));
  const Json& cap = script.value("capacity", Json::object());
  Capacity capacity;
  capacity.tokens_per_second = number_or(cap, "tokens_per_second", capacity.tokens_per_second);
  // Without a value of its own, one stream's speed is capped by the total read just before: a
  // script that sets just a total of 5 gets at most 5 per stream.
  capacity.stream_tokens_per_second =
      number_or(cap, "stream_tokens_per_second", std::min(capacity.stream_tokens_per_second, capacity.tokens_per_second));
  // At least one, since with no places start() could not admit a request. Fractions are cut off,
  // so 2.7 counts as 2.
  capacity.parallel = std::max(1, static_cast<int>(number_or(cap, "parallel", capacity.parallel)));
  capacity.ttft_seconds = number_or(cap, "ttft_seconds", capacity.ttft_seconds);
  capacity.ttft_growth_seconds = number_or(cap, "ttft_growth_seconds", capacity.ttft_growth_seconds);
  capacity.load_seconds = number_or(cap, "load_seconds", capacity.load_seconds);
  capacity.profile = string_or(cap, "profile", capacity.profile);
  capacity.collapse_share = number_or(cap, "collapse_share", capacity.collapse_share);
  capacity.slots = static_cast<int>(number_or(cap, "slots", capacity.slots));
  // next_token() divides by the resulting rate, so zero must not get through.
  if (capacity.tokens_per_second <= 0 || capacity.stream_tokens_per_second <= 0)
    throw HttpError{400, "capacity rates must be positive"};
  if (capacity.profile != "plateau" && capacity.profile != "collapse" && capacity.profile != "slots")
    throw HttpError{400, "the capacity profile must be \"plateau\", \"collapse\" or \"slots\""};
  // With fewer than one slot, the condition in start() would not come true and requests would wait
  // until an unload or a stop.
  if (capacity.profile == "slots" && capacity.slots < 1) throw HttpError{400, "the \"slots\" profile needs slots"};

  // Generations hold their instance through a shared pointer and outlive its removal from the
  // list, so the flag has to be set before the list is cleared.
  for (auto& instance : instances_) instance->unloaded = true;
  instances_.clear();
  script_ = std::move(script);
  models_ = std::move(models);
  capacity_ = capacity;
  // Counters of served errors, chat replies and failed unloads belong to the old script; clearing
  // them makes the new one start from its beginning.
  served_errors_.clear();
  chat_cursor_.clear();
  unload_failures_.clear();

  // Loads of the script take no time: they describe the state at start.
  const Json loaded = script_.value("loaded", Json::array());
  for (const auto& entry : loaded) {
    const std::string key = string_or(entry, "model", "");
    auto instance = load_locked(nullptr, key,
                                entry.contains("identifier") ? std::optional(string_or(entry, "identifier", key))
                                                             : std::nullopt,
                                integer_of(entry, "context_length"), integer_of(entry, "ttl_seconds"));
    // Overrides the capacity's value for this one instance, with the same lower limit of one.
    if (auto parallel = integer_of(entry, "parallel")) instance->parallel = std::max<int>(1, static_cast<int>(*parallel));
  }
  // llama-server and vLLM always serve their one model.
  if ((flavor_ == Flavor::llamacpp || flavor_ == Flavor::vllm) && instances_.empty() && !models_.empty())
    load_locked(nullptr, models_.front()["key"], std::nullopt, std::nullopt, std::nullopt);
}

Json Engine::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

void Engine::stop() {
  std::lock_guard lock(mutex_);
  // None of the methods here sets this back, and set_script() does not either, so a stopped engine
  // stays stopped.
  stopping_ = true;
  changed_.notify_all();
}

bool Engine::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// The server counts as up only while the daemon runs too; each has its own switch below.
bool Engine::serving() const {
  std::lock_guard lock(mutex_);
  return server_running_ && daemon_running_;
}

void Engine::set_server_running(bool running, std::optional<int> port) {
  std::lock_guard lock(mutex_);
  // Both refusals concern starting; stopping works in either state and ignores the port.
  if (running && !daemon_running_) throw HttpError{409, "The LM Studio daemon is not running."};
  if (running && port && *port != port_)
    throw HttpError{409, "this fake server listens on port " + std::to_string(port_) + ", not " + std::to_string(*port)};
  server_running_ = running;
}

void Engine::set_daemon_running(bool running) {
  std::lock_guard lock(mutex_);
  daemon_running_ = running;
  // Stopping the daemon takes the server down with it, but starting it again does not bring the
  // server back: that needs set_server_running().
  if (!running) server_running_ = false;
}

bool Engine::daemon_running() const {
  std::lock_guard lock(mutex_);
  return daemon_running_;
}

std::vector<Json> Engine::models() const {
  std::lock_guard lock(mutex_);
  return models_;
}

std::optional<Json> Engine::model(const std::string& key) const {
  std::lock_guard lock(mutex_);
  for (const auto& model : models_)
    if (model["key"] == key) return model;
  return std::nullopt;
}

namespace {
InstanceView view_of(const Instance& instance) {
  InstanceView view;
  // Copies the plain fields through the shared base type and leaves the queue behind, whose length
  // goes into `queued`. The caller holds the mutex, as the fields change under it.
  static_cast<InstanceFields&>(view) = instance;
  view.queued = static_cast<int>(instance.waiting.size());
  return view;
}
}  // namespace

std::string InstanceView::status() const {
  // The order matters: a generating request is also counted in `active`, so asking for `active`
  // first would hide it. What remains with `active` above zero is the prefill.
  if (loading) return "loading";
  if (generating > 0) return "generating";
  if (active > 0) return "processingPrompt";
  return "idle";
}

// Returns copies, so a caller can read them without the mutex while the instances move on.
std::vector<InstanceView> Engine::instances() const {
  std::lock_guard lock(mutex_);
  std::vector<InstanceView> views;
  for (const auto& instance : instances_) views.push_back(view_of(*instance));
  return views;
}

InstanceView Engine::view(const Instance& instance) const {
  std::lock_guard lock(mutex_);
  return view_of(instance);
}

std::shared_ptr<Instance> Engine::load(const std::string& model_key, std::optional<std::string> identifier,
                                       std::optional<std::int64_t> context_length,
                                       std::optional<std::int64_t> ttl_seconds) {
  std::unique_lock lock(mutex_);
  // Passing the lock makes this a timed load, during which other calls can get in.
  return load_locked(&lock, model_key, std::move(identifier), context_length, ttl_seconds);
}

// Without `lock` the load is instant (the script's starting state);
// otherwise the lock is released while the load takes its time.
std::shared_ptr<Instance> Engine::load_locked(std::unique_lock<std::mutex>* lock, const std::string& model_key,
                                              std::optional<std::string> identifier,
                                              std::optional<std::int64_t> context_length,
                                              std::optional<std::int64_t> ttl_seconds) {
  const Json* model = nullptr;
  for (const auto& entry : models_)
    if (entry["key"] == model_key) model = &entry;
  if (!model) throw HttpError{404, "Model \"" + model_key + "\" not found."};
  // A scripted load failure comes before anything is listed, so it leaves no half-loaded instance
  // behind.
  if (model->contains("load_error") && (*model)["load_error"].is_string())
    throw HttpError{500, (*model)["load_error"].get<std::string>()};
  auto taken = [&](const std::string& id) {
    return std::any_of(instances_.begin(), instances_.end(), [&](const auto& i) { return i->identifier == id; });
  };
  std::string id;
  if (identifier) {
    // A name the caller chose must be free, whereas a name derived from the model key is made
    // unique below.
    if (taken(*identifier)) throw HttpError{409, "An instance with the identifier \"" + *identifier + "\" already exists."};
    id = *identifier;
  } else {
    id = model_key;
    // Loading "m" three times without an identifier gives "m", "m:2" and "m:3"; a number freed by
    // an unload is used again.
    for (int n = 2; taken(id); ++n) id = model_key + ":" + std::to_string(n);
  }
  auto instance = std::make_shared<Instance>();
  instance->identifier = id;
  instance->model_key = model_key;
  const std::int64_t max_context = model->value("max_context_length", std::int64_t{4096});
  // The default is the model's maximum but no more than 4096: 32768 gives 4096, and 2048 stays
  // 2048. A length the caller asks for is taken as it is.
  instance->context_length = context_length.value_or(std::min<std::int64_t>(max_context, 4096));
  instance->parallel = capacity_.parallel;
  instance->ttl_seconds = ttl_seconds;
  instance->reference = next_reference_++;
  // Read before the lock is released, because a new script can replace models_ during the sleep
  // and leave `model` dangling. The model's own time takes precedence over the capacity's.
  const double seconds = number_or(*model, "load_seconds", capacity_.load_seconds);
  // Listed at once, as loading, so that a second load cannot take the same
  // identifier and requests for it wait until it is ready.
  instances_.push_back(instance);
  if (lock && seconds > 0) {
    instance->loading = true;
    lock->unlock();
    // A plain sleep, so an unload in the meantime is noticed when the time is up, not at once.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    lock->lock();
    instance->loading = false;
    // unload(), unload_all() or a new script may have removed the instance while the lock was
    // free; the shared pointer keeps it alive for this check.
    if (instance->unloaded) throw HttpError{500, "The model was unloaded while it was loading."};
  }
  instance->loaded_at_ms = now_ms();
  // Lets generations go on that queued up while the instance was still loading.
  changed_.notify_all();
  return instance;
}

bool Engine::unload(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(instances_.begin(), instances_.end(), [&](const auto& i) { return i->identifier == identifier; });
  // An unknown identifier gives false, while a scripted failure throws; after a failure the
  // instance stays loaded and usable.
  if (it == instances_.end()) return false;
  for (const auto& model : models_) {
    if (model["key"] != (*it)->model_key) continue;
    // This failure is permanent for the model, in contrast to the counted one below.
    if (model.contains("unload_error") && model["unload_error"].is_string())
      throw HttpError{500, model["unload_error"].get<std::string>()};
    // A fault that passes: the first `unload_failures` unloads of the model
    // fail, later ones work.
    if (auto failures = integer_of(model, "unload_failures"); failures && unload_failures_[(*it)->model_key]++ < *failures)
      throw HttpError{500, "The model could not be unloaded right now."};
  }
  (*it)->unloaded = true;
  // Running generations keep their own pointer to the instance and stop because of the flag, not
  // because of this removal.
  instances_.erase(it);
  changed_.notify_all();
  return true;
}

int Engine::unload_all() {
  std::lock_guard lock(mutex_);
  const int count = static_cast<int>(instances_.size());
  // Scripted unload failures are not consulted here, and instances that are still loading are
  // removed and counted as well.
  for (auto& instance : instances_) instance->unloaded = true;
  instances_.clear();
  changed_.notify_all();
  return count;
}

std::pair<std::int64_t, std::int64_t> Engine::estimate(const std::string& model_key,
                                                       std::optional<std::int64_t> context_length) const {
  std::lock_guard lock(mutex_);
  for (const auto& model : models_) {
    if (model["key"] != model_key) continue;
    // A scripted figure replaces the calculation whatever context length was asked for.
    if (auto scripted = integer_of(model, "estimate_bytes")) return {*scripted, *scripted};
    // Weights plus a key-value cache of 128 KiB per context token.
    const std::int64_t size = model.value("size_bytes", std::int64_t{0});
    const std::int64_t context = context_length.value_or(std::min<std::int64_t>(model.value("max_context_length", 4096), 4096));
    // Weights, a tenth on top and the cache. With 4,000,000,000 bytes and 4096 tokens:
    // 4,000,000,000 + 400,000,000 + 536,870,912 = 4,936,870,912.
    const std::int64_t total = size + size / 10 + context * 131072;
    return {total, total};
  }
  throw HttpError{404, "Model \"" + model_key + "\" not found."};
}

std::shared_ptr<Instance> Engine::resolve(const std::string& name, bool load_on_demand) {
  std::unique_lock lock(mutex_);
  // Exact identifiers are tried before model keys, so "m:2" reaches the second instance and "m" is
  // not taken for another one with that key. The result may still be loading; Generation::start()
  // waits for that.
  for (const auto& instance : instances_)
    if (instance->identifier == name) return instance;
  for (const auto& instance : instances_)
    if (instance->model_key == name) return instance;
  // llama-server answers whatever model name it is given.
  if (flavor_ == Flavor::llamacpp && !instances_.empty()) return instances_.front();
  if (!load_on_demand) return nullptr;
  const bool known = std::any_of(models_.begin(), models_.end(), [&](const auto& m) { return m["key"] == name; });
  // Checked here because load_locked() would throw a 404, while an unknown name should come back
  // as null like other misses.
  if (!known) return nullptr;
  // The on-demand load takes its scripted time and can throw the scripted load error.
  return load_locked(&lock, name, std::nullopt, std::nullopt, std::nullopt);
}

// ------------------------------------------------------------------ answers

Reply Engine::agent_reply(const Json& messages, const std::string& session_hint) {
  std::lock_guard lock(mutex_);
  std::string prompt;
  // The number of assistant messages is the position in the script. It comes from the conversation
  // itself, so sending the same messages again asks for the same step.
  std::size_t step_index = 0;
  for (const auto& message : messages) {
    const std::string role = string_or(message, "role", "");
    if (role == "user") prompt += content_text(message.value("content", Json())) + "\n";
    if (role == "assistant") ++step_index;
  }
  const std::string workdir = working_directory_of(messages);
  const Json agents = script_.value("agents", Json::array());
  for (std::size_t r = 0; r < agents.size(); ++r) {
    const Json& rule = agents[r];
    // The first rule that fits decides; the loop does not come back to later ones. The text
    // compared is that of the user messages together.
    if (!matches(rule, prompt)) continue;
    // Error entries belong to the answer that follows them: each is sent
    // once per session before it, so the agent's retry gets the answer.
    std::vector<std::vector<const Json*>> errors(1);
    std::vector<const Json*> answers;
    const Json steps = rule.value("steps", Json::array());
    for (const auto& step : steps) {
      if (is_error_step(step)) {
        errors.back().push_back(&step);
      } else {
        answers.push_back(&step);
        // Opens the list for errors before the next answer, so there is one list more than
        // answers. Steps A, error, B give the answers [A, B] and the errors [[], [error], []].
        errors.emplace_back();
      }
    }
    // Errors are counted per rule, session and step, so another session meets the same errors from
    // the start.
    const std::string key = std::to_string(r) + "\n" + session_hint + "\n" + std::to_string(step_index);
    if (step_index < errors.size()) {
      std::size_t& served = served_errors_[key];
      // With A, error, B, the first request at step 1 gets the error and raises the count to 1;
      // the retry finds no error left and gets B.
      if (served < errors[step_index].size()) {
        Reply reply = parse_step(*errors[step_index][served++], workdir);
        reply.source = "agents[" + std::to_string(r) + "] error before step " + std::to_string(step_index);
        return reply;
      }
    }
    // Past the last answer the default reply takes over, so a conversation longer than its script
    // still ends normally.
    Reply reply = step_index < answers.size() ? parse_step(*answers[step_index], workdir)
                                              : parse_step(script_.value("default_reply", Json("Done.")), workdir);
    // Records which part of the script produced the reply, which makes a wrong match easy to
    // trace.
    reply.source = "agents[" + std::to_string(r) + "] step " + std::to_string(step_index);
    return reply;
  }
  Reply reply = parse_step(script_.value("default_reply", Json("Done.")), workdir);
  reply.source = "default_reply";
  return reply;
}

Reply Engine::chat_reply(const std::string& conversation) {
  std::lock_guard lock(mutex_);
  const Json chats = script_.value("chats", Json::array());
  for (std::size_t r = 0; r < chats.size(); ++r) {
    const Json& rule = chats[r];
    if (!matches(rule, conversation)) continue;
    const Json replies = rule.value("replies", Json::array());
    // A matching rule without replies ends the search, and the default reply is used even if a
    // later rule would match.
    if (replies.empty()) break;
    // Counts per rule and not per conversation, so separate chats that match the same rule move
    // through its replies together.
    std::size_t& cursor = chat_cursor_[r];
    // The last reply repeats: two replies are served as 0, 1, 1, 1.
    const std::size_t index = std::min(cursor, replies.size() - 1);
    ++cursor;
    // An error entry takes its turn like any other reply here, unlike in agent_reply(), where it
    // is set apart from the answers.
    Reply reply = parse_step(replies[index], "");
    reply.source = "chats[" + std::to_string(r) + "] reply " + std::to_string(index);
    return reply;
  }
  Reply reply = parse_step(script_.value("default_reply", Json("Done.")), "");
  reply.source = "default_reply";
  return reply;
}

Reply Engine::title_reply() const {
  std::lock_guard lock(mutex_);
  Reply reply;
  reply.text = string_or(script_, "title", "Scripted session");
  reply.source = "title";
  return reply;
}

Engine::Pull Engine::pull_plan(const std::string& name) const {
  std::lock_guard lock(mutex_);
  Pull pull;
  const Json pulls = script_.value("pulls", Json::object());
  // A name the script doesn't list still works: it gets one layer of 1,000,000 bytes over 0.2
  // seconds.
  const Json entry = pulls.is_object() ? pulls.value(name, Json::object()) : Json::object();
  pull.seconds = number_or(entry, "seconds", 0.2);
  if (entry.contains("error") && entry["error"].is_string()) pull.error = entry["error"].get<std::string>();
  if (entry.contains("layers") && entry["layers"].is_array()) {
    // Entries that aren't whole numbers are dropped, so a list without any usable entry leaves the
    // pull with no layers.
    for (const auto& layer : entry["layers"])
      if (layer.is_number_integer()) pull.layers.push_back(layer.get<std::int64_t>());
  } else {
    pull.layers = {1'000'000};
  }
  return pull;
}

void Engine::add_pulled_model(const std::string& name, std::int64_t size_bytes) {
  std::lock_guard lock(mutex_);
  for (const auto& model : models_)
    if (model["key"] == name) return;
  // Passes through the same completion as scripted models, so the other methods find the fields
  // they expect.
  models_.push_back(normalise_model(Json{{"key", name}, {"size_bytes", size_bytes}}));
}

bool Engine::remove_model(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto before = models_.size();
  // Instances loaded from the model stay in place and can go on serving; just the entry in the
  // model list goes.
  std::erase_if(models_, [&](const Json& model) { return model["key"] == name; });
  return models_.size() != before;
}

// ------------------------------------------------------------------ history

std::uint64_t Engine::log_request(Json entry) {
  std::lock_guard lock(mutex_);
  const std::uint64_t seq = next_request_++;
  Json line = Json::object();
  line["seq"] = seq;
  line["time_ms"] = now_ms();
  // Merged after the two stamps, so an entry with a "seq" or "time_ms" of its own would replace
  // them. The returned number is what amend_request() looks for.
  line.update(entry);
  requests_.push_back(std::move(line));
  while (requests_.size() > kHistoryLimit) requests_.pop_front();
  return seq;
}

void Engine::amend_request(std::uint64_t seq, const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  // If the entry has already dropped out of the history, nothing is found and the change is lost
  // silently.
  for (auto& entry : requests_)
    if (entry["seq"] == seq) entry[key] = std::move(value);
}

Json Engine::requests_json(std::uint64_t after) const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& entry : requests_)
    if (entry["seq"].get<std::uint64_t>() > after) out.push_back(entry);
  return out;
}

void Engine::push_event_locked(Json event) {
  Json line = Json::object();
  line["seq"] = next_event_++;
  line.update(event);
  events_.push_back(std::move(line));
  while (events_.size() > kHistoryLimit) events_.pop_front();
  // Wakes callers in events_after(). Generations waiting on the same condition wake too, check
  // their own predicate and sleep on.
  changed_.notify_all();
}

Json Engine::events_after(std::uint64_t after, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Counts just the calls prepared to wait, which lets a test see from state_json() that somebody
  // is following the log.
  if (wait.count() > 0) ++log_polls_;
  // Numbers rise, so looking at the newest event is enough.
  auto newer = [&] { return stopping_ || (!events_.empty() && events_.back()["seq"].get<std::uint64_t>() > after); };
  // Releases the mutex while waiting, so events can be added. A wait of zero checks once and
  // returns; after a timeout the result is an empty list.
  changed_.wait_for(lock, wait, newer);
  Json out = Json::array();
  for (const auto& event : events_)
    if (event["seq"].get<std::uint64_t>() > after) out.push_back(event);
  return out;
}

Json Engine::state_json() const {
  std::lock_guard lock(mutex_);
  Json state = Json::object();
  state["flavor"] = flavor_name(flavor_);
  state["port"] = port_;
  state["server_running"] = server_running_;
  state["daemon_running"] = daemon_running_;
  int in_flight = 0, queued = 0;
  Json instances = Json::array();
  for (const auto& instance : instances_) {
    const InstanceView view = view_of(*instance);
    // Generating requests are already part of `active`, so they are not added again.
    in_flight += view.active + view.queued;
    queued += view.queued;
    Json item = Json::object();
    item["identifier"] = view.identifier;
    item["model"] = view.model_key;
    item["context_length"] = view.context_length;
    item["parallel"] = view.parallel;
    item["ttl_seconds"] = view.ttl_seconds ? Json(*view.ttl_seconds) : Json();
    item["reference"] = view.reference;
    item["loaded_at_ms"] = view.loaded_at_ms;
    item["last_used_ms"] = view.last_used_ms ? Json(*view.last_used_ms) : Json();
    item["in_flight"] = view.active + view.queued;
    item["active"] = view.active;
    item["generating"] = view.generating;
    item["queued"] = view.queued;
    item["status"] = view.status();
    instances.push_back(std::move(item));
  }
  state["in_flight"] = in_flight;
  state["queued"] = queued;
  state["generating"] = generating_total_;
  state["instances"] = std::move(instances);
  state["models"] = models_;
  Json generations = Json::array();
  // Taken from the event log, so it reaches back no further than that log's limit. Generations cut
  // off after they got a slot appear too, with a shorter entry.
  for (const auto& event : events_)
    if (event.value("kind", "") == "output") generations.push_back(event);
  state["generations"] = std::move(generations);
  // next_request_ is one past the last number given out, so requests that have left the history
  // are still counted.
  state["requests"] = next_request_ - 1;
  state["log_polls"] = log_polls_;
  return state;
}

// ------------------------------------------------------------------ pacing

double Capacity::shared_rate(int generating) const {
  if (profile != "collapse") return tokens_per_second;
  // How many streams exceed what the total can feed at full speed. With 100 in total and 25 per
  // stream the knee is at 4, so 6 streams are 2 past it.
  const double past_knee = std::max(0.0, generating - tokens_per_second / stream_tokens_per_second);
  // Each stream past the knee costs a share of the total, down to a tenth. In that example a share
  // of 0.2 leaves 100 * (1 - 0.4) = 60.
  return tokens_per_second * std::max(0.1, 1.0 - collapse_share * past_knee);
}

// In the "slots" profile the instance still reports its `parallel`, but fewer requests are served
// at once and the others queue.
int Capacity::serving_slots(int parallel) const { return profile == "slots" ? std::min(parallel, slots) : parallel; }

Generation::Generation(Engine& engine, std::shared_ptr<Instance> instance, std::int64_t prompt_tokens,
                       std::string prompt)
    : engine_(engine),
      instance_(std::move(instance)),
      prompt_tokens_(prompt_tokens),
      prompt_(std::move(prompt)),
      arrived_(Clock::now()),
      arrived_wall_ms_(now_ms()) {
  std::lock_guard lock(engine_.mutex_);
  ticket_ = engine_.next_ticket_++;
  // The request joins the queue at construction, not in start(), so places follow the order of
  // arrival.
  instance_->waiting.push_back(ticket_);
}

Generation::~Generation() {
  std::lock_guard lock(engine_.mutex_);
  auto& waiting = instance_->waiting;
  // Needed when start() was not reached or gave up in the queue: a dead ticket at the front would
  // block those behind it. After a successful start it is gone already and this does nothing.
  waiting.erase(std::remove(waiting.begin(), waiting.end(), ticket_), waiting.end());
  // Each counter is lowered only if this object raised it, so a generation that ended at any stage
  // leaves the counts right.
  if (counted_generating_) {
    --instance_->generating;
    --engine_.generating_total_;
  }
  if (holds_slot_) --instance_->active;
  // A generation dropped after it got a slot but before finish() still leaves an "output" event
  // that says why; one that ended in the queue leaves none.
  if (!finished_ && holds_slot_) {
    Json event = {{"kind", "output"}, {"instance", instance_->identifier}, {"model", instance_->model_key},
                  {"stop_reason", instance_->unloaded ? "modelUnloaded" : "userStopped"}};
    engine_.push_event_locked(std::move(event));
  }
  // A slot may have become free or the front of the queue may have changed, so the waiting
  // generations have to check again.
  engine_.changed_.notify_all();
}

bool Generation::start(double stall_seconds) {
  std::unique_lock lock(engine_.mutex_);
  auto& instance = *instance_;
  // Waits for the instance to be ready, a slot to be free and this ticket to be first. Without the
  // last condition, a later request could overtake an earlier one.
  engine_.changed_.wait(lock, [&] {
    return engine_.stopping_ || instance.unloaded ||
           (!instance.loading && instance.active < engine_.capacity_.serving_slots(instance.parallel) &&
            !instance.waiting.empty() &&
            instance.waiting.front() == ticket_);
  });
  // No slot was taken; the ticket stays in the queue until the destructor removes it.
  if (engine_.stopping_ || instance.unloaded) return false;
  instance.waiting.pop_front();
  ++instance.active;
  holds_slot_ = true;
  // The other active requests plus those still queued. With 0.1 s to the first token, 0.05 s of
  // growth and three others, the prefill is 0.1 + 0.05 * 3 = 0.25 s.
  const int others = instance.active - 1 + static_cast<int>(instance.waiting.size());
  prefill_ = engine_.capacity_.ttft_seconds + engine_.capacity_.ttft_growth_seconds * others;
  engine_.push_event_locked({{"kind", "input"},
                             {"instance", instance.identifier},
                             {"model", instance.model_key},
                             {"input", prompt_.substr(0, 4000)}});
  const auto until = Clock::now() + seconds(prefill_ + stall_seconds);
  // Returns true if the stop or the unload came before the time was up. The slot remains held, and
  // the destructor gives it back and logs the event.
  if (engine_.changed_.wait_until(lock, until, [&] { return engine_.stopping_ || instance.unloaded; })) return false;
  first_token_ = Clock::now();
  // The schedule of next_token() counts from the first token, so queueing and prefill don't eat
  // into it.
  next_due_ = first_token_;
  ++instance.generating;
  // From here on this stream takes its part of the shared rate, which slows the others from their
  // next token on.
  ++engine_.generating_total_;
  counted_generating_ = true;
  instance.last_used_ms = now_ms();
  return true;
}

// Tokens fall due on a schedule rather than after fixed sleeps, so a late
// wake-up on a busy machine does not slow the whole generation down.
bool Generation::next_token() {
  std::unique_lock lock(engine_.mutex_);
  const auto& capacity = engine_.capacity_;
  // Shared between the streams of the whole engine, not of one instance; max() keeps the division
  // valid if no stream is counted.
  const double shared = capacity.shared_rate(engine_.generating_total_) / std::max(1, engine_.generating_total_);
  const double rate = std::min(capacity.stream_tokens_per_second, shared);
  // Moves on from the previous due time, not from now: at 20 tokens per second the step is 50 ms.
  // If that is past already, the wait below returns at once and the stream catches up.
  next_due_ += seconds(1.0 / rate);
  // False means that the engine stopped or the instance was unloaded, and the caller should end
  // the stream.
  return !engine_.changed_.wait_until(lock, next_due_, [&] { return engine_.stopping_ || instance_->unloaded; });
}

// Measured from construction, so it includes queueing, prefill and a scripted stall. It has a
// meaning only once start() has returned true.
double Generation::ttft_seconds() const { return std::chrono::duration<double>(first_token_ - arrived_).count(); }

// Runs up to the moment of the call, so it keeps growing until the caller is done.
double Generation::decode_seconds() const { return std::chrono::duration<double>(Clock::now() - first_token_).count(); }

// N tokens arrive over N - 1 intervals after the first; a reply of one
// token has no measurable speed, as LM Studio reports none for it.
std::optional<double> Generation::tokens_per_second(std::int64_t output_tokens) const {
  const double seconds = decode_seconds();
  if (output_tokens < 2 || seconds <= 0) return std::nullopt;
  // 11 tokens in 0.5 s have 10 intervals between them: 10 / 0.5 = 20 per second.
  return static_cast<double>(output_tokens - 1) / seconds;
}

void Generation::finish(const std::string& output, std::int64_t output_tokens, const std::string& stop_reason) {
  // The times are taken before the mutex, so waiting for it does not count towards the generation.
  const double ttft = ttft_seconds();
  const auto tps = tokens_per_second(output_tokens);
  const double total = std::chrono::duration<double>(Clock::now() - arrived_).count();
  std::lock_guard lock(engine_.mutex_);
  // Keeps the destructor from logging a second "output" event. The slot itself is given back
  // there, not here.
  finished_ = true;
  instance_->last_used_ms = now_ms();
  Json event = Json::object();
  event["kind"] = "output";
  event["instance"] = instance_->identifier;
  event["model"] = instance_->model_key;
  event["started_ms"] = arrived_wall_ms_;
  // Wall-clock arrival plus the measured delay, so the difference between the two stamps agrees
  // with "ttft_seconds".
  event["first_token_ms"] = arrived_wall_ms_ + static_cast<std::int64_t>(ttft * 1000.0);
  event["finished_ms"] = now_ms();
  event["prompt_tokens"] = prompt_tokens_;
  event["output_tokens"] = output_tokens;
  // Null when there is no measurable speed, so a reader can tell that from a speed of zero.
  event["tokens_per_second"] = tps ? Json(*tps) : Json();
  event["ttft_seconds"] = ttft;
  event["total_seconds"] = total;
  event["stop_reason"] = stop_reason;
  event["output"] = output.substr(0, 4000);
  engine_.push_event_locked(std::move(event));
}

}  // namespace korvane::fakes
