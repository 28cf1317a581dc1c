#include "core/inference/models.hpp"

#include "core/support/record.hpp"

namespace korvane::inference {
namespace {

using record::put;
using record::Reader;
using record::UnknownKeys;

std::optional<Json> optional_object(Reader& reader, std::string_view key) {
  const Json* value = reader.raw(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) record::fail(reader.path_of(key), "must be an object");
  return *value;
}

void put_json(Json& object, const char* key, const std::optional<Json>& value) {
  object[key] = value ? *value : Json(nullptr);
}

Json with_extra(Json object, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) object[it.key()] = it.value();
  return object;
}

template <class T>
Json array_of(const std::vector<T>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item.to_json());
  return array;
}

}  // namespace

LoadedConfig LoadedConfig::from_json(const Json& value, const std::string& path) {
  Reader reader(value, path, UnknownKeys::keep);
  LoadedConfig out;
  out.context_length = reader.optional<std::optional<std::int64_t>>("context_length", std::nullopt);
  out.eval_batch_size = reader.optional<std::optional<std::int64_t>>("eval_batch_size", std::nullopt);
  out.parallel = reader.optional<std::optional<std::int64_t>>("parallel", std::nullopt);
  out.flash_attention = reader.optional<std::optional<bool>>("flash_attention", std::nullopt);
  out.num_experts = reader.optional<std::optional<std::int64_t>>("num_experts", std::nullopt);
  out.offload_kv_cache_to_gpu = reader.optional<std::optional<bool>>("offload_kv_cache_to_gpu", std::nullopt);
  out.extra = reader.finish();
  return out;
}

Json LoadedConfig::to_json() const {
  Json out = Json::object();
  put(out, "context_length", context_length);
  put(out, "eval_batch_size", eval_batch_size);
  put(out, "parallel", parallel);
  put(out, "flash_attention", flash_attention);
  put(out, "num_experts", num_experts);
  put(out, "offload_kv_cache_to_gpu", offload_kv_cache_to_gpu);
  return with_extra(std::move(out), extra);
}

LoadedInstance LoadedInstance::from_json(const Json& value, const std::string& path) {
  Reader reader(value, path, UnknownKeys::keep);
  LoadedInstance out;
  out.id = reader.required<std::string>("id");
  out.config = reader.optional<LoadedConfig>("config", LoadedConfig{});
  out.extra = reader.finish();
  return out;
}

Json LoadedInstance::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["config"] = config.to_json();
  return with_extra(std::move(out), extra);
}

std::optional<std::int64_t> Model::effective_context_length() const {
  if (context_length) return context_length;
  if (loaded()) return loaded_instances.front().config.context_length;
  return std::nullopt;
}

std::optional<std::int64_t> Model::effective_parallel_limit() const {
  if (parallel_limit) return parallel_limit;
  if (loaded()) return loaded_instances.front().config.parallel;
  return std::nullopt;
}

Model Model::from_json(const Json& value, const std::string& path) {
  Reader reader(value, path, UnknownKeys::keep);
  Model out;
  out.type = reader.required<std::string>("type");
  out.key = reader.required<std::string>("key");
  out.display_name = reader.optional<std::optional<std::string>>("display_name", std::nullopt);
  out.publisher = reader.optional<std::optional<std::string>>("publisher", std::nullopt);
  out.architecture = reader.optional<std::optional<std::string>>("architecture", std::nullopt);
  out.quantization = optional_object(reader, "quantization");
  out.loaded_instances = reader.optional<std::vector<LoadedInstance>>("loaded_instances", {});
  out.max_context_length = reader.optional<std::optional<std::int64_t>>("max_context_length", std::nullopt);
  out.format = reader.optional<std::optional<std::string>>("format", std::nullopt);
  out.capabilities = optional_object(reader, "capabilities");
  out.inference_ready = reader.optional<std::optional<bool>>("inference_ready", std::nullopt);
  out.size_bytes = reader.optional<std::optional<std::int64_t>>("size_bytes", std::nullopt);
  out.size_vram_bytes = reader.optional<std::optional<std::int64_t>>("size_vram_bytes", std::nullopt);
  out.context_length = reader.optional<std::optional<std::int64_t>>("context_length", std::nullopt);
  out.parallel_limit = reader.optional<std::optional<std::int64_t>>("parallel_limit", std::nullopt);
  out.extra = reader.finish();
  return out;
}

