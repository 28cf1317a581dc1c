// Kills a real process that is saving state.json and appending to a journal,
// at random moments, many times: what is on disk must always load whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "core/runtime/state.hpp"
#include "core/support/errors.hpp"
#include "core/support/failing_disk.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"

namespace korvane::runtime {
namespace {

// A run of the given goal whose tasks have the given ids.
records::RunState sample_state(const std::string& goal, const std::vector<std::string>& task_ids) {
  records::RunState state;
  state.run_id = "run-2026-01-01-0123456789";
  state.goal = goal;
  state.scheduler = "fixed";
  for (const std::string& id : task_ids) {
    records::TaskRuntime task;
    task.spec.id = id;
    task.spec.title = "Täsk ✓ " + id;
    task.spec.description = "Do " + id + ".";
    state.tasks.insert(id, task);
  }
  return state;
}


TEST(StateCrash, AKilledWriterNeverLeavesATornStateOrJournalLine) {
  files::TemporaryDirectory folder;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> pause_us(200, 30000);
  int previous_target = -1;
  int torn_tails = 0;
  for (int round = 0; round < 60; ++round) {
    const int pause = pause_us(random);
    async::run_blocking([&]() -> Task<void> {
      process::Options options;
      options.argv = {KORVANE_STATE_WRITER, folder.path().string()};
      auto writer = process::Process::start(co_await asio::this_coro::executor, std::move(options));
      // Kill it at a random moment after its first whole save and line.
      std::array<char, 16> buffer{};
      co_await writer.read_stdout(buffer);
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      writer.signal(SIGKILL);
      writer.reap();
    }());
    const records::RunState state = StateStore(folder.path()).load();
    EXPECT_EQ(state.tasks.size(), 40u);
    EXPECT_TRUE(state.goal.starts_with("generation "));
    previous_target = state.target_concurrency;

    // A kill inside a long write may leave a torn tail without a line end
    // (the next writer cuts it); every line that ends is whole, including
    // the lines after an earlier round's torn tail.
    const std::string journal = files::read_text(folder.path() / "events.jsonl");
    ASSERT_FALSE(journal.empty());
    const std::size_t whole_end = journal.rfind('\n');
    ASSERT_NE(whole_end, std::string::npos) << "round " << round;
    torn_tails += whole_end + 1 != journal.size();
    for (const auto& line : text::split(journal.substr(0, whole_end), '\n')) {
      const auto value = json::try_parse(line);
      ASSERT_TRUE(value && value->is_object()) << "round " << round << ": " << line.substr(0, 120);
    }
  }
  EXPECT_GE(previous_target, 0) << "the writer never saved";
  std::cout << torn_tails << " of 60 kills left a torn tail for the next writer to cut\n";
}

TEST(StateStoreFiles, SavesLeaveNoTemporaryFileAndKeepUtf8) {
  files::TemporaryDirectory folder;
  StateStore store(folder.path() / "run");
  records::RunState state = sample_state("Zürich ✓", {});
  store.save(state);
  store.save(state);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "run")) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "state.json");
  }
  EXPECT_EQ(entries, 1u);
  const std::string text = files::read_text(store.path());
  EXPECT_NE(text.find("Zürich ✓"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(store.load().goal, "Zürich ✓");
  EXPECT_THROW(StateStore(folder.path() / "missing").load(), NotFoundError);
}

// A disk that fills up while the state is saved, before or in the middle of
// the write, fails the save with one sentence and leaves the state saved
// before it whole; the store does not take the failed save for a saved one,
// so the next save writes it.
TEST(StateStoreFiles, AFullDiskLeavesTheSavedStateWholeAndSaysSoInOneSentence) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{100}}) {
    SCOPED_TRACE(room == 0 ? "no room at all" : "room for part of the document");
    files::TemporaryDirectory folder;
    StateStore store(folder.path() / "run");
    records::RunState state = sample_state("Before the disk filled up", {"alpha", "beta"});
    store.save(state);
    const std::string saved = files::read_text(store.path());

    state.goal = "After the disk filled up";
    state.tasks.at("beta").status = records::TaskStatus::running;
    {
      durable::FailingDisk full(1, room);
      durable::UseDisk use(full);
      try {
        store.save(state);
        ADD_FAILURE() << "a save on a full disk succeeded";
      } catch (const CoreError& error) {
        EXPECT_EQ(error.what(), "Could not write " + store.path().string() + ": " + std::strerror(ENOSPC) + ".");
      }
    }
    EXPECT_EQ(files::read_text(store.path()), saved);
    EXPECT_EQ(store.load().goal, "Before the disk filled up");
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "run")) {
      ++entries;
      EXPECT_EQ(entry.path().filename(), "state.json");
    }
    EXPECT_EQ(entries, 1u);

    EXPECT_FALSE(store.unchanged_since_save(state));
    store.save(state);
    EXPECT_EQ(store.load().goal, "After the disk filled up");
  }
}

