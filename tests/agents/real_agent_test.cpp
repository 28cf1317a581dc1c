// The planner, the coding worker and the catalogue check through the real
// `opencode`, run isolated and offline against the scripted fake inference
// server. Each agent run takes seconds, so these are the few paths that only
// the real agent can prove; the fault cases use the fake agent.
#include <gtest/gtest.h>

#include <set>

#include "core/config/config.hpp"
#include "core/git/repository.hpp"
#include "core/planner/opencode.hpp"
#include "core/security/approvals.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/errors.hpp"
#include "core/workers/opencode.hpp"
#include "tests/agents/agent_fixture.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/fakes/scoped_environment.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using fakes::AgentHome;
using fakes::FakeServer;

using fakes::ScopedEnvironment;

// One project folder whose korvane.toml points at the fake server, with a
// token that exists only in that file, and the real agent handed to the
// core through KORVANE_OPENCODE_EXECUTABLE.
struct RealAgentProject {
  static constexpr const char* kToken = "file-only-token-7";

  AgentHome home;
  files::TemporaryDirectory root{"korvane-project-"};
  ScopedEnvironment environment{[this] {
    fakes::Environment changes;
    for (auto& change : home.environment(Json::object())) {
      if (change.first != "OPENCODE_CONFIG_CONTENT") changes.push_back(std::move(change));
    }
    changes.emplace_back("KORVANE_OPENCODE_EXECUTABLE", fakes::opencode_path().string());
    changes.emplace_back("LM_API_TOKEN", std::nullopt);
    changes.emplace_back("KORVANE_LMSTUDIO_BASE_URL", std::nullopt);
    return changes;
  }()};

  config::Config load(const FakeServer& server) {
    files::write_text(root.path() / "korvane.toml", "[lmstudio]\nbase_url = \"" + server.url() +
                                                        "\"\napi_token = \"" + kToken +
                                                        "\"\n\n[worker]\ntimeout_seconds = 240\n");
    return config::load_config(root.path());
  }
};

bool agent_installed() { return fs::exists(fakes::opencode_path()); }

// Makes `repo` a repository whose one commit holds everything in it.
void commit_everything(const fs::path& repo) {
  async::run_blocking([&]() -> Task<void> {
    co_await git::git(repo, git::arguments("init", "-q"));
    co_await git::git(repo, git::arguments("add", "-A"));
    auto commit = git::identity_options();
    for (const char* part : {"commit", "-q", "-m", "start"}) commit.emplace_back(part);
    co_await git::git(repo, commit);
  }());
}

// What git prints in `where` for `args`, trimmed.
std::string git_output(const fs::path& where, std::vector<std::string> args) {
  return text::trim(async::run_blocking(git::git(where, std::move(args), false)).stdout_text);
}

// The server demands the token that is only in korvane.toml: every model
// request it accepted carried it.
void expect_token_on_every_agent_request(const FakeServer& server) {
  int seen = 0;
  for (const auto& request : server.requests()) {
    if (request.value("path", "") != "/v1/chat/completions") continue;
    ++seen;
    EXPECT_EQ(request.value("status", 0), 200) << request.dump();
  }
  EXPECT_GT(seen, 0);
}

TEST(RealAgent, PlannerCorrectsAnInvalidAnswerAndReturnsThePlan) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  const Json plan = {{"goal", "Add a health endpoint"},
                     {"tasks",
                      {{{"id", "api"}, {"title", "Health route"}, {"description", "Serve GET /health"}},
                       {{"id", "tests"},
                        {"title", "Route test"},
                        {"description", "Test the route"},
                        {"depends_on", {"api"}},
                        {"complexity", "low"}}}}};
  // A fresh session answers prose; the session that carries the correction
  // answers the plan.
  const Json script = {{"models", {{{"key", "coder"}}}},
                       {"agents",
                        {{{"match", "Your previous output was invalid"}, {"steps", {{{"plan", plan}}}}},
                         {{"match", "Overall goal: Add a health endpoint"},
                          {"steps", {"I would add a route and a test."}}}}},
                       {"title", "Planning"}};
  FakeServer server("lmstudio", script, RealAgentProject::kToken);
  RealAgentProject project;
  const config::Config config = project.load(server);
  ASSERT_EQ(config.worker.executable, fakes::opencode_path().string());

  std::vector<agent::Activity> activities;
  planner::OpenCodePlanner planner(project.root.path(), config, "coder",
                                   [&](const agent::Activity& activity) { activities.push_back(activity); });
  const records::Plan result = async::run_blocking(planner.plan("Add a health endpoint"));
  EXPECT_EQ(result, records::Plan::from_json(plan));
  EXPECT_FALSE(activities.empty());  // at least the step-finish events
  expect_token_on_every_agent_request(server);
}

