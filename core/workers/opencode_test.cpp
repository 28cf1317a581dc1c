// The worker's prompt, session id, progress numbers and decision records.
#include <gtest/gtest.h>

#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "core/workers/opencode.hpp"

namespace korvane::workers {
namespace {

std::vector<std::string> lines_of(const std::string& text) { return text::split(text, '\n'); }

records::TaskSpec sample_task() {
  records::TaskSpec task;
  task.id = "api";
  task.title = "Add the API";
  task.description = "Serve /health";
  task.acceptance_criteria = {"returns 200", "café is served"};
  task.files_hint = {"src/app.py"};
  return task;
}

TEST(WorkerPrompt, FillsEveryPlaceholder) {
  const std::string prompt = worker_prompt("Ship it", sample_task(), {"db merged", "ui merged"},
                                           {"/usr/bin/python3", "-m", "pytest"}, std::string("Timeout: try again"),
                                           std::vector<std::string>{"db: Schema [MERGED]", "api: Add the API [CURRENT TASK]"});
  const auto lines = lines_of(prompt);
  ASSERT_EQ(lines.size(), 54u);  // 53 lines (two of them the plan overview) and the final LF
  EXPECT_EQ(lines.front(), "You are one Korvane coding worker in an isolated Git worktree.");
  EXPECT_EQ(lines[27], "Overall goal: Ship it");
  EXPECT_EQ(lines[29], "Plan overview (all tasks in this run):");
  EXPECT_EQ(lines[30], "  db: Schema [MERGED]");
  EXPECT_EQ(lines[31], "  api: Add the API [CURRENT TASK]");
  EXPECT_EQ(lines[33], "Task: Add the API");
  EXPECT_EQ(lines[34], "Description: Serve /health");
  EXPECT_EQ(lines[35], R"(Acceptance criteria: ["returns 200", "caf\u00e9 is served"])");
  EXPECT_EQ(lines[36], R"(Files hint: ["src/app.py"])");
  EXPECT_EQ(lines[37], R"(Dependency summaries: ["db merged", "ui merged"])");
  EXPECT_EQ(lines[38], R"(Project validator: ["/usr/bin/python3", "-m", "pytest"])");
  EXPECT_EQ(lines[39], "Retry context: Timeout: try again");
  EXPECT_EQ(lines[52], "Korvane will independently validate and commit the work.");
  EXPECT_EQ(lines[53], "");

  const auto bare = lines_of(worker_prompt("G", sample_task(), {}, {}, std::string(), std::nullopt));
  EXPECT_EQ(bare[30], "  none");
  EXPECT_EQ(bare[36], "Dependency summaries: []");
  EXPECT_EQ(bare[37], "Project validator: none detected; this project has no automated test suite, so verify your "
                      "change directly");
  EXPECT_EQ(bare[38], "Retry context: none");
  EXPECT_EQ(lines_of(worker_prompt("G", sample_task(), {}, {}, std::nullopt, std::vector<std::string>{}))[30],
            "  none");
}

TEST(WorkerOutput, SessionIdAndTokenDetail) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"noise\n{bad json\n{\"type\":\"x\"}\n{\"sessionID\":\"ses_1\"}\n{\"sessionID\":\"ses_2\"}\n", "ses_1"},
      {R"({"session_id":"b","sessionId":"c"})", "b"},
      {R"({"sessionId":"c"})", "c"},
      {R"({"sessionID":7})" "\n" R"({"part":{"sessionID":"inner"}})", std::nullopt},
      {"[\"sessionID\"]\n  {\"sessionID\":\"padded\"}  \r\n", "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(session_id(c.output), c.expected);
  }
  EXPECT_EQ(group_thousands(0), "0");
  EXPECT_EQ(group_thousands(999), "999");
  EXPECT_EQ(group_thousands(12345), "12,345");
  EXPECT_EQ(group_thousands(1234567), "1,234,567");
  EXPECT_EQ(group_thousands(-1000), "-1,000");
}

TEST(WorkerOutput, DecisionsAreAppendedOncePerOccurrence) {
  files::TemporaryDirectory dir;
  const auto bash = [](const std::string& command) {
    return Json{{"type", "tool_use"},
                {"part", {{"type", "tool"}, {"tool", "bash"}, {"state", {{"status", "completed"}, {"input", {{"command", command}}}}}}}}
        .dump();
  };
  const std::string output = bash("ls -la") + "\n" + bash("make deploy") + "\n" + bash("ls -la") + "\n";
  EXPECT_TRUE(record_command_decisions(dir.path(), "", {}).empty());
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "command-security-decisions.jsonl"));
  const auto decisions = record_command_decisions(dir.path(), output, {"make deploy"});
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(decisions[0].action, security::CommandAction::Allow);
  EXPECT_EQ(decisions[1].action, security::CommandAction::Allow);
  EXPECT_TRUE(decisions[1].explicit_user_approval);
  const auto written = lines_of(files::read_text(dir.path() / "command-security-decisions.jsonl"));
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1], json::journal_line(decisions[1].to_json()));
  EXPECT_EQ(written[3], "");
}

TEST(WorkerOutput, ACommandRunElsewhereIsDecidedThere) {
  files::TemporaryDirectory dir;
  files::TemporaryDirectory worktree;
  std::filesystem::create_directories(worktree.path() / "src");
  const auto bash = [](const std::string& command, const std::string& workdir) {
    return Json{{"type", "tool_use"},
                {"part",
                 {{"type", "tool"},
                  {"tool", "bash"},
                  {"state", {{"status", "completed"}, {"input", {{"command", command}, {"workdir", workdir}}}}}}}}
        .dump();
  };
  const std::string output = bash("cat passwd", "/etc") + "\n" + bash("ls", "src") + "\n" +
                             bash("ls", worktree.path().string()) + "\n" + bash("cat passwd", "..") + "\n";
  // Approved or not, a command the agent ran outside the worktree is
  // recorded as refused; in the worktree or a folder of it, as any other.
  const auto decisions = record_command_decisions(dir.path(), output, {"cat passwd"}, {worktree.path(), "main"});
  ASSERT_EQ(decisions.size(), 4u);
  EXPECT_EQ(decisions[0].action, security::CommandAction::Deny);
  EXPECT_EQ(decisions[1].action, security::CommandAction::Allow);
  EXPECT_EQ(decisions[2].action, security::CommandAction::Allow);
  EXPECT_EQ(decisions[3].action, security::CommandAction::Deny);
  EXPECT_EQ(decisions[3].command, "cat passwd");
}

}  // namespace
}  // namespace korvane::workers
