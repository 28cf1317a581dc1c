// Agent events phrased for display, and output collection from real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/support/files.hpp"
#include "core/agent/activity.hpp"
#include "core/agent/output.hpp"

namespace korvane::agent {
namespace {

using namespace std::chrono_literals;

// Each row is one output line with the activity it must give. `command` defaults to nullopt, so
// every row but the blocked one also checks that no command is reported.
TEST(Summaries, PhraseEachKindOfEvent) {
  struct Case {
    std::string line;
    std::optional<std::string> kind;  // nullopt: no activity
    std::string text;
    std::optional<std::string> command = std::nullopt;
  };
  // One row uses this as its title: 95 characters in, 89 and an ellipsis out, so the shortened
  // detail is 90 characters with the ellipsis counted.
  const std::string detail95(95, 'x');
  const std::vector<Case> cases = {
      {"not json", std::nullopt, ""},
      {"[1,2]", std::nullopt, ""},
      {R"({"type":"text","part":{"type":"text","text":"hi"}})", std::nullopt, ""},
      {R"({"part":{"type":"tool","tool":"read","state":{"status":"completed","title":"/w/t/src/a.txt"}}})", "tool",
       "Reading src/a.txt"},
      {R"({"part":{"type":"tool","tool":"read","state":{"status":"error","error":"Error: ENOENT","input":{"filePath":"/w/t/b.txt"}}}})",
       "tool-error", "File not found: b.txt"},
      {R"({"part":{"type":"tool","tool":"bash","state":{"status":"error","error":"Permission denied by rule","input":{"command":"rm  -rf   src"}}}})",
       "tool-blocked", "Blocked by command safety: rm -rf src", "rm -rf src"},
      {R"({"part":{"type":"tool","tool":"bash","state":{"status":"error","error":"exit 2","input":{"command":"make"}}}})",
       "tool-error", "Tool call could not complete: Running make"},
      {R"({"part":{"type":"tool","tool":"invalid","state":{"input":{"tool":"browser"}}}})", "tool-error",
       "Model tool call rejected: 'browser' is unavailable"},
      {R"({"part":{"type":"tool","tool":"invalid","state":{}}})", "tool-error",
       "Model tool call rejected: the requested tool is unavailable"},
      {R"({"part":{"type":"tool","tool":"frobnicate","state":{"status":"completed"}}})", "tool",
       "Running frobnicate frobnicate"},
      {R"({"tool":"glob","state":{"status":"completed","input":{"pattern":"**/*.ts"}}})", "tool", "Finding **/*.ts"},
      {R"({"part":{"type":"tool","tool":"bash","state":{"status":"completed","title":")" + detail95 + R"("}}})",
       "tool", "Running " + std::string(89, 'x') + "…"},
      {R"({"part":{"type":"step-finish","tokens":{"total":1234}}})", "step", "Thinking"},
      {R"({"part":{"type":"reasoning"}})", "reasoning", "Reasoning"},
  };
  // The workspace is /w/t for every row, which is why "/w/t/src/a.txt" is expected as "src/a.txt".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto activity = summarize_line(c.line, std::filesystem::path("/w/t"));
    // This has to be an ASSERT: it ends the test on a mismatch, so the dereferences of `activity`
    // and `c.kind` below never meet an empty optional.
    ASSERT_EQ(activity.has_value(), c.kind.has_value());
    if (!activity) continue;
    EXPECT_EQ(activity->kind, *c.kind);
    EXPECT_EQ(activity->text, c.text);
    EXPECT_EQ(activity->command, c.command);
  }
  // Index 12 is the step-finish row, counted from 0. A row inserted above it shifts the index, and
  // this must follow.
  const auto step = summarize_line(cases[12].line, std::nullopt);
  EXPECT_EQ(step->total_tokens, 1234);
}

TEST(Summaries, RelativeActivityShortensWorktreePaths) {
  const Activity editing{"tool", "Editing /Users/a/p/.korvane/worktrees/run-2/t1-a1/src/x.ts", "edit", {}, {}};
  // The file lies in another run's worktree, so everything up to and including that worktree's
  // folder is dropped.
  EXPECT_EQ(relative_activity(editing, "/Users/a/p/.korvane/worktrees/run-1/t9-a1").text, "Editing src/x.ts");
  // With the same run but another task, the folder name t1-a1 stays, so the text still tells whose
  // worktree was edited.
  EXPECT_EQ(relative_activity(editing, "/Users/a/p/.korvane/worktrees/run-2/t9-a1").text, "Editing t1-a1/src/x.ts");
  const Activity outside{"tool", "Reading /etc/hosts", "read", {}, {}};
  // A path in no worktree leaves the activity as it was. The defaulted == compares all the fields,
  // not just the text.
  EXPECT_EQ(relative_activity(outside, "/Users/a/p/.korvane/worktrees/run-1/t9-a1"), outside);
}

// Output collection from real shell processes in their own groups.
struct Collected {
  ProcessOutput output;
  std::vector<std::string> lines;
  std::vector<Activity> activities;
};

// Runs `script` in a shell and returns once its output has been collected. The coroutine reaches
// `script` and `timeout` through the lambda's captures; the closure is a temporary that lasts
// until run_blocking returns, so the references stay valid.
Collected collect(const std::string& script, std::optional<double> timeout) {
  return async::run_blocking([&]() -> Task<Collected> {
    process::Options options;
    options.argv = {"/bin/sh", "-c", script};
    auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
    Collected collected;
    // Both callbacks append to `collected`, which lives in this coroutine's frame and therefore
    // outlasts the awaited call.
    collected.output = co_await communicate_with_activity(
        child, timeout, [&](const Activity& a) { collected.activities.push_back(a); },
        [&](std::string_view line) { collected.lines.emplace_back(line); }, std::nullopt);
    co_return collected;
  }());
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so the
// state letter in /proc decides: in "42 (sh) Z 1" the last ")" is at 6 and the letter at 8. The
// search runs from the right because a process name may itself contain ")". Without a readable
// stat file the pid counts as alive.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = content.rfind(')');
  return paren == std::string::npos || content.substr(paren + 2, 1) != "Z";
}

// A signalled process ends a little later than the call that stopped it, so this polls up to 300
// times at 10 ms, about 3 seconds, and stops early once the pid is gone.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(OutputCollection, DeliversHugeLinesWholeAndTheLastLineWithoutLineEnd) {
  // A 2 MiB event line, then a reasoning event without a final LF.
  const auto c = collect(
      R"(printf '{"part":{"type":"tool","tool":"read","state":{"status":"completed","title":"'; )"
      R"(head -c 2097152 /dev/zero | tr '\0' 'a'; printf '"}}}\n'; printf '{"part":{"type":"reasoning"}}')",
      30);
  ASSERT_EQ(c.lines.size(), 2u);
  // The line is longer than the 2097152 title bytes because the JSON around the title belongs to
  // it.
  EXPECT_GT(c.lines[0].size(), 2097152u);
  EXPECT_EQ(c.lines[1], R"({"part":{"type":"reasoning"}})");
  // Two activities mean that the huge line also parsed as a whole event; cut into pieces, it would
  // have given none.
  ASSERT_EQ(c.activities.size(), 2u);
  EXPECT_EQ(c.activities[1].kind, "reasoning");
  EXPECT_FALSE(c.output.timed_out);
}

