#include "core/bridge/payload.hpp"

#include <system_error>

#include "core/projects/projects.hpp"
#include "core/records/ids.hpp"
#include "core/records/terms.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace korvane::bridge {
bool has_payload_root(const Json& payload) {
  const auto root = json::get_string(payload, "root");
  return root && !root->empty();
}

std::filesystem::path payload_root(const Json& payload) {
  const auto root = json::get_string(payload, "root");
  if (!root || text::is_blank(*root)) throw InvalidArgument("A project root is required.");
  const std::filesystem::path path = files::safe_path(*root);
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    throw InvalidArgument("Project folder does not exist: " + path.string());
  }
  projects::require_project_folder(path);
  return path;
}

std::string payload_string(const Json& payload, const std::string& key) {
  const auto value = json::get_string(payload, key);
  if (!value || text::is_blank(*value)) throw InvalidArgument(key + " is required.");
  return text::trim(*value);
}

std::optional<std::string> payload_text(const Json& payload, const std::string& key) {
  auto value = json::get_string(payload, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<std::string> payload_texts(const Json& payload, const std::string& key) {
  std::vector<std::string> texts;
  if (const Json* list = json::get_array(payload, key)) {
    for (const Json& item : *list) {
      if (item.is_string()) texts.push_back(item.get<std::string>());
    }
  }
  return texts;
}

std::int64_t payload_integer(const Json& payload, const std::string& key, std::int64_t minimum,
                             std::int64_t fallback) {
  const std::string refusal = key + " must be an integer >= " + std::to_string(minimum) + ".";
  const Json* value = json::member(payload, key);
  if (!value) {
    if (fallback < minimum) throw InvalidArgument(refusal);
    return fallback;
  }
  const auto number = json::get_integer(payload, key);
  if (!number || *number < minimum) throw InvalidArgument(refusal);
  return *number;
}

bool is_truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

bool payload_truth(const Json& payload, const std::string& key, bool fallback) {
  const Json* value = json::member(payload, key);
  return value ? is_truthy(*value) : fallback;
}

std::string payload_mode(const Json& payload) {
  const Json* value = json::member(payload, "mode");
  if (!value || value->is_null()) return records::word(records::kDefaultScheduler);
  const std::string mode = value->is_string() ? value->get<std::string>() : std::string();
  if (mode == "serial") return records::word(records::SchedulerMode::fixed);
  if (records::scheduler_mode_from(mode)) return mode;
  throw InvalidArgument("mode must be adaptive, serial, fixed, or naive.");
}

std::string payload_run_id(const Json& payload, const std::string& key) {
  const std::string run_id = payload_string(payload, key);
  if (!records::is_run_id(run_id)) throw InvalidArgument("Run not found: " + run_id);
  return run_id;
}

}  // namespace korvane::bridge