// A long run's saves reuse the text of the tasks that did not change; the
// file must stay the very document the whole state dumps to, whatever the
// tasks hold and however they change between saves.
TEST(StateStoreFiles, EverySaveIsTheWholeStatesDocumentByteForByte) {
  files::TemporaryDirectory folder;
  StateStore store(folder.path() / "run");
  records::RunState state = sample_state("Zürich \"quoted\"\nsecond line", {});
  const auto expect_whole = [&](const char* step) {
    store.save(state);
    EXPECT_EQ(files::read_text(store.path()), json::document(state.to_json(), /*ascii=*/false)) << step;
  };
  expect_whole("no tasks");

  state.tasks = sample_state("", {"alpha", "beta", "gamma.3", "d_e-4"}).tasks;
  state.tasks.at("beta").spec.depends_on = {"alpha"};
  expect_whole("first save of four tasks");
  expect_whole("unchanged");

  state.tasks.at("beta").status = records::TaskStatus::running;
  state.tasks.at("beta").summary = "line one\nline two\t\"end\"\n";
  expect_whole("one task changed");

  state.tasks.at("gamma.3").summary = std::string("bad \xff byte");
  state.tasks.at("gamma.3").attempt_history.push_back(Json{{"attempt", 1}, {"outcome", "merged"}, {"nested", Json{{"a", Json::array({1, 2})}}}});
  state.target_concurrency = 7;
  expect_whole("a task and the head changed");

  records::TaskMap fewer;
  for (const auto& [id, task] : state.tasks) {
    if (id != "alpha") fewer.insert(id, task);
  }
  state.tasks = fewer;
  expect_whole("a task gone");

  StateStore fresh(folder.path() / "again");
  EXPECT_FALSE(fresh.unchanged_since_save(state));
  fresh.save(state);
  EXPECT_EQ(files::read_text(fresh.path()), json::document(state.to_json(), /*ascii=*/false));
  EXPECT_EQ(fresh.load().tasks.at("gamma.3").summary, "bad \uFFFD byte");
}

// The loop's turn skips the write when nothing but the time moved; any other
// change, in a task or in the run's own fields, must be written.
TEST(StateStoreFiles, KnowsWhetherAStateDiffersFromTheOneItSaved) {
  files::TemporaryDirectory folder;
  StateStore store(folder.path() / "run");
  records::RunState state = sample_state("Goal", {"a", "b"});
  store.save(state);
  state.updated_at = "2030-01-01T00:00:00+00:00";
  EXPECT_TRUE(store.unchanged_since_save(state));

  const std::vector<std::pair<const char*, std::function<void(records::RunState&)>>> changes = {
      {"a task's status", [](records::RunState& s) { s.tasks.at("b").status = records::TaskStatus::ready; }},
      {"a task's history", [](records::RunState& s) { s.tasks.at("a").attempt_history.push_back(Json{{"attempt", 1}}); }},
      {"the run's target", [](records::RunState& s) { s.target_concurrency = 9; }},
      {"a task fewer", [](records::RunState& s) {
         records::TaskMap only_a;
         only_a.insert("a", s.tasks.at("a"));
         s.tasks = only_a;
       }},
  };
  for (const auto& [name, change] : changes) {
    records::RunState changed = state;
    change(changed);
    EXPECT_FALSE(store.unchanged_since_save(changed)) << name;
  }
  state.tasks.at("a").status = records::TaskStatus::running;
  store.save(state);
  EXPECT_TRUE(store.unchanged_since_save(state));
}

}  // namespace
}  // namespace korvane::runtime