TEST(OutputCollection, TimeLimitStopsTheWholeGroupAndKeepsWhatWasRead) {
  files::TemporaryDirectory folder;
  const auto pid_file = folder.path() / "pid";
  // A "development server" the agent started in its group, and an agent that
  // ignores SIGTERM: both must end, the agent by SIGKILL after the grace.
  const auto c = collect("sleep 120 & echo $! > " + pid_file.string() +
                             "; trap '' TERM; echo started; while :; do sleep 1; done",
                         0.5);
  EXPECT_TRUE(c.output.timed_out);
  // The shell prints this after writing the pid file, so a match also shows that the file read
  // below was written.
  EXPECT_EQ(c.output.stdout_bytes, "started\n");
  // `$!` is the background sleep, not the shell, so this checks that the group was stopped and not
  // just the direct child. The sleep was started before the trap was set and so does not inherit
  // the ignored SIGTERM.
  EXPECT_TRUE(gone_soon(std::stoi(files::read_text(pid_file))));
}

TEST(OutputCollection, CancellationStopsTheReadersAndTheGroup) {
  files::TemporaryDirectory folder;
  const auto pid_file = folder.path() / "pid";
  const bool finished = async::run_blocking([&]() -> Task<bool> {
    process::Options options;
    options.argv = {"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; sleep 120"};
    auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
    // The inner limit of 60 seconds cannot be reached, so the outer 300 ms ends the wait by
    // cancellation. The lambda takes the process by reference, which holds because `child` stays
    // in this frame until the await is over.
    co_return co_await async::with_timeout(
        [](process::Process& p) -> Task<void> { co_await communicate_with_activity(p, 60.0); }(child), 300ms);
  }());
  EXPECT_FALSE(finished);
  // Here `$$` is the shell itself, the direct child.
  EXPECT_TRUE(gone_soon(std::stoi(files::read_text(pid_file))));
}

}  // namespace
}  // namespace korvane::agent
