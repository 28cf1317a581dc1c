#include "core/runtime/run_folder.hpp"

#include <algorithm>
#include <vector>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

namespace {

bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_safe_id(std::string_view id) {
  if (id.empty() || !is_id_start(id.front())) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return is_id_start(c) || c == '.' || c == '_' || c == '-'; });
}

void require_safe_id(std::string_view id, std::string_view what) {
  if (!is_safe_id(id)) {
    throw InvalidArgument("The " + std::string(what) + " \"" + std::string(id) +
                          "\" is not a plain name of letters, digits, \".\", \"_\" and \"-\".");
  }
}

fs::path run_folder(const fs::path& root, std::string_view run_id) {
  require_safe_id(run_id, "run id");
  return root / ".korvane" / "runs" / std::string(run_id);
}

fs::path attempt_folder(const fs::path& run_dir, std::string_view task_id, int attempt) {
  require_safe_id(task_id, "task id");
  return run_dir / "tasks" / std::string(task_id) / ("attempt-" + std::to_string(attempt));
}

Json read_manifest(const fs::path& run_dir) {
  const fs::path path = run_dir / "manifest.json";
  const std::string text = files::read_text(path);
  auto value = json::try_parse(text);
  if (!value || !value->is_object()) throw CoreError("The run manifest " + path.string() + " is not a JSON object.");
  return std::move(*value);
}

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
