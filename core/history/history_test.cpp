// The run history over run folders written by the state store.
#include "core/history/history.hpp"

#include <gtest/gtest.h>

#include "core/runtime/state.hpp"
#include "core/support/files.hpp"

namespace korvane::history {
namespace {

namespace fs = std::filesystem;
using records::TaskStatus;

records::RunState make_state(const std::string& run_id, const std::string& created,
                            std::vector<TaskStatus> statuses) {
  records::RunState state;
  state.run_id = run_id;
  state.goal = "goal";
  state.scheduler = "adaptive";
  state.created_at = created;
  int i = 0;
  for (TaskStatus status : statuses) {
    records::TaskRuntime task;
    task.spec.id = "t" + std::to_string(i++);
    task.spec.title = "Task";
    task.spec.description = "Do it.";
    task.status = status;
    state.tasks.insert(task.spec.id, task);
  }
  return state;
}

TEST(RunHistory, VerdictsFollowTaskStatuses) {
  struct Case {
    std::vector<TaskStatus> statuses;
    std::string status;
    bool resumable;
  };
  const std::vector<Case> cases = {
      {{TaskStatus::merged, TaskStatus::merged}, "COMPLETED", false},
      {{TaskStatus::merged, TaskStatus::running}, "RUNNING", true},
      {{TaskStatus::failed, TaskStatus::pending}, "FAILED", true},
      {{TaskStatus::merged, TaskStatus::blocked}, "PARTIAL", true},
      {{TaskStatus::merged, TaskStatus::ready}, "RESUMABLE", true},
  };
  for (const auto& c : cases) {
    const auto state = make_state("run-2026-01-01-0000000000", "2026-01-01T00:00:00+00:00", c.statuses);
    EXPECT_EQ(run_status(state), c.status);
    EXPECT_EQ(is_resumable(state), c.resumable);
  }
}

TEST(RunHistory, ListsNewestFirstWithDurationsAndDeletesOnlyMetadata) {
  files::TemporaryDirectory a, b;
  auto store = [](const fs::path& project, records::RunState state) {
    const fs::path dir = project / ".korvane" / "runs" / state.run_id;
    runtime::StateStore(dir).save(state);
    return dir;
  };
  // 100 s of agent time over a 1,000 s span: the agent time.
  auto sparse = make_state("run-2026-01-01-aaaaaaaaaa", "2026-01-01T00:00:00+00:00", {TaskStatus::merged});
  auto& t = sparse.tasks.at("t0");
  t.wall_seconds = 100;
  t.started_at = "2026-01-01T00:00:00+00:00";
  t.ended_at = "2026-01-01T00:16:40+00:00";
  const fs::path sparse_dir = store(a.path(), sparse);
  // 100 s over 250 s: the span.
  auto dense = make_state("run-2026-01-02-bbbbbbbbbb", "2026-01-02T00:00:00+00:00", {TaskStatus::failed});
  auto& d = dense.tasks.at("t0");
  d.wall_seconds = 100;
  d.started_at = "2026-01-02T00:00:00+00:00";
  d.ended_at = "2026-01-02T00:04:10+00:00";
  store(b.path(), dense);
  // A summary's wall time wins.
  auto summarized = make_state("run-2026-01-03-cccccccccc", "2026-01-03T00:00:00+00:00", {TaskStatus::merged});
  const fs::path summarized_dir = store(a.path(), summarized);
  files::write_text(summarized_dir / "summary.json", R"({"wall_seconds": 42.5})");
  // Not a run: a saved plan, and a broken state.
  files::write_text(a.path() / ".korvane" / "runs" / "plan-2026-01-01-00000000" / "plan.json", "{}");
  files::write_text(a.path() / ".korvane" / "runs" / "run-broken" / "state.json", "{");

  const auto records = list_runs({a.path(), b.path(), a.path() / "missing"});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].run_id, summarized.run_id);
  EXPECT_EQ(records[0].duration_seconds, 42.5);
  EXPECT_EQ(records[1].run_id, dense.run_id);
  EXPECT_EQ(records[1].duration_seconds, 250);
  EXPECT_EQ(records[2].duration_seconds, 100);
  EXPECT_EQ(records[2].to_json()["run_dir"], sparse_dir.string());

  files::write_text(sparse_dir / "reviewer-decisions.jsonl", "{}\n");
  files::write_text(sparse_dir / "tasks" / "t0" / "attempt-1" / "worker.log", "log");
  files::write_text(sparse_dir / "events.jsonl", "{}\n");
  delete_run_metadata(records[2]);
  EXPECT_FALSE(fs::exists(sparse_dir / "state.json"));
  EXPECT_FALSE(fs::exists(sparse_dir / "events.jsonl"));
  EXPECT_TRUE(fs::exists(sparse_dir / "reviewer-decisions.jsonl"));
  EXPECT_TRUE(fs::exists(sparse_dir / "tasks" / "t0" / "attempt-1" / "worker.log"));
  EXPECT_EQ(list_runs({a.path()}).size(), 1u);
}

}  // namespace
}  // namespace korvane::history