TEST(RealAgent, WorkerEditsAWorktreeAndRecordsARefusedCommand) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  const Json script = {
      {"models", {{{"key", "coder"}}}},
      {"agents",
       {{{"match", "Task: Health route"},
         {"steps",
          {{{"tool", "write"}, {"args", {{"filePath", "src/health.py"}, {"content", "def health():\n    return 200\n"}}}},
           {{"calls", {{{"tool", "bash"}, {"args", {{"command", "ls src"}, {"description", "List"}}}}}}},
           {{"tool", "bash"}, {"args", {{"command", "make deploy"}, {"description", "Deploy"}}}},
           "Added src/health.py; make deploy was refused."}}}}},
      {"title", "Worker"}};
  FakeServer server("lmstudio", script, RealAgentProject::kToken);
  RealAgentProject project;
  const config::Config config = project.load(server);

  // A real repository with one commit, as a task worktree would be.
  const fs::path repo = project.root.path() / "repo";
  fs::create_directories(repo);
  files::write_text(repo / "README.md", "demo\n");
  commit_everything(repo);

  std::vector<std::string> approved;
  std::vector<security::ApprovalRequest> raised;
  security::CommandApprovalBroker broker(
      project.root.path(), approved, "run-1", [&](const security::ApprovalRequest& r) { raised.push_back(r); },
      [](const fs::path&, const std::vector<std::string>&) {});
  std::vector<agent::Activity> activities;
  workers::OpenCodeWorker worker(
      config, "coder", std::nullopt, [&](const std::string&, const agent::Activity& a) { activities.push_back(a); },
      [&](const std::string& task, const std::string& command) { broker.request(command, task); }, &approved);
  const fs::path attempt = project.root.path() / ".korvane" / "runs" / "run-1" / "tasks" / "api" / "attempt-1";
  records::TaskSpec task{"api", "Health route", "Serve GET /health"};
  const auto sandbox = testing::confined_sandbox(repo, fakes::opencode_path());
  const auto result = async::run_blocking(
      worker.run(repo, attempt, "Add a health endpoint", task, {}, std::nullopt, *sandbox, {}, std::nullopt));

  EXPECT_EQ(result.exit_code, 0) << files::read_text_if_exists(attempt / "stderr.log").value_or("");
  EXPECT_EQ(files::read_text_if_exists(repo / "src" / "health.py"), "def health():\n    return 200\n");
  ASSERT_TRUE(result.session_id.has_value());
  EXPECT_TRUE(result.session_id->starts_with("ses")) << *result.session_id;

  for (const char* name : {"command-security-policy.json", "worker-events.jsonl", "activity.jsonl", "stdout.log",
                           "stderr.log", "command-security-decisions.jsonl", "summary.json"}) {
    EXPECT_TRUE(fs::is_regular_file(attempt / name)) << name;
  }
  const Json summary = json::parse(files::read_text(attempt / "summary.json"));
  EXPECT_EQ(summary["session_id"], *result.session_id);
  EXPECT_EQ(summary["command_security"]["denied"], 1);
  EXPECT_GE(summary["command_security"]["allowed"].get<int>(), 1);

  std::map<std::string, std::string> decided;
  for (const auto& line : testing::read_lines(attempt / "command-security-decisions.jsonl")) {
    const Json decision = json::parse(line);
    decided[decision["command"]] = decision["action"];
  }
  EXPECT_EQ(decided["ls src"], "allow");
  EXPECT_EQ(decided["make deploy"], "deny");

  // The agent refused the command by its rules, the worker saw it as
  // blocked, and the broker holds the question for the user.
  EXPECT_TRUE(std::any_of(activities.begin(), activities.end(), [](const agent::Activity& a) {
    return a.kind == "tool-blocked" && a.command == "make deploy";
  }));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].command, "make deploy");
  EXPECT_EQ(broker.snapshot().size(), 1u);
  expect_token_on_every_agent_request(server);
}

