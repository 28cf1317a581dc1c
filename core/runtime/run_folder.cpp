#include "core/runtime/run_folder.hpp"

#include <vector>

#include "core/records/ids.hpp"
#include "core/runtime/state.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

fs::path attempt_folder(const fs::path& run_dir, std::string_view task_id, int attempt) {
  records::require_plain_id(task_id, "task id");
  return run_dir / "tasks" / std::string(task_id) / ("attempt-" + std::to_string(attempt));
}

Json read_manifest(const fs::path& run_dir) { return load_json(run_dir / "manifest.json"); }

std::vector<Json> read_journal_objects(const fs::path& path) {
  std::vector<Json> out;
  const auto text = files::read_text_if_exists(path);
  if (!text) return out;
  for (const std::string& line : text::split(*text, '\n')) {
    if (text::is_blank(line)) continue;
    auto value = json::try_parse(line);
    if (value && value->is_object()) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace korvane::runtime
