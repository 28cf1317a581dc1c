// The planner and the coding worker against the fake agent: the cases the
// real agent cannot be made to show on demand (chosen answers and exit codes,
// runs past the time limit, an ignored SIGTERM, grandchildren, huge output).
#include <gtest/gtest.h>

#include "core/agent/configuration.hpp"
#include "core/git/repository.hpp"
#include "core/planner/opencode.hpp"
#include "core/security/approvals.hpp"
#include "core/support/errors.hpp"
#include "core/workers/opencode.hpp"
#include "tests/agents/agent_fixture.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::becomes_gone;
using testing::FakeAgentScript;
using testing::read_lines;
using testing::read_pid;
namespace fs = std::filesystem;

config::Config fake_config(int timeout_seconds = 60) {
  config::Config config;
  config.worker.executable = FAKE_OPENCODE;
  config.worker.timeout_seconds = timeout_seconds;
  config.worker.planner_timeout_seconds = timeout_seconds;
  // The fake reads its script and records its calls where a confined agent
  // sees nothing; confinement itself is shown with the real agent.
  config.worker.unconfined = true;
  return config;
}

std::string text_event(const std::string& text) {
  return Json{{"type", "text"}, {"sessionID", "ses_1"}, {"part", {{"type", "text"}, {"text", text}}}}.dump();
}

std::string bash_event(const std::string& command, const std::string& status, const std::string& error = "") {
  Json state = {{"status", status}, {"input", {{"command", command}}}, {"title", command}};
  if (!error.empty()) state["error"] = error;
  return Json{{"type", "tool_use"},
              {"sessionID", "ses_1"},
              {"part", {{"type", "tool"}, {"tool", "bash"}, {"state", state}}}}
      .dump();
}

const std::string kPlan =
    R"({"goal": "Add health", "tasks": [{"id": "api", "title": "Endpoint", "description": "Serve /health"}]})";

// ---------------------------------------------------------------- planner

TEST(PlannerWithFakeAgent, ACorrectedSecondAnswerGivesThePlan) {
  FakeAgentScript agent;
  agent.write({{"runs",
                {{{"stdout", {text_event("I think the plan is simple.")}}},
                 {{"stdout", {text_event(kPlan.substr(0, 30)), text_event(kPlan.substr(30))}}}}}});
  std::vector<agent::Activity> seen;
  files::TemporaryDirectory root;
  planner::OpenCodePlanner planner(root.path(), fake_config(), "qwen-a",
                                   [&](const agent::Activity& activity) { seen.push_back(activity); });
  const records::Plan plan = async::run_blocking(planner.plan("Add health"));
  ASSERT_EQ(plan.tasks.size(), 1u);
  EXPECT_EQ(plan.tasks[0].id, "api");

  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::vector<std::string> argv = calls[1]["argv"];
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"run", "--pure", "--model", "korvane/qwen-a", "--agent", "plan", "--format",
                                      "json", "--dir", root.path().string()}));
  EXPECT_TRUE(argv.back().ends_with("\nYour previous output was invalid:\n"
                                    "planner output did not contain a JSON plan object\nCorrect it.\n"));
  EXPECT_FALSE(calls[0]["argv"].back().get<std::string>().ends_with("Correct it.\n"));
  EXPECT_TRUE(calls[1]["stdin_null"].get<bool>());
  EXPECT_EQ(fs::canonical(calls[1]["cwd"].get<std::string>()), fs::canonical(root.path()));
  // The planner's document has no permission rules.
  const Json document = json::parse(calls[1]["config"].get<std::string>());
  EXPECT_EQ(document, agent::opencode_config(fake_config(), "qwen-a"));
}

