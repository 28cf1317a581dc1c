#include "core/fleet/discovery.hpp"

#include <limits>

#include "core/backends/backends.hpp"
#include "core/inference/backend.hpp"
#include "core/inference/models.hpp"
#include "core/records/terms.hpp"
#include "core/support/async.hpp"
#include "core/support/text.hpp"
#include "core/support/tools.hpp"

namespace korvane::fleet {

using records::Role;
using records::Tier;
namespace {

using inference::Model;

std::optional<int> small_int(const std::optional<std::int64_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<int>(
      std::clamp<std::int64_t>(*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

const config::FleetModelConfig* assignment_of(const Model& model,
                                              const std::vector<config::FleetModelConfig>& configured) {
  for (const auto& entry : configured) {
    if (entry.model == model.key) return &entry;
    for (const auto& instance : model.loaded_instances) {
      if (entry.model == instance.id) return &entry;
    }
  }
  return nullptr;
}

DownloadedModel* find_downloaded(FleetInventory& inventory, const std::string& key) {
  for (auto& row : inventory.downloaded) {
    if (row.model_key == key) return &row;
  }
  return nullptr;
}

template <class T>
void fill(std::optional<T>& target, const std::optional<T>& source) {
  if (!target) target = source;
}

// The server's model list through the inference contract.
Task<std::vector<Model>> server_models(const config::Config& config, double timeout_seconds) {
  auto backend = backends::create_inference_backend(config, timeout_seconds);
  std::exception_ptr failure;
  std::vector<Model> models;
  try {
    models = co_await backend->models();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_await backend->close();
  if (failure) std::rethrow_exception(failure);
  co_return models;
}

// One `lms` call; nullopt when the tool cannot be started, fails or runs out
// of time, so that only its note goes missing.
Task<std::optional<std::string>> lms_output(const config::Config& config, std::vector<std::string> arguments,
                                            double timeout_seconds) {
  arguments.insert(arguments.begin(), config.lmstudio.lms_executable);
  tools::CommandResult result;
  try {
    result = co_await tools::run_command(std::move(arguments), timeout_seconds);
  } catch (const Error&) {
    co_return std::nullopt;
  }
  if (result.returncode != 0) co_return std::nullopt;
  co_return std::move(result.stdout_text);
}

void merge_lms_rows(FleetInventory& inventory, std::vector<DownloadedModel> rows) {
  for (auto& row : rows) {
    row.local_path = row.local_path ? resolve_lmstudio_model_path(*row.local_path) : std::nullopt;
    DownloadedModel* known = find_downloaded(inventory, row.model_key);
    if (!known) {
      inventory.downloaded.push_back(std::move(row));
      continue;
    }
    fill(known->display_name, row.display_name);
    fill(known->architecture, row.architecture);
    fill(known->size_bytes, row.size_bytes);
    fill(known->max_context_length, row.max_context_length);
    fill(known->format, row.format);
    fill(known->quantization, row.quantization);
    fill(known->local_path, row.local_path);
  }
}

void merge_cache_rows(FleetInventory& inventory, std::vector<DownloadedModel> rows) {
  for (auto& row : rows) {
    DownloadedModel* known = find_downloaded(inventory, row.model_key);
    if (!known) {
      inventory.downloaded.push_back(std::move(row));
      continue;
    }
    known->local_path = row.local_path;
    fill(known->size_bytes, row.size_bytes);
    fill(known->format, row.format);
  }
}

}  // namespace

FleetInventory inventory_from_models(const std::vector<Model>& models,
                                     const std::vector<config::FleetModelConfig>& configured) {
  FleetInventory inventory;
  bool first_unassigned = true;
  for (const auto& model : models) {
    if (model.type != "llm") continue;
    DownloadedModel row;
    row.model_key = model.key;
    row.display_name = model.display_name;
    row.architecture = model.architecture;
    row.size_bytes = model.size_bytes;
    row.max_context_length = model.max_context_length;
    row.format = model.format;
    row.quantization = model.quantization;
    inventory.downloaded.push_back(std::move(row));

    const config::FleetModelConfig* assignment = assignment_of(model, configured);
    for (const auto& loaded : model.loaded_instances) {
      ModelInstance instance;
      instance.instance_id = loaded.id;
      instance.model_key = model.key;
      instance.capability_tier = assignment ? assignment->tier : word(Tier::strong);
      if (assignment) {
        instance.roles = assignment->roles;
      } else if (configured.empty()) {
        // No fleet configured: the first instance does everything, the
        // others work and review.
        instance.roles = first_unassigned ? records::words({Role::planner, Role::worker, Role::reviewer})
                                          : records::words({Role::worker, Role::reviewer});
        first_unassigned = false;
      }
      instance.context_length = loaded.config.context_length;
      instance.parallel_limit = small_int(loaded.config.parallel);
      inventory.instances.push_back(std::move(instance));
    }
  }
  inventory.source_notes = {"native REST"};
  return inventory;
}

Task<FleetInventory> discover_fleet(const std::filesystem::path& /*root*/, const config::Config& config,
                                    DiscoveryLimits limits) {
  const config::Backend backend = config.inference.backend;
  // llama.cpp and vLLM serve what the Hugging Face cache holds.
  const bool cache_backend = backend == config::Backend::llamacpp || backend == config::Backend::vllm;

  FleetInventory inventory;
  if (cache_backend) {
    // The server may be down while its models sit in the cache.
    try {
      inventory = inventory_from_models(co_await server_models(config, limits.backend), config.fleet.models);
    } catch (const std::exception&) {
      rethrow_cancellation();
      inventory = FleetInventory{};
      inventory.source_notes = {std::string(config::to_string(backend)) + " server unavailable"};
    }
    merge_cache_rows(inventory, discover_huggingface_models(backend));
    inventory.source_notes.emplace_back("Hugging Face cache");
    co_return inventory;
  }

  inventory = inventory_from_models(co_await server_models(config, limits.backend), config.fleet.models);
  if (backend == config::Backend::ollama) {
    inventory.source_notes = {"ollama native REST"};
    co_return inventory;
  }

  // Named vectors: g++ 12 miscompiles braced lists inside co_await.
  const std::vector<std::string> list_args = {"ls", "--json"};
  const std::vector<std::string> version_args = {"--version"};
  if (auto listing = co_await lms_output(config, list_args, limits.list)) {
    merge_lms_rows(inventory, parse_downloaded_models(*listing));
    inventory.source_notes.emplace_back("lms ls --json");
  }
  if (auto version = co_await lms_output(config, version_args, limits.version)) {
    const std::string trimmed = text::trim(*version);
    const std::string first_line = trimmed.substr(0, trimmed.find('\n'));
    if (!text::trim(first_line).empty()) inventory.source_notes.push_back("lms runtime: " + text::trim(first_line));
  }
  co_return inventory;
}

}  // namespace korvane::fleet
