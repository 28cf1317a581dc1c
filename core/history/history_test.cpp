// The run history over run folders written by the state store.
#include "core/history/history.hpp"

#include <gtest/gtest.h>

#include "core/runtime/run_lock.hpp"
#include "core/runtime/state.hpp"
#include "core/support/files.hpp"

namespace korvane::history {
namespace {

namespace fs = std::filesystem;
using records::TaskStatus;

// Builds a run whose tasks are t0, t1 and so on, in the order of `statuses`. Task times stay
// unset, so a duration can come only from what a test adds.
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
  // Each row ends in a different branch of run_status. The third has a pending task too, yet the
  // failure decides; the last two differ only in whether complete() holds. Only the fully merged
  // run is not resumable.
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
  // Two projects, so that the expected order has to come from sorting across both and not from the
  // order in which they are read.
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
  // 16 min 40 s is 1,000 s, above the limit of 3 * 100, so the span is set aside.
  t.ended_at = "2026-01-01T00:16:40+00:00";
  const fs::path sparse_dir = store(a.path(), sparse);
  // 100 s over 250 s: the span.
  auto dense = make_state("run-2026-01-02-bbbbbbbbbb", "2026-01-02T00:00:00+00:00", {TaskStatus::failed});
  auto& d = dense.tasks.at("t0");
  d.wall_seconds = 100;
  d.started_at = "2026-01-02T00:00:00+00:00";
  // 4 min 10 s is 250 s, below the limit of 300, so the span is kept.
  d.ended_at = "2026-01-02T00:04:10+00:00";
  store(b.path(), dense);
  // A summary's wall time wins.
  auto summarized = make_state("run-2026-01-03-cccccccccc", "2026-01-03T00:00:00+00:00", {TaskStatus::merged});
  const fs::path summarized_dir = store(a.path(), summarized);
  // This run has no task times at all, so 42.5 can come only from the summary.
  files::write_text(summarized_dir / "summary.json", R"({"wall_seconds": 42.5})");
  // Not a run: a saved plan, and a broken state.
  files::write_text(a.path() / ".korvane" / "runs" / "plan-2026-01-01-00000000" / "plan.json", "{}");
  // Cut-off JSON gets past the check that state.json exists and fails on loading, which tests that
  // one broken run does not stop the others from being listed.
  files::write_text(a.path() / ".korvane" / "runs" / "run-broken" / "state.json", "{");

  // The last project does not exist and must be passed over without an error.
  const auto records = list_runs({a.path(), b.path(), a.path() / "missing"});
  // An assertion that stops the test, because the lines below index the three records.
  ASSERT_EQ(records.size(), 3u);
  // The days run 3, 2, 1 while the projects alternate a, b, a; simply appending b's runs to a's
  // could not give this order.
  EXPECT_EQ(records[0].run_id, summarized.run_id);
  EXPECT_EQ(records[0].duration_seconds, 42.5);
  EXPECT_EQ(records[1].run_id, dense.run_id);
  EXPECT_EQ(records[1].duration_seconds, 250);
  EXPECT_EQ(records[2].duration_seconds, 100);
  EXPECT_EQ(records[2].to_json()["run_dir"], sparse_dir.string());

  // Named much like the metadata files but not in the deletion list, so it has to survive, as does
  // the log inside the attempt folder.
  files::write_text(sparse_dir / "reviewer-decisions.jsonl", "{}\n");
  files::write_text(sparse_dir / "tasks" / "t0" / "attempt-1" / "worker.log", "log");
  files::write_text(sparse_dir / "events.jsonl", "{}\n");
  // The oldest record, last in the list, is the sparse run.
  delete_run_metadata(records[2]);
  EXPECT_FALSE(fs::exists(sparse_dir / "state.json"));
  EXPECT_FALSE(fs::exists(sparse_dir / "events.jsonl"));
  EXPECT_TRUE(fs::exists(sparse_dir / "reviewer-decisions.jsonl"));
  EXPECT_TRUE(fs::exists(sparse_dir / "tasks" / "t0" / "attempt-1" / "worker.log"));
  // Project a held two readable runs; without its state.json the sparse one is no longer listed,
  // although its folder is still there.
  EXPECT_EQ(list_runs({a.path()}).size(), 1u);
}

// A run whose core stopped under it runs nothing, whatever it recorded:
// the history and the run's own status say so until an orchestrator holds it
// again, and leave the stored state as it was for the resume to repair.
TEST(RunHistory, ARunNoOrchestratorHoldsRunsNothing) {
  files::TemporaryDirectory project;
  const std::string id = "run-2026-01-01-0000000001";
  const fs::path dir = project.path() / ".korvane" / "runs" / id;
  auto state = make_state(id, "2026-01-01T00:00:00+00:00",
                          {TaskStatus::merged, TaskStatus::running, TaskStatus::reviewing, TaskStatus::ready});
  // Gives the running task an attempt start, so that the check below proves it was cleared and not
  // merely never set.
  state.tasks.find("t1")->attempt_started_at = "2026-01-01T00:01:00+00:00";
  runtime::StateStore(dir).save(state);
  // Reduces a run to its statuses in task order, so that whole runs can be compared at once.
  const auto statuses = [](const records::RunState& run) {
    std::vector<TaskStatus> out;
    for (const auto& [task_id, task] : run.tasks) out.push_back(task.status);
    return out;
  };

  // Never started, or its core gone: nothing holds the lock.
  for (bool lock_file : {false, true}) {
    // The temporary lock is released at the end of this statement, so the second pass sees a run
    // that was held once and no longer is. The braces matter: with parentheses this would declare
    // a new variable named dir.
    if (lock_file) runtime::RunLock{dir};
    const auto seen = as_it_stands(runtime::StateStore(dir).load(), dir);
    EXPECT_EQ(statuses(seen),
              (std::vector<TaskStatus>{TaskStatus::merged, TaskStatus::pending, TaskStatus::pending, TaskStatus::ready}));
    EXPECT_FALSE(seen.tasks.find("t1")->attempt_started_at);
    EXPECT_TRUE(seen.tasks.find("t2")->activity && seen.tasks.find("t2")->activity->starts_with("Interrupted"));
    // The merged task was not in flight, so it gets no interruption note.
    EXPECT_FALSE(seen.tasks.find("t0")->activity);
    const auto listed = list_runs({project.path()});
    ASSERT_EQ(listed.size(), 1u);
    // With the two in-flight tasks read as pending, nothing is active or failed, and unfinished
    // work remains.
    EXPECT_EQ(listed[0].status, "RESUMABLE");
  }
  // Loaded afresh from disk: index 1 is t1, still running as saved, so the adjustment touched only
  // the copies.
  EXPECT_EQ(statuses(runtime::StateStore(dir).load())[1], TaskStatus::running);

  // Driven: as recorded.
  const runtime::RunLock driving(dir);
  // The named lock lives to the end of the test, so both checks run while it is held. The statuses
  // come back unchanged, and the in-flight tasks make the run RUNNING.
  EXPECT_EQ(statuses(as_it_stands(runtime::StateStore(dir).load(), dir)), statuses(state));
  EXPECT_EQ(list_runs({project.path()})[0].status, "RUNNING");
}

}  // namespace
}  // namespace korvane::history