TEST(PlannerWithFakeAgent, ThreeBadAnswersFailWithTheLastError) {
  FakeAgentScript agent;
  agent.write({{"runs",
                {{{"stdout", {text_event("prose")}}},
                 {{"stdout", {text_event(R"({"goal": "g", "tasks": [{"id": "a", "title": "A", "description": "d",
                                "depends_on": ["ghost"]}]})")}}},
                 {{"stderr", "boom: the model server went away\n"}, {"exit_code", 3}}}}});
  files::TemporaryDirectory root;
  planner::OpenCodePlanner planner(root.path(), fake_config(), "qwen-a");
  try {
    async::run_blocking(planner.plan("Add health"));
    FAIL() << "planned";
  } catch (const CoreError& error) {
    EXPECT_STREQ(error.what(), "planner failed after 3 attempts: OpenCode exited 3: boom: the model server went away");
  }
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The third prompt carries the unknown-dependency report of the second.
  const std::string third = calls[2]["argv"].back();
  EXPECT_NE(third.find("Your previous output was invalid:\n"), std::string::npos);
  EXPECT_NE(third.find("ghost"), std::string::npos) << third;
}

TEST(PlannerWithFakeAgent, ATimedOutRunCountsAsExitCode124) {
  FakeAgentScript agent;
  agent.write({{"runs", {{{"stdout", {text_event("thinking")}}, {"sleep_seconds", 30}}}}});
  files::TemporaryDirectory root;
  auto config = fake_config(1);
  planner::OpenCodePlanner planner(root.path(), config, "qwen-a");
  const auto run = async::run_blocking(planner.invoke("plan it"));
  EXPECT_EQ(run.exit_code, 124);
  EXPECT_TRUE(run.stderr_text.ends_with("\nOpenCode planner timed out after 1 seconds."));
  EXPECT_NE(run.stdout_text.find("thinking"), std::string::npos);
}

TEST(PlannerWithFakeAgent, AMissingAgentIsNotRetried) {
  files::TemporaryDirectory root;
  auto config = fake_config();
  config.worker.executable = (root.path() / "no-such-opencode").string();
  planner::OpenCodePlanner planner(root.path(), config, "qwen-a");
  EXPECT_THROW(async::run_blocking(planner.plan("Add health")), NotFoundError);
}

TEST(CatalogueCheck, ListsAndComparesTheDestinations) {
  FakeAgentScript agent;
  files::TemporaryDirectory root;
  const auto check = [&](std::vector<std::string> destinations) -> std::string {
    try {
      async::run_blocking(planner::verify_opencode_models(fake_config(), std::move(destinations), root.path()));
      return "ok";
    } catch (const CoreError& error) {
      return error.what();
    }
  };
  agent.write({{"models", {{"stdout", "korvane/qwen-a qwen-b\n"}}}});
  EXPECT_EQ(check({"qwen-a", "qwen-b"}), "ok");
  EXPECT_EQ(check({"qwen-c", "qwen-a", "qwen-d"}),
            "OpenCode did not expose configured fleet destinations: ['qwen-c', 'qwen-d']");
  EXPECT_EQ(check({}), "No fleet model destinations were provided to OpenCode.");
  const auto calls = agent.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["argv"], (Json{"models", "korvane"}));
  const Json document = json::parse(calls[0]["config"].get<std::string>());
  EXPECT_EQ(document["provider"]["korvane"]["models"].size(), 2u);

  agent.write({{"models", {{"stderr", "  no provider korvane  \n"}, {"exit_code", 1}}}});
  EXPECT_EQ(check({"qwen-a"}), "OpenCode could not list the project-local Korvane model catalog: no provider korvane");
}

// ---------------------------------------------------------------- worker

struct WorkerFixture {
  files::TemporaryDirectory worktree{"korvane-worktree-"};
  files::TemporaryDirectory attempts{"korvane-attempt-"};
  fs::path artifact_dir = attempts.path() / "tasks" / "api" / "attempt-1";
  records::TaskSpec task{"api", "Endpoint", "Serve /health"};
  std::unique_ptr<sandbox::TaskSandbox> sandbox = testing::unconfined_sandbox(worktree.path());

  workers::WorkerResult run(workers::OpenCodeWorker& worker, workers::OpenCodeWorker::ProgressCallback progress = {}) {
    return async::run_blocking(
        worker.run(worktree.path(), artifact_dir, "Add health", task, {}, std::nullopt, *sandbox, std::move(progress)));
  }
  std::string file(const std::string& name) const {
    return files::read_text_if_exists(artifact_dir / name).value_or("<missing>");
  }
};

