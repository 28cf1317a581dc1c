// The planner, the coding worker and the catalogue check through the real
// `opencode`, run isolated and offline against the scripted fake inference
// server. Each agent run takes seconds, so these are the few paths that only
// the real agent can prove; the fault cases use the fake agent.
#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/git/repository.hpp"
#include "core/planner/opencode.hpp"
#include "core/security/approvals.hpp"
#include "core/support/errors.hpp"
#include "core/workers/opencode.hpp"
#include "tests/agents/agent_fixture.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using fakes::AgentHome;
using fakes::FakeServer;

// Sets variables in the test's own environment (the core hands its
// environment to the agent) and restores them afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const fakes::Environment& changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
  async::run_blocking([&]() -> Task<void> {
    co_await git::git(repo, git::arguments("init", "-q"));
    co_await git::git(repo, git::arguments("add", "README.md"));
    auto commit = git::identity_options();
    for (const char* part : {"commit", "-q", "-m", "start"}) commit.emplace_back(part);
    co_await git::git(repo, commit);
  }());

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
  const auto result = async::run_blocking(
      worker.run(repo, attempt, "Add a health endpoint", task, {}, std::nullopt, {}, std::nullopt));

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

TEST(RealAgent, CatalogueCheckReadsTheAgentsListing) {
  if (!agent_installed()) GTEST_SKIP() << "opencode is not installed (scripts/setup)";
  FakeServer server("lmstudio", Json::object());
  RealAgentProject project;
  const config::Config config = project.load(server);
  async::run_blocking(planner::verify_opencode_models(config, {"coder-1", "coder-2"}, project.root.path()));
}

}  // namespace
}  // namespace korvane
