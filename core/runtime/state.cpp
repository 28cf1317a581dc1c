#include "core/runtime/state.hpp"

#include <unistd.h>

#include <system_error>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;

StateStore::StateStore(fs::path run_folder) : folder_(std::move(run_folder)), path_(folder_ / "state.json") {}

void StateStore::save(models::RunState& state) const {
  state.updated_at = utc_now();
  files::atomic_write(path_, json::document(state.to_json(), /*ascii=*/false),
                      "state.tmp-" + std::to_string(::getpid()) + "-" + text::random_hex(32));
}

models::RunState StateStore::load() const {
  std::error_code error;
  if (!fs::is_regular_file(path_, error)) throw NotFoundError("Run state not found: " + path_.string());
  const std::string content = files::read_text(path_);
  const auto value = json::try_parse(content);
  if (!value) throw ValidationError("Run state is not valid JSON: " + path_.string());
  return models::RunState::from_json(*value);
}

std::optional<fs::path> latest_run(const fs::path& root) {
  const fs::path runs = root / ".korvane" / "runs";
  std::error_code error;
  if (!fs::is_directory(runs, error)) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& entry : fs::directory_iterator(runs, error)) {
    const fs::path state = entry.path() / "state.json";
    if (!fs::is_regular_file(state, error)) continue;
    const auto modified = fs::last_write_time(state, error);
    if (error) continue;
    if (!best || modified > best_time) {
      best = entry.path();
      best_time = modified;
    }
  }
  return best;
}

}  // namespace korvane::runtime