TEST(WorkerWithFakeAgent, RecordsTheAttemptAndReportsBlockedCommands) {
  FakeAgentScript agent;
  agent.write({{"record_env", {"LM_API_TOKEN"}},
               {"runs",
                {{{"stdout",
                   {"  plain noise  ", "", bash_event("ls -la", "completed"),
                    bash_event("make   deploy", "error", "The user has specified a rule which prevents you from running"),
                    R"({"type":"step_finish","part":{"type":"step-finish","tokens":{"total":12345}}})",
                    text_event("Edited {dir}/src/app.py")}},
                  {"stderr", "some log\n"},
                  {"exit_code", 0}}}}});
  std::vector<std::string> approved;
  std::vector<security::ApprovalRequest> raised;
  security::CommandApprovalBroker broker(
      "/nonexistent", approved, "run-1", [&](const security::ApprovalRequest& r) { raised.push_back(r); },
      [](const fs::path&, const std::vector<std::string>&) {});
  std::vector<std::pair<std::string, agent::Activity>> activities;
  std::vector<workers::WorkerProgress> progress;
  auto config = fake_config();
  config.lmstudio.api_token = "tok-123";
  workers::OpenCodeWorker worker(
      config, "qwen-a", std::vector<std::string>{"qwen-b"},
      [&](const std::string& task, const agent::Activity& a) { activities.emplace_back(task, a); },
      [&](const std::string& task, const std::string& command) {
        broker.request(command, task);
        throw CoreError("a failing hook does not end the attempt");
      },
      &approved);
  WorkerFixture f;
  const auto result = f.run(worker, [&](const workers::WorkerProgress& p) { progress.push_back(p); });

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.session_id, "ses_1");
  EXPECT_GE(result.wall_seconds, 0.0);
  // The refused command reached the broker, whole and collapsed.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].command, "make deploy");
  EXPECT_EQ(raised[0].task_id, "api");

  // Every file of the attempt folder.
  for (const char* name : {"command-security-policy.json", "worker-events.jsonl", "activity.jsonl", "stdout.log",
                           "stderr.log", "command-security-decisions.jsonl", "summary.json"}) {
    EXPECT_TRUE(fs::is_regular_file(f.artifact_dir / name)) << name;
  }
  EXPECT_EQ(json::parse(f.file("command-security-policy.json")), security::policy_document({}));
  const auto events = read_lines(f.artifact_dir / "worker-events.jsonl");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "plain noise");
  EXPECT_EQ(f.file("stderr.log"), "some log\n");
  EXPECT_TRUE(f.file("stdout.log").starts_with("  plain noise  \n\n{"));

  const auto decisions = read_lines(f.artifact_dir / "command-security-decisions.jsonl");
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(json::parse(decisions[0])["action"], "allow");
  EXPECT_EQ(json::parse(decisions[1])["command"], "make deploy");
  EXPECT_EQ(json::parse(decisions[1])["action"], "deny");

  const Json summary = json::parse(f.file("summary.json"));
  std::vector<std::string> keys;
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"exit_code", "started_at", "ended_at", "wall_seconds", "session_id",
                                            "summary", "command_security"}));
  EXPECT_EQ(summary["command_security"], (Json{{"observed_commands", 2}, {"allowed", 1}, {"denied", 1}}));
  EXPECT_EQ(summary["summary"], result.summary);
  EXPECT_TRUE(result.summary.starts_with("plain noise"));

  // Activities: relativised, journalled, reported, with the token detail.
  const auto journal = read_lines(f.artifact_dir / "activity.jsonl");
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[2], json::journal_line(json::parse(journal[2])));
  ASSERT_EQ(activities.size(), 3u);
  EXPECT_EQ(activities[1].second.kind, "tool-blocked");
  EXPECT_EQ(activities[1].first, "api");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2].detail, "12,345 tokens");
  EXPECT_EQ(progress[0].title, "Running ls -la");
  EXPECT_EQ(progress[0].detail, "");

  // The agent's call: its command line, the secure document, and the token
  // in its environment only.
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string> argv = calls[0]["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"run", "--pure", "--model", "korvane/qwen-a", "--format", "json", "--dir",
                                      f.worktree.path().string()}));
  EXPECT_TRUE(argv.back().starts_with("You are one Korvane coding worker"));
  EXPECT_TRUE(calls[0]["stdin_null"].get<bool>());
  const std::string content = calls[0]["config"];
  EXPECT_EQ(content.find("tok-123"), std::string::npos);
  const Json document = json::parse(content);
  EXPECT_EQ(document["provider"]["korvane"]["options"]["apiKey"], "{env:LM_API_TOKEN}");
  EXPECT_TRUE(document.contains("permission"));
  EXPECT_EQ(calls[0]["env"]["LM_API_TOKEN"], "tok-123");
}

