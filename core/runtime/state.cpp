#include "core/runtime/state.hpp"

#include <unistd.h>

#include <system_error>
#include <vector>

#include "core/layout/layout.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

StateStore::StateStore(fs::path run_folder) : folder_(std::move(run_folder)), path_(folder_ / "state.json") {}

namespace {

std::string head_without_time(const records::RunState& state) {
  Json head = state.to_json_with_tasks(Json::object());
  head.erase("updated_at");
  return head.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void StateStore::save(records::RunState& state) const {
  state.updated_at = utc_now();
  // Forgotten first: a failed write leaves the cache ahead of the file.
  saved_.reset();
  files::atomic_write(path_, render(state), "state.tmp-" + std::to_string(::getpid()) + "-" + text::random_hex(32));
  Saved saved{head_without_time(state), {}};
  saved.task_ids.reserve(state.tasks.size());
  for (const auto& entry : state.tasks) saved.task_ids.push_back(entry.first);
  saved_ = std::move(saved);
}

bool StateStore::unchanged_since_save(const records::RunState& state) const {
  if (!saved_ || saved_->task_ids.size() != state.tasks.size()) return false;
  std::size_t index = 0;
  for (const auto& [id, task] : state.tasks) {
    if (saved_->task_ids[index++] != id) return false;
    const auto found = rendered_.find(id);
    if (found == rendered_.end() || !(found->second.task == task)) return false;
  }
  return saved_->head == head_without_time(state);
}

namespace {

// The text a value dumps to at `depth` inside a two-space indented document:
// its own dump with every line after the first moved right. Strings hold
// their line ends escaped, so every raw line end is the dump's own.
std::string indented(const Json& value, int depth) {
  std::string dumped = json::document(value, /*ascii=*/false);
  dumped.pop_back();
  const std::string margin(static_cast<std::size_t>(2 * depth), ' ');
  std::string out;
  out.reserve(dumped.size() + dumped.size() / 8);
  for (const char c : dumped) {
    out += c;
    if (c == '\n') out += margin;
  }
  return out;
}

}  // namespace

std::string_view StateStore::render(const records::RunState& state) const {
  const std::string head = json::document(state.to_json_with_tasks(Json::object()), /*ascii=*/false);
  std::string& out = buffer_;
  if (state.tasks.empty()) return out = head;

  if (rendered_.size() > state.tasks.size()) rendered_.clear();
  std::vector<const std::string*> entries;
  entries.reserve(state.tasks.size());
  std::size_t size = head.size();
  for (const auto& [id, task] : state.tasks) {
    auto found = rendered_.find(id);
    if (found == rendered_.end() || !(found->second.task == task)) {
      RenderedTask fresh{task, indented(Json(id), 0) + ": " + indented(task.to_json(), 2)};
      found = rendered_.insert_or_assign(id, std::move(fresh)).first;
    }
    entries.push_back(&found->second.entry);
    size += found->second.entry.size() + 8;
  }

  // "tasks" is a top-level key, so its empty object sits at the start of a
  // line two spaces in; no string can hold a raw line end before it.
  const std::string_view placeholder = "\n  \"tasks\": {}";
  const std::size_t at = head.find(placeholder) + placeholder.size() - 2;
  // One buffer kept from save to save: a long run's state is large, and
  // fresh memory for it at every save costs more than the copying.
  out.clear();
  out.reserve(size);
  out.append(head, 0, at);
  out += '{';
  for (const std::string* entry : entries) {
    out += entry == entries.front() ? "\n    " : ",\n    ";
    out += *entry;
  }
  out += "\n  }";
  out.append(head, at + 2);
  return out;
}

records::RunState StateStore::load() const {
  std::error_code error;
  if (!fs::is_regular_file(path_, error)) throw NotFoundError("Run state not found: " + path_.string());
  const std::string content = files::read_text(path_);
  const auto value = json::try_parse(content);
  if (!value) throw ValidationError("Run state is not valid JSON: " + path_.string());
  return records::RunState::from_json(*value);
}

Json load_json(const fs::path& path) {
  Json value = json::parse(files::read_text(path));
  if (!value.is_object()) throw InvalidArgument(path.string() + " must contain a JSON object");
  return value;
}

}  // namespace korvane::runtime