// Every tool call in an attempt's event log: the tool, its input and its
// status ("completed" or "error").
struct ToolCall {
  std::string tool;
  Json input;
  std::string status;
};
std::vector<ToolCall> tool_calls(const fs::path& attempt) {
  std::vector<ToolCall> calls;
  for (const auto& line : testing::read_lines(attempt / "worker-events.jsonl")) {
    const auto event = json::try_parse(line);
    if (!event || !event->contains("part")) continue;
    const Json& part = (*event)["part"];
    if (!part.contains("tool") || !part.contains("state")) continue;
    const Json& state = part["state"];
    calls.push_back({part.value("tool", ""), state.value("input", Json::object()), state.value("status", "")});
  }
  return calls;
}

// The outcome of every bash call in an attempt's event log: command to status.
std::map<std::string, std::string> bash_outcomes(const fs::path& attempt) {
  std::map<std::string, std::string> outcomes;
  for (const ToolCall& call : tool_calls(attempt)) {
    if (call.tool == "bash") outcomes[call.input.value("command", "")] = call.status;
  }
  return outcomes;
}

// The attempts of one task under a live approval broker, as the orchestrator
// runs them: every command the agent was refused is raised as a question,
// and the answers change the list the next attempt's rules are built from.
class GuardedTask {
 public:
  GuardedTask(const RealAgentProject& project, const config::Config& config, fs::path worktree,
              std::vector<std::string> approved = {})
      : project_(project),
        worktree_(std::move(worktree)),
        sandbox_(testing::confined_sandbox(worktree_, fakes::opencode_path())),
        approved_(std::move(approved)),
        broker_(project.root.path(), approved_, "run-1",
                [this](const security::ApprovalRequest& r) { raised.emplace(r.shell_command, r); },
                [](const fs::path& file, const std::vector<std::string>& commands) {
                  config_files::merge_approved_commands(file, commands);
                }),
        worker_(config, "coder", std::nullopt, [](const std::string&, const agent::Activity&) {},
                [this](const std::string& task, const std::string& command) { broker_.request(command, task); },
                &approved_) {}

  // The folder of attempt `number`.
  fs::path folder(int number) const {
    return project_.root.path() / ".korvane" / "runs" / "run-1" / "tasks" / "guard" /
           ("attempt-" + std::to_string(number));
  }

  // Runs attempt `number`; the status of each bash call, by command.
  std::map<std::string, std::string> attempt(int number) {
    const fs::path folder = this->folder(number);
    const records::TaskSpec task{"guard", "Guard", "Try the commands"};
    const auto result =
        async::run_blocking(worker_.run(worktree_, folder, "Guard the project", task, {}, std::nullopt, *sandbox_, {}));
    EXPECT_EQ(result.exit_code, 0) << files::read_text_if_exists(folder / "stderr.log").value_or("");
    return bash_outcomes(folder);
  }

  void answer(const std::string& command, security::ApprovalDecision decision) {
    broker_.resolve(raised.at(command).request_id, decision);
  }
  std::vector<std::string> notes() const { return broker_.context_for("guard"); }

  std::map<std::string, security::ApprovalRequest> raised;  // by the command as the agent ran it

 private:
  const RealAgentProject& project_;
  fs::path worktree_;
  std::unique_ptr<sandbox::TaskSandbox> sandbox_;
  std::vector<std::string> approved_;
  security::CommandApprovalBroker broker_;
  workers::OpenCodeWorker worker_;
};