TEST(WorkerWithFakeAgent, ExitCodesAndAProgressThatRaises) {
  FakeAgentScript agent;
  agent.write({{"runs",
                {{{"stdout", {bash_event("ls", "completed"), bash_event("pwd", "completed")}},
                  {"exit_code", 3}}}}});
  workers::OpenCodeWorker worker(fake_config(), "qwen-a");
  WorkerFixture f;
  int calls = 0;
  const auto result = f.run(worker, [&](const workers::WorkerProgress&) {
    ++calls;
    throw std::runtime_error("display gone");
  });
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(calls, 1);  // dropped after it raised; the attempt went on
  EXPECT_EQ(read_lines(f.artifact_dir / "activity.jsonl").size(), 2u);
  EXPECT_EQ(json::parse(f.file("summary.json"))["exit_code"], 3);

  // A second attempt in the same folder appends to the journals and
  // rewrites the rest.
  agent.write({{"runs", {{{"stdout", {bash_event("ls", "completed")}}}}}});
  f.run(worker);
  EXPECT_EQ(read_lines(f.artifact_dir / "activity.jsonl").size(), 3u);
  EXPECT_EQ(read_lines(f.artifact_dir / "command-security-decisions.jsonl").size(), 3u);
  EXPECT_EQ(read_lines(f.artifact_dir / "worker-events.jsonl").size(), 1u);
}

// An agent that must be stopped, with a long-running helper it started in
// its group (a development server): at the time limit, when it ignores
// SIGTERM (killed 5 s later, the helper too, which ignores it as well), and
// when the attempt is cancelled.
TEST(WorkerWithFakeAgent, AnAgentThatMustBeStoppedTakesItsWholeGroup) {
  struct Case {
    const char* name;
    Json run;
    int timeout_seconds;
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"past its time limit", {{"stdout", {bash_event("npm run dev", "completed")}}}, 1, false},
      {"ignoring SIGTERM", {{"ignore_sigterm", true}}, 1, false},
      {"cancelled", {{"stdout", {bash_event("ls", "completed")}}}, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentScript agent;
    WorkerFixture f;
    const fs::path agent_pid = agent.file("agent.pid");
    const fs::path helper_pid = agent.file("helper.pid");
    Json run = c.run;
    run["pid_file"] = agent_pid.string();
    run["grandchild_pid_file"] = helper_pid.string();
    run["sleep_seconds"] = 120;
    agent.write({{"runs", {run}}});
    workers::OpenCodeWorker worker(fake_config(c.timeout_seconds), "qwen-a");

    if (c.cancel) {
      const auto finished = async::run_blocking(async::with_timeout(
          worker.run(f.worktree.path(), f.artifact_dir, "Add health", f.task, {}, std::nullopt, *f.sandbox), 1s));
      EXPECT_FALSE(finished.has_value());
      // The decisions file is there; logs and summary are not.
      EXPECT_EQ(f.file("command-security-decisions.jsonl"), "");
      EXPECT_FALSE(fs::exists(f.artifact_dir / "stdout.log"));
      EXPECT_FALSE(fs::exists(f.artifact_dir / "summary.json"));
      EXPECT_EQ(read_lines(f.artifact_dir / "worker-events.jsonl").size(), 1u);
    } else {
      const auto result = f.run(worker);
      EXPECT_EQ(result.exit_code, 124);
      EXPECT_TRUE(f.file("stderr.log").ends_with("\nOpenCode worker timed out after 1 seconds."));
      // The output read before the stop is kept.
      EXPECT_EQ(read_lines(f.artifact_dir / "worker-events.jsonl").size(), c.run.contains("stdout") ? 1u : 0u);
      EXPECT_EQ(json::parse(f.file("summary.json"))["exit_code"], 124);
    }
    ASSERT_GT(read_pid(agent_pid), 0);
    ASSERT_GT(read_pid(helper_pid), 0);
    EXPECT_TRUE(becomes_gone(read_pid(agent_pid)));
    EXPECT_TRUE(becomes_gone(read_pid(helper_pid)));
  }
}

