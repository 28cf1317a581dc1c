// Test equipment: saves a run state and appends journal lines in a loop until
// it is killed, so the crash test can check what a kill leaves on disk.
#include <unistd.h>

#include <string>

#include "core/records/run_state.hpp"
#include "core/runtime/state.hpp"
#include "core/support/journal.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path folder = argv[1];
  korvane::runtime::StateStore store(folder);
  korvane::records::RunState state;
  state.run_id = "run-2026-01-01-0123456789";
  state.goal = "Make the parser fast — «vite»";
  state.repository = "/tmp/repo";
  state.integration_branch = "korvane-run-integration";
  state.scheduler = "adaptive";
  for (int i = 0; i < 40; ++i) {
    korvane::records::TaskRuntime task;
    task.spec.id = "task-" + std::to_string(i);
    task.spec.title = "Task " + std::to_string(i);
    task.spec.description = std::string(2000, 'd');
    state.tasks.insert(task.spec.id, task);
  }
  for (long generation = 0;; ++generation) {
    state.target_concurrency = static_cast<int>(generation % 1000);
    state.goal = "generation " + std::to_string(generation) + " " + std::string(generation % 5000, 'g');
    store.save(state);
    korvane::journal::event(folder / "events.jsonl", "tick",
                            korvane::Json{{"generation", generation}, {"text", std::string(generation % 3000, 'x')}});
    // Tell the test that a whole state and a whole journal line exist now.
    if (generation == 0) (void)!::write(STDOUT_FILENO, "saved\n", 6);
  }
}