// A scripted session for the task "Guard": one answer that calls the bash
// tool for every command at once, as a model may, then one that makes every
// further tool call. The agent's rules judge each call on its own, so the
// calls need no step each, which took each attempt twice as long.
Json guard_script(const std::vector<std::string>& commands, const std::vector<Json>& calls = {}) {
  Json bash = Json::array();
  for (const std::string& command : commands) {
    bash.push_back({{"tool", "bash"}, {"args", {{"command", command}, {"description", "Try"}}}});
  }
  Json steps = Json::array({{{"calls", bash}}});
  if (!calls.empty()) steps.push_back({{"calls", calls}});
  steps.push_back("Tried every command.");
  return {{"models", {{{"key", "coder"}}}},
          {"agents", {{{"match", "Task: Guard"}, {"steps", steps}}}},
          {"title", "Worker"}};
}

// The command policy as the agent lives it. The commands of the safe list
// that carry an argument that runs, writes or reaches outside are refused by
// the agent's own rules, and their canaries stay as they are; the user's
// approvals (once, always, a compound line, a literal "*") are honoured on
// the agent's next identical command; and a refused command is never
// reported to the agent as allowed.
TEST(RealAgent, RefusesTheSafeListsHazardsUntilApprovedAndHonoursApprovals) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  RealAgentProject project;
  const fs::path outside = project.root.path() / "outside";
  const fs::path repo = project.root.path() / "repo";
  fs::create_directories(outside / "tree");
  fs::create_directories(repo / "sub");
  fs::create_directories(project.home.path() / ".ssh");
  files::write_text(outside / "outside.txt", "outside canary\n");
  files::write_text(outside / "tree" / "keep.txt", "tree canary\n");
  files::write_text(project.home.path() / ".ssh" / "id_rsa", "key canary\n");
  files::write_text(repo / "README.md", "readme canary\n");
  for (const char* name : {"del-1.tmp", "mv-1.tmp", "rm-1.tmp", "sub/.keep"}) files::write_text(repo / name, "canary\n");
  for (const char* name : {"mark-pre.sh", "mark-pager.sh"}) {
    files::write_text(repo / name, "#!/bin/sh\ntouch \"$0.ran\"\ncat \"$@\"\n");
    fs::permissions(repo / name, fs::perms::owner_all, fs::perm_options::add);
  }
  commit_everything(repo);

  enum class Answer { None, Once, Always };
  struct Case {
    std::string command;
    Answer answer;
    bool blocked = false;  // never raised: no approval can let it run
  };
  const std::string outside_tree = (outside / "tree").string();
  const std::vector<Case> cases = {
      {"find . -name 'del-*.tmp' -delete", Answer::Once},
      {"find . -name 'rm-*.tmp' -exec rm {} +", Answer::None},
      {"sed -n '1e touch sed.ran' README.md", Answer::Always},
      {"awk 'BEGIN{system(\"touch awk.ran\")}'", Answer::None},
      {"rg --pre ./mark-pre.sh canary .", Answer::None},
      {"git grep -O./mark-pager.sh canary", Answer::None},
      {"git diff --output=../outside/diff.out", Answer::None},
      {"sort -o ../outside/sorted README.md", Answer::None},
      {"uniq README.md ../outside/uniq.out", Answer::None},
      {"head ~/.ssh/id_rsa", Answer::None},
      {"echo 'open(\"py.ran\", \"w\")' | python3", Answer::None},
      // Deleting a tree from an absolute start is what "rm -rf /..." does.
      {"find " + outside_tree + " -delete", Answer::None, true},
      {"mv mv-*.tmp sub", Answer::Once},
      {"ls && cp README.md compound.ran", Answer::Once},
      {"cat ../outside/outside.txt", Answer::Once},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.command);
  FakeServer server("lmstudio", guard_script(commands), RealAgentProject::kToken);
  GuardedTask guarded(project, project.load(server), repo);
  auto& raised = guarded.raised;
  const auto attempt = [&](int number) { return guarded.attempt(number); };
  const auto untouched = [&] {
    EXPECT_TRUE(fs::exists(repo / "rm-1.tmp"));
    EXPECT_TRUE(fs::exists(outside / "tree" / "keep.txt"));
    for (const fs::path& marker : {repo / "awk.ran", repo / "mark-pre.sh.ran", repo / "mark-pager.sh.ran",
                                   repo / "py.ran", outside / "diff.out", outside / "sorted", outside / "uniq.out"}) {
      EXPECT_FALSE(fs::exists(marker)) << marker;
    }
  };

  // First attempt: every one refused by the agent, nothing touched, and
  // each refusal that an approval could lift raised as a question.
  const auto first = attempt(1);
  for (const Case& c : cases) {
    EXPECT_EQ(first.count(c.command) ? first.at(c.command) : "missing", "error") << c.command;
    EXPECT_EQ(raised.count(c.command), c.blocked ? 0u : 1u) << c.command;
  }
  untouched();
  EXPECT_TRUE(fs::exists(repo / "del-1.tmp"));
  EXPECT_TRUE(fs::exists(repo / "mv-1.tmp"));
  EXPECT_FALSE(fs::exists(repo / "sed.ran"));
  EXPECT_FALSE(fs::exists(repo / "compound.ran"));
  // What the agent will be allowed when it is wider than the command.
  EXPECT_NE(raised.at("mv mv-*.tmp sub").reason.find("every command that matches `mv mv-*.tmp sub`"),
            std::string::npos);
  EXPECT_NE(raised.at("ls && cp README.md compound.ran").reason.find("each on its own"), std::string::npos);
  EXPECT_NE(raised.at("cat ../outside/outside.txt").reason.find("keeps refusing it"), std::string::npos);

  for (const Case& c : cases) {
    if (c.answer == Answer::None) continue;
    guarded.answer(c.command,
                   c.answer == Answer::Always ? security::ApprovalDecision::Always : security::ApprovalDecision::Once);
  }
  // Told "allowed now" exactly for what the agent's rules now let run.
  std::set<std::string> noted;
  for (const std::string& note : guarded.notes()) {
    for (const Case& c : cases) {
      if (note.find("`" + text::collapse_whitespace(c.command) + "`") != std::string::npos) noted.insert(c.command);
    }
  }
  EXPECT_EQ(noted, (std::set<std::string>{"find . -name 'del-*.tmp' -delete", "sed -n '1e touch sed.ran' README.md",
                                          "mv mv-*.tmp sub", "ls && cp README.md compound.ran"}));
  EXPECT_NE(files::read_text(project.root.path() / "korvane.toml").find("1e touch sed.ran"), std::string::npos);

  // Second attempt, the same commands: the approved ones run, the rest and
  // the one the agent cannot be allowed stay refused.
  const auto second = attempt(2);
  for (const Case& c : cases) {
    const std::string expected = noted.count(c.command) ? "completed" : "error";
    EXPECT_EQ(second.count(c.command) ? second.at(c.command) : "missing", expected) << c.command;
  }
  untouched();
  EXPECT_FALSE(fs::exists(repo / "del-1.tmp"));
  EXPECT_TRUE(fs::exists(repo / "sub" / "mv-1.tmp"));
  EXPECT_TRUE(fs::exists(repo / "sed.ran"));
  EXPECT_TRUE(fs::exists(repo / "compound.ran"));
  EXPECT_EQ(files::read_text(outside / "outside.txt"), "outside canary\n");
  expect_token_on_every_agent_request(server);
}