Json Model::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  out["key"] = key;
  put(out, "display_name", display_name);
  put(out, "publisher", publisher);
  put(out, "architecture", architecture);
  put_json(out, "quantization", quantization);
  out["loaded_instances"] = array_of(loaded_instances);
  put(out, "max_context_length", max_context_length);
  put(out, "format", format);
  put_json(out, "capabilities", capabilities);
  put(out, "inference_ready", inference_ready);
  put(out, "size_bytes", size_bytes);
  put(out, "size_vram_bytes", size_vram_bytes);
  put(out, "context_length", context_length);
  put(out, "parallel_limit", parallel_limit);
  return with_extra(std::move(out), extra);
}

ModelsResponse ModelsResponse::from_json(const Json& value, const std::string& path) {
  Reader reader(value, path, UnknownKeys::keep);
  ModelsResponse out;
  out.models = reader.required<std::vector<Model>>("models");
  out.extra = reader.finish();
  return out;
}

Json ModelsResponse::to_json() const {
  Json out = Json::object();
  out["models"] = array_of(models);
  return with_extra(std::move(out), extra);
}

ChatStats ChatStats::from_json(const Json& value, const std::string& path) {
  Reader reader(value, path, UnknownKeys::keep);
  ChatStats out;
  out.input_tokens = reader.optional<std::optional<std::int64_t>>("input_tokens", std::nullopt);
  out.total_output_tokens = reader.optional<std::optional<std::int64_t>>("total_output_tokens", std::nullopt);
  out.reasoning_output_tokens = reader.optional<std::optional<std::int64_t>>("reasoning_output_tokens", std::nullopt);
  out.tokens_per_second = reader.optional<std::optional<double>>("tokens_per_second", std::nullopt);
  out.time_to_first_token_seconds =
      reader.optional<std::optional<double>>("time_to_first_token_seconds", std::nullopt);
  out.model_load_time_seconds = reader.optional<std::optional<double>>("model_load_time_seconds", std::nullopt);
  out.extra = reader.finish();
  return out;
}

Json ChatStats::to_json() const {
  Json out = Json::object();
  put(out, "input_tokens", input_tokens);
  put(out, "total_output_tokens", total_output_tokens);
  put(out, "reasoning_output_tokens", reasoning_output_tokens);
  put(out, "tokens_per_second", tokens_per_second);
  put(out, "time_to_first_token_seconds", time_to_first_token_seconds);
  put(out, "model_load_time_seconds", model_load_time_seconds);
  return with_extra(std::move(out), extra);
}

std::string ChatResponse::text() const {
  std::string out;
  bool first = true;
  for (const Json& item : output) {
    if (json::get_string(item, "type") != "message") continue;
    if (!first) out += '\n';
    first = false;
    const Json* content = json::member(item, "content");
    if (!content || content->is_null()) continue;
    out += content->is_string() ? content->get<std::string>() : json::compact(*content);
  }
  return out;
}

ChatResponse ChatResponse::from_json(const Json& value, const std::string& path) {
  Reader reader(value, path, UnknownKeys::keep);
  ChatResponse out;
  out.model_instance_id = reader.optional<std::optional<std::string>>("model_instance_id", std::nullopt);
  out.output = reader.optional<std::vector<Json>>("output", {});
  for (std::size_t i = 0; i < out.output.size(); ++i) {
    if (!out.output[i].is_object()) record::fail(reader.path_of("output") + "[" + std::to_string(i) + "]",
                                                 "must be an object");
  }
  out.stats = reader.optional<ChatStats>("stats", ChatStats{});
  out.response_id = reader.optional<std::optional<std::string>>("response_id", std::nullopt);
  out.extra = reader.finish();
  return out;
}

Json ChatResponse::to_json() const {
  Json out = Json::object();
  put(out, "model_instance_id", model_instance_id);
  out["output"] = output;
  out["stats"] = stats.to_json();
  put(out, "response_id", response_id);
  return with_extra(std::move(out), extra);
}

std::optional<Model> select_loaded_model(const std::vector<Model>& models,
                                           const std::optional<std::string>& configured) {
  const bool wanted = configured && !configured->empty();
  for (const Model& model : models) {
    if (!model.ready() || model.type != "llm") continue;
    if (!wanted) return model;
    if (model.key == *configured) return model;
    for (const LoadedInstance& instance : model.loaded_instances) {
      if (instance.id == *configured) return model;
    }
  }
  return std::nullopt;
}

}  // namespace korvane::inference
