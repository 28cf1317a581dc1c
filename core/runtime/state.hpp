#pragma once
// The run folder's state.json: rewritten whole after every change, always
// through a temporary sibling and an atomic rename, so readers always see a
// complete document.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/run_state.hpp"
#include "core/support/json_fwd.hpp"

namespace korvane::runtime {

class StateStore {
 public:
  explicit StateStore(std::filesystem::path run_folder);

  const std::filesystem::path& path() const { return path_; }

  // Sets updated_at to now and writes the state (two-space indented, UTF-8,
  // final LF) to "state.tmp-<pid>-<32 hex digits>", then renames it over
  // state.json. Creates the run folder when missing.
  void save(records::RunState& state) const;

  // NotFoundError when state.json is missing, ValidationError when its
  // content is not a run state.
  records::RunState load() const;

  // True when this store has saved a state and `state` differs from it in
  // nothing but updated_at.
  bool unchanged_since_save(const records::RunState& state) const;

 private:
  struct RenderedTask {
    records::TaskRuntime task;
    std::string entry;  // `"id": {...}`, indented to stand under "tasks"
  };
  struct Saved {
    std::string head;  // every field but the tasks and updated_at
    std::vector<std::string> task_ids;
  };

  // The document save() writes: the same bytes as the state's JSON dumped
  // whole, built from the text of each task as last saved where the task has
  // not changed since, so a long run does not serialise every task at each
  // status change. The text stays valid until the next render.
  std::string_view render(const records::RunState& state) const;

  std::filesystem::path folder_;
  std::filesystem::path path_;
  mutable std::unordered_map<std::string, RenderedTask> rendered_;
  mutable std::string buffer_;
  mutable std::optional<Saved> saved_;
};

// The JSON object a file holds. The file system's error when it cannot be
// read, InvalidArgument with the parser's message when it is not JSON, and
// InvalidArgument "<path> must contain a JSON object" for any other value.
Json load_json(const std::filesystem::path& path);

}  // namespace korvane::runtime