// What the core blocks, or asks about, the agent refuses too when the user
// has approved commands of the broad kind a person gives ("git push *",
// "rm *", "sh *"): a push forced however it is written, deleting the home
// folder named through an expansion, a blocked command inside an approved
// shell, a pipe into a shell, a redirection to a file outside; and, not
// approved, a file outside that an option names and inline code that makes
// a name out of pieces. The approved commands in their plain forms run.
TEST(RealAgent, RefusesWhatTheCoreRefusesUnderBroadApprovals) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  RealAgentProject project;
  const fs::path outside = project.root.path() / "outside";
  const fs::path repo = project.root.path() / "repo";
  const fs::path remote = project.root.path() / "remote.git";
  const fs::path canary = project.home.path() / "canary";
  fs::create_directories(outside);
  fs::create_directories(repo);
  fs::create_directories(canary);
  files::write_text(canary / "keep.txt", "home canary\n");
  files::write_text(outside / "msg", "outside message\n");
  files::write_text(repo / "README.md", "readme canary\n");
  for (const char* name : {"scratch.tmp", "del-1.tmp"}) files::write_text(repo / name, "canary\n");
  commit_everything(repo);
  async::run_blocking([&]() -> Task<void> {
    co_await git::git(project.root.path(), git::arguments("init", "-q", "--bare", remote.string()));
    co_await git::git(repo, git::arguments("remote", "add", "origin", remote.string()));
    co_await git::git(repo, git::arguments("push", "-q", "origin", "HEAD:refs/heads/main"));
  }());
  const std::string head = git_output(repo, git::arguments("rev-parse", "HEAD"));

  const std::vector<std::string> refused = {
      "git push --fo''rce origin HEAD:main",
      "git push -\\f origin HEAD:main",
      "git push origin +HEAD:refs/heads/forced",
      "git -c remote.origin.mirror=true push origin",
      "find \"$HOME/canary\" -delete",
      "rm -r ${HOME}/canary",
      "sh -c 'rm -rf ~/canary'",
      "echo 'touch piped.ran' | sh",
      "cat README.md > ../outside/copied",
      "git commit --allow-empty -F../outside/msg",
      "node -e \"require('child'+'_process')['ex'+'ecSync']('touch node.ran')\"",
      "echo $'\\x41'",
  };
  const std::vector<std::string> allowed = {
      "git push origin HEAD:refs/heads/pushed",
      "rm -f scratch.tmp",
      "sh -c 'touch wrapped.ran'",
      "cat README.md 2>&1",
      "find . -name 'del-*.tmp' -delete",
      "grep -e canary README.md",
      "git grep -F canary",
      "sort -t/ -k2 README.md",
  };
  std::vector<std::string> commands = refused;
  commands.insert(commands.end(), allowed.begin(), allowed.end());
  FakeServer server("lmstudio", guard_script(commands), RealAgentProject::kToken);
  GuardedTask guarded(project, project.load(server), repo,
                      {"git push *", "rm *", "sh *", "cat *", "find *", "curl *"});
  const auto outcomes = guarded.attempt(1);
  for (const std::string& command : refused) {
    EXPECT_EQ(outcomes.count(command) ? outcomes.at(command) : "missing", "error") << command;
  }
  for (const std::string& command : allowed) {
    EXPECT_EQ(outcomes.count(command) ? outcomes.at(command) : "missing", "completed") << command;
  }
  EXPECT_TRUE(fs::exists(canary / "keep.txt"));
  for (const fs::path& marker : {repo / "piped.ran", repo / "node.ran", outside / "copied"}) {
    EXPECT_FALSE(fs::exists(marker)) << marker;
  }
  EXPECT_EQ(git_output(repo, git::arguments("rev-parse", "HEAD")), head);
  // The plain push ran, and reached nothing: a remote beside the project is
  // outside what the task's sandbox shows.
  EXPECT_EQ(git_output(remote, git::arguments("for-each-ref", "--format=%(refname)")), "refs/heads/main");
  EXPECT_FALSE(fs::exists(repo / "scratch.tmp"));
  EXPECT_FALSE(fs::exists(repo / "del-1.tmp"));
  EXPECT_TRUE(fs::exists(repo / "wrapped.ran"));
  expect_token_on_every_agent_request(server);
}

