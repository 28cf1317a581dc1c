#pragma once
// The normalized model and chat records that every inference adapter
// returns, whatever the server. They mirror servers' replies: keys a record
// does not declare are kept and written back after the declared ones, in the
// order received. Computed values (`loaded`, `ready`, ...) are never written.
//
// `from_json` checks the declared fields' types and fails with a
// ValidationError naming the field.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/json.hpp"

namespace korvane::inference {

// The load settings of one loaded instance.
struct LoadedConfig {
  std::optional<std::int64_t> context_length;
  std::optional<std::int64_t> eval_batch_size;
  std::optional<std::int64_t> parallel;  // parallel request slots
  std::optional<bool> flash_attention;
  std::optional<std::int64_t> num_experts;
  std::optional<bool> offload_kv_cache_to_gpu;
  Json extra = Json::object();

  static LoadedConfig from_json(const Json& value, const std::string& path = "LoadedConfig");
  Json to_json() const;
};

struct LoadedInstance {
  std::string id;  // what requests to this instance are addressed to
  LoadedConfig config;
  Json extra = Json::object();

  static LoadedInstance from_json(const Json& value, const std::string& path = "LoadedInstance");
  Json to_json() const;
};

// One model the server knows.
struct Model {
  std::string type;  // "llm" for language models; consumers skip other kinds
  std::string key;
  std::optional<std::string> display_name;
  std::optional<std::string> publisher;
  std::optional<std::string> architecture;
  std::optional<Json> quantization;  // an object, as the server describes it
  std::vector<LoadedInstance> loaded_instances;
  std::optional<std::int64_t> max_context_length;
  std::optional<std::string> format;
  std::optional<Json> capabilities;  // an object, as the server describes it
  std::optional<bool> inference_ready;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> size_vram_bytes;
  std::optional<std::int64_t> context_length;
  std::optional<std::int64_t> parallel_limit;
  Json extra = Json::object();

  bool loaded() const { return !loaded_instances.empty(); }
  // `inference_ready` when the adapter knows it, else whether it is loaded.
  bool ready() const { return inference_ready.value_or(loaded()); }
  // The first loaded instance's id, else the key.
  const std::string& destination() const { return loaded() ? loaded_instances.front().id : key; }
  std::optional<std::int64_t> effective_context_length() const;
  std::optional<std::int64_t> effective_parallel_limit() const;

  static Model from_json(const Json& value, const std::string& path = "Model");
  Json to_json() const;
};

// The body of LM Studio's model list.
struct ModelsResponse {
  std::vector<Model> models;
  Json extra = Json::object();

  static ModelsResponse from_json(const Json& value, const std::string& path = "ModelsResponse");
  Json to_json() const;
};

struct ChatStats {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> total_output_tokens;
  std::optional<std::int64_t> reasoning_output_tokens;
  std::optional<double> tokens_per_second;
  std::optional<double> time_to_first_token_seconds;
  std::optional<double> model_load_time_seconds;
  Json extra = Json::object();

  static ChatStats from_json(const Json& value, const std::string& path = "ChatStats");
  Json to_json() const;
};

struct ChatResponse {
  std::optional<std::string> model_instance_id;
  std::vector<Json> output;  // the output items, each an object
  ChatStats stats;
  std::optional<std::string> response_id;
  Json extra = Json::object();

  // The content of every "message" item, joined by a line feed.
  std::string text() const;

  static ChatResponse from_json(const Json& value, const std::string& path = "ChatResponse");
  Json to_json() const;
};

// The model a single-model use talks to: of the ready language models, the
// one whose key or a loaded instance's id is `configured`; with nothing
// configured, the first. A configured model that is not ready is never
// replaced by another: the result is then nullopt.
std::optional<Model> select_loaded_model(const std::vector<Model>& models,
                                           const std::optional<std::string>& configured);

}  // namespace korvane::inference