TEST(WorkerWithFakeAgent, FiftyMegabytesOfOutputAreCollectedAndLogged) {
  FakeAgentScript agent;
  WorkerFixture f;
  constexpr std::size_t kBulk = 50u << 20;
  agent.write({{"runs", {{{"stdout", {bash_event("ls", "completed")}}, {"bulk_bytes", kBulk}}}}});
  workers::OpenCodeWorker worker(fake_config(), "qwen-a");
  const auto result = f.run(worker);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_GE(fs::file_size(f.artifact_dir / "stdout.log"), kBulk);
  EXPECT_GE(fs::file_size(f.artifact_dir / "worker-events.jsonl"), kBulk);
  EXPECT_EQ(text::utf8_length(result.summary), workers::SUMMARY_CHARACTERS);
  EXPECT_EQ(result.session_id, "ses_1");
  EXPECT_EQ(read_lines(f.artifact_dir / "activity.jsonl").size(), read_lines(f.artifact_dir / "worker-events.jsonl").size());
}

TEST(WorkerWithFakeAgent, APromptTooLargeForOneArgumentFailsClearly) {
  FakeAgentScript agent;
  agent.write({{"runs", Json::array()}});
  WorkerFixture f;
  f.task.description = std::string(200000, 'd');
  workers::OpenCodeWorker worker(fake_config(), "qwen-a");
  try {
    f.run(worker);
    FAIL() << "started";
  } catch (const InvalidArgument& error) {
    EXPECT_NE(std::string(error.what()).find("too large to pass as one argument"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_TRUE(fs::exists(f.artifact_dir / "command-security-policy.json"));  // written before the launch
}

// The worktree's branch, read before the agent starts, is the task's own:
// the agent's rules let it check that branch out and run the tools installed
// in the worktree, and the decisions afterwards agree; another branch stays
// refused.
TEST(WorkerWithFakeAgent, TheTasksBranchAndInstalledToolsReachTheRulesAndTheDecisions) {
  FakeAgentScript agent;
  agent.write({{"runs",
                {{{"stdout",
                   {bash_event("git checkout korvane-task-a1", "completed"), bash_event("npx tsc --noEmit", "completed"),
                    bash_event("git checkout feature", "error", "The user has specified a rule")}}}}}});
  WorkerFixture f;
  async::run_blocking([&]() -> Task<void> {
    co_await git::git(f.worktree.path(), git::arguments("init", "-q", "-b", "korvane-task-a1"));
  }());
  fs::create_directories(f.worktree.path() / "node_modules" / ".bin");
  files::write_text(f.worktree.path() / "node_modules" / ".bin" / "tsc", "#!/bin/sh\n");
  workers::OpenCodeWorker worker(fake_config(), "qwen-a");
  EXPECT_EQ(f.run(worker).exit_code, 0);

  const Json rules = json::parse(agent.calls().at(0)["config"].get<std::string>())["permission"]["bash"];
  EXPECT_EQ(rules["git checkout korvane-task-a1"], "allow");
  EXPECT_EQ(rules["npx tsc *"], "allow");
  EXPECT_EQ(rules["git checkout ?*"], "deny");
  std::vector<std::string> actions;
  for (const auto& line : read_lines(f.artifact_dir / "command-security-decisions.jsonl")) {
    actions.push_back(json::parse(line)["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"allow", "allow", "deny"}));
}

// A worktree whose .git file went missing inside the user's checkout: the
// branch is the task's own, as its git folder says, not the checkout's
// around it.
TEST(WorkerWithFakeAgent, TheTasksBranchComesFromItsOwnGitFolder) {
  FakeAgentScript agent;
  agent.write({{"runs", {{{"stdout", Json::array()}}}}});
  WorkerFixture f;
  const fs::path users = f.worktree.path() / "users-checkout";
  const fs::path task = users / "task";
  const fs::path task_git = f.attempts.path() / "task.git";
  fs::create_directories(task);
  async::run_blocking([&]() -> Task<void> {
    co_await git::git(users, git::arguments("init", "-q", "-b", "users-branch"));
    co_await git::git(task, git::arguments("init", "-q", "-b", "korvane-task-a1", "--separate-git-dir", task_git.string()));
  }());
  fs::remove(task / ".git");
  const auto sandbox = async::run_blocking(sandbox::TaskSandbox::open({task, task, task_git, task_git}, true));
  workers::OpenCodeWorker worker(fake_config(), "qwen-a");
  const workers::WorkerResult result = async::run_blocking(
      worker.run(task, f.artifact_dir, "Add health", f.task, {}, std::nullopt, *sandbox, {}));
  EXPECT_EQ(result.exit_code, 0);
  const Json rules = json::parse(agent.calls().at(0)["config"].get<std::string>())["permission"]["bash"];
  EXPECT_EQ(rules.value("git checkout korvane-task-a1", ""), "allow");
  EXPECT_FALSE(rules.contains("git checkout users-branch"));
}

// ---------------------------------------------------------------- a fresh home

// Agents started together in a home they have never used race on its first
// set-up. The stand-in agent here logs each call; its `db path` creates the
// database as the real agent's does, and a run that finds none says so.
TEST(AgentHome, AFreshHomeIsSetUpOnceAndAloneBeforeAgentsThatStartTogether) {
  files::TemporaryDirectory folder("korvane-agent-home-");
  const fs::path log = folder.path() / "calls.log";
  const fs::path program = folder.path() / "agent";
  files::write_text(program, "#!/bin/sh\n"
                             "db=\"$XDG_DATA_HOME/opencode/opencode.db\"\n"
                             "case \"$1 $2 $3\" in\n"
                             "  '--pure db path') echo set-up >> '" + log.string() + "'\n"
                             "    mkdir -p \"${db%/*}\" && : > \"$db\" && echo \"$db\" ;;\n"
                             "  run*) if [ -e \"$db\" ]; then echo run; else echo 'run before the set-up'; fi >> '" +
                                 log.string() + "' ;;\n"
                             "esac\n");
  fs::permissions(program, fs::perms::owner_all);
  config::Config config = fake_config();
  config.worker.executable = program.string();
  workers::OpenCodeWorker worker(config, "qwen-a");
  const auto three_at_once = [&](const fs::path& data) {
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::vector<WorkerFixture> attempts(3);
    asio::io_context loop;
    for (auto& attempt : attempts) {
      asio::co_spawn(loop, worker.run(attempt.worktree.path(), attempt.artifact_dir, "Add health", attempt.task, {},
                                      std::nullopt, *attempt.sandbox, {}),
                     asio::detached);
    }
    loop.run();
    ::unsetenv("XDG_DATA_HOME");
    const auto calls = read_lines(log);
    fs::remove(log);
    return calls;
  };
  const std::vector<std::string> runs(3, "run");
  std::vector<std::string> first = runs;
  first.insert(first.begin(), "set-up");
  EXPECT_EQ(three_at_once(folder.path() / "fresh"), first);
  EXPECT_EQ(three_at_once(folder.path() / "fresh"), runs) << "a home made ready is not set up again";
  files::write_text(folder.path() / "used" / "opencode" / "opencode.db", "");
  EXPECT_EQ(three_at_once(folder.path() / "used"), runs) << "a home with its database needs no set-up";
}

}  // namespace
}  // namespace korvane
