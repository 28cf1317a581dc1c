#include "core/inference/models.hpp"

#include "core/support/record.hpp"

namespace korvane::inference {
namespace {

using record::UnknownKeys;

// The fields of each record in their order; the keys a record does not
// declare follow them.
const auto loaded_config_fields = [](auto& io, auto& c) {
  io("context_length", c.context_length);
  io("eval_batch_size", c.eval_batch_size);
  io("parallel", c.parallel);
  io("flash_attention", c.flash_attention);
  io("num_experts", c.num_experts);
  io("offload_kv_cache_to_gpu", c.offload_kv_cache_to_gpu);
  io.others(c.extra);
};

const auto loaded_instance_fields = [](auto& io, auto& i) {
  io.required("id", i.id);
  io("config", i.config);
  io.others(i.extra);
};

const auto model_fields = [](auto& io, auto& m) {
  io.required("type", m.type);
  io.required("key", m.key);
  io("display_name", m.display_name);
  io("publisher", m.publisher);
  io("architecture", m.architecture);
  io("quantization", m.quantization, record::json_object);
  io("loaded_instances", m.loaded_instances);
  io("max_context_length", m.max_context_length);
  io("format", m.format);
  io("capabilities", m.capabilities, record::json_object);
  io("inference_ready", m.inference_ready);
  io("size_bytes", m.size_bytes);
  io("size_vram_bytes", m.size_vram_bytes);
  io("context_length", m.context_length);
  io("parallel_limit", m.parallel_limit);
  io.others(m.extra);
};

const auto models_response_fields = [](auto& io, auto& r) {
  io.required("models", r.models);
  io.others(r.extra);
};

const auto chat_stats_fields = [](auto& io, auto& s) {
  io("input_tokens", s.input_tokens);
  io("total_output_tokens", s.total_output_tokens);
  io("reasoning_output_tokens", s.reasoning_output_tokens);
  io("tokens_per_second", s.tokens_per_second);
  io("time_to_first_token_seconds", s.time_to_first_token_seconds);
  io("model_load_time_seconds", s.model_load_time_seconds);
  io.others(s.extra);
};

const auto chat_response_fields = [](auto& io, auto& r) {
  io("model_instance_id", r.model_instance_id);
  io("output", r.output, record::object_list);
  io("stats", r.stats);
  io("response_id", r.response_id);
  io.others(r.extra);
};

}  // namespace

LoadedConfig LoadedConfig::from_json(const Json& value, const std::string& path) {
  return record::read<LoadedConfig>(value, path, UnknownKeys::keep, loaded_config_fields);
}

Json LoadedConfig::to_json() const { return record::write(*this, loaded_config_fields); }

LoadedInstance LoadedInstance::from_json(const Json& value, const std::string& path) {
  return record::read<LoadedInstance>(value, path, UnknownKeys::keep, loaded_instance_fields);
}

Json LoadedInstance::to_json() const { return record::write(*this, loaded_instance_fields); }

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
  return record::read<Model>(value, path, UnknownKeys::keep, model_fields);
}

Json Model::to_json() const { return record::write(*this, model_fields); }

ModelsResponse ModelsResponse::from_json(const Json& value, const std::string& path) {
  return record::read<ModelsResponse>(value, path, UnknownKeys::keep, models_response_fields);
}

Json ModelsResponse::to_json() const { return record::write(*this, models_response_fields); }

ChatStats ChatStats::from_json(const Json& value, const std::string& path) {
  return record::read<ChatStats>(value, path, UnknownKeys::keep, chat_stats_fields);
}

Json ChatStats::to_json() const { return record::write(*this, chat_stats_fields); }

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
  return record::read<ChatResponse>(value, path, UnknownKeys::keep, chat_response_fields);
}

Json ChatResponse::to_json() const { return record::write(*this, chat_response_fields); }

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