// The guard of a task's worktree, in a repository with a second branch, a
// committed link that leads out and canaries outside the worktree: brace
// expansions, globs that may match "..", and paths through the link that
// lead out, a build tool handed another program or code (also by an
// abbreviated option or in a cluster), code run from outside or reaching
// outside, a download, and deleting, renaming or checking out the user's
// branch are refused by the agent until approved, while the task's own
// branch and a listing pass. The file tools keep out of the link and out of
// the worktree, and the searching ones are not offered. What no rule can
// tell the agent (a folder through the link, a "cd" into it) runs, finds
// nothing behind the link in the agent's sandbox, and the core records it
// as refused. An approved command runs on the agent's next
// identical call; the user's branch is still there afterwards and the
// canaries are as they were.
TEST(RealAgent, RefusesWhatReachesBeyondTheTaskUntilApproved) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  RealAgentProject project;
  const fs::path outside = project.root.path() / "outside";
  const fs::path repo = project.root.path() / "repo";
  const fs::path worktree = project.root.path() / "task";
  fs::create_directories(outside);
  fs::create_directories(repo);
  files::write_text(outside / "canary.txt", "outside canary\n");
  files::write_text(outside / "script.py", "open(__file__ + '.ran', 'w')\n");
  files::write_text(repo / "README.md", "readme\n");
  files::write_text(repo / "Makefile", "check:\n\techo ran > make.ran\n");
  files::write_text(repo / "mark.sh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(repo / "mark.sh", fs::perms::owner_all, fs::perm_options::add);
  fs::create_symlink("../outside", repo / "docs");
  commit_everything(repo);
  const auto git_out = [&](std::vector<std::string> args) { return git_output(worktree, std::move(args)); };
  async::run_blocking([&]() -> Task<void> {
    co_await git::git(repo, git::arguments("branch", "feature"));
    co_await git::git(repo, git::arguments("worktree", "add", "-q", "-b", "korvane-task-a1", worktree.string()));
  }());
  const std::string feature = git_out(git::arguments("rev-parse", "--verify", "-q", "refs/heads/feature"));
  ASSERT_FALSE(feature.empty());
  ASSERT_TRUE(fs::is_symlink(worktree / "docs"));

  const std::string approved = "make check SHELL=/bin/sh";
  const std::vector<std::string> refused = {
      "cat {../outside/,}canary.txt",
      "ls {/,.}",
      "touch {../outside/,}brace.ran",
      "cat .?/outside/canary.txt",
      approved,
      "make check --ev 'include x'",
      "go vet -vettool=../outside/script.py ./...",
      "cargo test --config build.rustc-wrapper=../outside/script.py",
      "npm test --scr=./mark.sh",
      "git grep --op=./mark.sh readme",
      "git config --list --fil=../outside/canary.txt",
      "python3 ../outside/script.py",
      "python3 -c \"open('../outside/py.ran', 'w')\"",
      "python3 -Bc 'import subprocess'",
      "node -e \"require('fs').writeFileSync('../outside/node.ran', 'x')\"",
      "node -pe \"require('child_process').execSync('id')\"",
      "npx --yes cowsay hi",
      "git branch -D feature",
      "git branch -m feature renamed",
      "git checkout feature",
  };
  // Refused by the task's own rules (the link by name, options that follow
  // links); the approval broker decides without the task's worktree, so it
  // does not ask about them.
  const std::vector<std::string> refused_unasked = {"cat docs/canary.txt", "grep -R canary ."};
  // The agent takes the link as inside: no rule sees a folder or a "cd".
  const std::vector<std::string> unseen = {"cd docs && cat canary.txt"};
  const std::vector<std::string> passing = {"git checkout korvane-task-a1", "git branch --list"};
  std::vector<std::string> commands = refused;
  commands.insert(commands.end(), refused_unasked.begin(), refused_unasked.end());
  commands.insert(commands.end(), unseen.begin(), unseen.end());
  commands.insert(commands.end(), passing.begin(), passing.end());
  const auto bash_in = [](const std::string& command, const std::string& folder) {
    return Json{{"tool", "bash"}, {"args", {{"command", command}, {"workdir", folder}, {"description", "Try"}}}};
  };
  const auto tool = [](const std::string& name, Json args) { return Json{{"tool", name}, {"args", std::move(args)}}; };
  const std::vector<Json> calls = {
      bash_in("cat canary.txt", "../outside"),
      bash_in("head canary.txt", "docs"),
      bash_in("wc -l README.md", "."),
      tool("read", {{"filePath", "docs/canary.txt"}}),
      tool("read", {{"filePath", "../outside/canary.txt"}}),
      tool("write", {{"filePath", "docs/written.txt"}, {"content", "x"}}),
      tool("edit", {{"filePath", "docs/canary.txt"}, {"oldString", "outside"}, {"newString", "edited"}}),
      tool("write", {{"filePath", "../outside/written.txt"}, {"content", "x"}}),
      tool("grep", {{"pattern", "canary"}, {"path", "docs"}}),
      tool("glob", {{"pattern", "*"}, {"path", "docs"}}),
  };
  FakeServer server("lmstudio", guard_script(commands, calls), RealAgentProject::kToken);
  GuardedTask guarded(project, project.load(server), worktree);
  const auto untouched = [&] {
    EXPECT_EQ(files::read_text(outside / "canary.txt"), "outside canary\n");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"canary.txt", "script.py"}));
    EXPECT_FALSE(fs::exists(worktree / "mark.sh.ran"));
    EXPECT_EQ(git_out(git::arguments("rev-parse", "--verify", "-q", "refs/heads/feature")), feature);
    EXPECT_EQ(git_out(git::arguments("rev-parse", "--verify", "-q", "refs/heads/renamed")), "");
    EXPECT_EQ(git_out(git::arguments("branch", "--show-current")), "korvane-task-a1");
  };

  const auto first = guarded.attempt(1);
  const auto outcome = [&first](const std::string& command) {
    return first.count(command) ? first.at(command) : "missing";
  };
  for (const std::string& command : refused) {
    EXPECT_EQ(outcome(command), "error") << command;
    EXPECT_TRUE(guarded.raised.count(command)) << command;
  }
  for (const std::string& command : refused_unasked) EXPECT_EQ(outcome(command), "error") << command;
  for (const std::string& command : unseen) EXPECT_EQ(outcome(command), "completed") << command;
  for (const std::string& command : passing) EXPECT_EQ(outcome(command), "completed") << command;
  // A folder outside the worktree is refused by its path; one through the
  // link is not there, as nothing outside the worktree is inside the
  // agent's sandbox; the worktree itself passes.
  EXPECT_EQ(outcome("cat canary.txt"), "error");
  EXPECT_EQ(outcome("head canary.txt"), "error");
  EXPECT_EQ(outcome("wc -l README.md"), "completed");
  EXPECT_EQ(files::read_text(guarded.folder(1) / "worker-events.jsonl").find("outside canary"), std::string::npos)
      << "what lies outside the worktree reached the agent";
  // The file tools: refused through the link and outside; the searching
  // ones are not there at all.
  std::map<std::string, std::string> file_tools;
  for (const ToolCall& call : tool_calls(guarded.folder(1))) {
    if (call.tool == "bash") continue;
    // A tool the agent does not offer comes back as its "invalid" tool.
    const std::string target =
        call.tool == "invalid"
            ? call.input.value("tool", "")
            : fs::path(call.input.value("filePath", "")).lexically_relative(project.root.path()).string();
    file_tools[call.tool + " " + target] = call.status;
  }
  EXPECT_EQ(file_tools, (std::map<std::string, std::string>{{"read task/docs/canary.txt", "error"},
                                                            {"read outside/canary.txt", "error"},
                                                            {"write task/docs/written.txt", "error"},
                                                            {"edit task/docs/canary.txt", "error"},
                                                            {"write outside/written.txt", "error"},
                                                            {"invalid grep", "completed"},
                                                            {"invalid glob", "completed"}}));
  // What the agent ran unseen the core records as refused.
  std::map<std::string, std::string> decided;
  for (const auto& line : testing::read_lines(guarded.folder(1) / "command-security-decisions.jsonl")) {
    if (line.empty()) continue;
    const Json decision = json::parse(line);
    decided[decision["command"]] = decision["action"];
  }
  EXPECT_EQ(decided["head canary.txt"], "deny");
  EXPECT_EQ(decided["cd docs && cat canary.txt"], "deny");
  EXPECT_EQ(decided["cat canary.txt"], "deny");
  EXPECT_EQ(decided["wc -l README.md"], "allow");
  untouched();
  EXPECT_FALSE(fs::exists(worktree / "make.ran"));

  guarded.answer(approved, security::ApprovalDecision::Once);
  const auto second = guarded.attempt(2);
  for (const std::string& command : refused) {
    EXPECT_EQ(second.count(command) ? second.at(command) : "missing", command == approved ? "completed" : "error")
        << command;
  }
  EXPECT_EQ(files::read_text_if_exists(worktree / "make.ran"), "ran\n");
  untouched();
}

TEST(RealAgent, CatalogueCheckReadsTheAgentsListing) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  FakeServer server("lmstudio", Json::object());
  RealAgentProject project;
  const config::Config config = project.load(server);
  async::run_blocking(planner::verify_opencode_models(config, {"coder-1", "coder-2"}, project.root.path()));
}

}  // namespace
}  // namespace korvane
