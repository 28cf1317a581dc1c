// The core as a complete program on the main road: a client drives
// korvane-core line by line, as the interface does.
#include <gtest/gtest.h>

#include <fstream>

#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;
using namespace std::chrono_literals;

// One korvane-core with its own state folder, agent home and fake server.
class CoreSession {
 public:
  CoreSession(const fakes::FakeServer& server, const fs::path& state, const fakes::AgentHome& home,
              const std::string& agent, const fakes::Environment& extra = {}) {
    fakes::Environment environment = home.environment(Json::object());
    environment.push_back({"KORVANE_STATE_DIR", state.string()});
    environment.push_back({"KORVANE_OPENCODE_EXECUTABLE", agent});
    environment.push_back({"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()});
    environment.push_back({"KORVANE_LMSTUDIO_BASE_URL", server.url()});
    for (const auto& entry : server.lms_environment()) environment.push_back(entry);
    for (const auto& entry : extra) environment.push_back(entry);
    driver_ = std::make_unique<runs::Driver>(fs::path(KORVANE_CORE_BINARY), std::vector<std::string>{}, environment,
                                             state / "core.log");
  }

  // Sends a command and returns its id.
  std::string send(const std::string& command, const Json& payload) {
    const std::string id = "t" + std::to_string(++next_);
    driver_->send(Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    return id;
  }
  Json response(const std::string& id, std::chrono::seconds limit = 300s) {
    return driver_->wait_for(
        [&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; }, limit);
  }
  Json request(const std::string& command, const Json& payload, std::chrono::seconds limit = 300s) {
    return response(send(command, payload), limit);
  }
  // The data of a successful answer; fails the test otherwise.
  Json ok(const std::string& command, const Json& payload, std::chrono::seconds limit = 300s) {
    const Json answer = request(command, payload, limit);
    EXPECT_TRUE(answer.value("ok", false)) << command << ": " << answer.dump();
    return answer.value("data", Json());
  }
  Json event(const std::string& name, std::chrono::seconds limit = 300s) {
    return driver_->wait_for([&](const Json& line) { return line.value("event", "") == name; }, limit);
  }
  std::vector<Json> lines() const { return driver_->lines(); }
  runs::Driver& driver() { return *driver_; }

 private:
  std::unique_ptr<runs::Driver> driver_;
  int next_ = 0;
};

std::string git(const fs::path& folder, const std::string& arguments) {
  const std::string command = "git -C '" + folder.string() + "' " + arguments + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << content;
}

// A project made through the core, with a test script, a configuration that
// points at the fake server, and a bare origin.
fs::path make_project(CoreSession& core, const fs::path& parent, const std::string& agent_timeout = "300") {
  const Json info = core.ok("project.create", {{"parent", parent.string()}, {"name", "app"}});
  const fs::path root = info.value("path", "");
  write(root / "check.sh",
        "for f in src/*.txt; do [ -e \"$f\" ] || continue; n=$(basename \"$f\" .txt);"
        " [ \"$(cat \"$f\")\" = \"$n done\" ] || { echo \"$f is wrong\"; exit 1; }; done; echo checked\n");
  write(root / "korvane.toml",
        "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nmodel = \"coder\"\ntelemetry_poll_seconds = 0.25\n\n"
        "[worker]\ntimeout_seconds = " + agent_timeout + "\n\n[project]\ntest_command = [\"sh\", \"check.sh\"]\n");
  git(root, "add -A");
  git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'Add the checks'");
  const fs::path origin = parent / "origin.git";
  git(parent, "init -q --bare '" + origin.string() + "'");
  git(root, "remote add origin '" + origin.string() + "'");
  return root;
}

Json plan_of(const std::string& goal, const std::vector<std::string>& ids) {
  Json tasks = Json::array();
  std::string previous;
  for (const auto& id : ids) {
    tasks.push_back(runs::task(id, "Create " + id, previous.empty() ? std::vector<std::string>{}
                                                                    : std::vector<std::string>{previous}));
    previous = id;
  }
  return Json{{"goal", goal}, {"tasks", tasks}};
}

std::size_t first_index(const std::vector<Json>& lines, const std::function<bool(const Json&)>& match) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) return i;
  }
  return lines.size();
}

std::size_t last_index(const std::vector<Json>& lines, const std::function<bool(const Json&)>& match) {
  std::size_t found = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) found = i;
  }
  return found;
}

auto named(const std::string& name) {
  return [name](const Json& line) { return line.value("event", "") == name; };
}

// The main road with the real agent: a goal becomes a plan, a run, merged
// work and one squash commit on the user's branch, pushed to origin.
TEST(CoreMainRoad, PlansRunsMergesSquashesAndPushes) {
  const std::string goal = "Create the alpha and beta modules so that the checks pass everywhere";
  const Json plan = plan_of(goal, {"alpha", "beta"});
  Json agents = Json::array();
  agents.push_back({{"match", "You are planning work for Korvane"}, {"steps", Json::array({Json{{"plan", plan}}})}});
  // alpha first tries two commands the policy does not allow; beta one.
  agents.push_back(
      {{"match", "Task: Create alpha"},
       {"steps", Json::array({Json{{"calls", Json::array({Json{{"tool", "bash"}, {"args", {{"command", "make deploy"}}}},
                                                           Json{{"tool", "bash"}, {"args", {{"command", "make publish"}}}}})}},
                              Json{{"tool", "write"}, {"args", {{"filePath", "src/alpha.txt"}, {"content", "alpha done"}}}},
                              "alpha written"})}});
  agents.push_back(
      {{"match", "Task: Create beta"},
       {"steps", Json::array({Json{{"tool", "bash"}, {"args", {{"command", "make lint-everything"}}}},
                              Json{{"tool", "write"}, {"args", {{"filePath", "src/beta.txt"}, {"content", "beta done"}}}},
                              "beta written"})}});
  fakes::FakeServer server("lmstudio", runs::fake_server_script(agents));
  fakes::AgentHome home;
  files::TemporaryDirectory state, parent;
  CoreSession core(server, state.path(), home, fakes::opencode_path().string());

  const fs::path root = make_project(core, parent.path());
  const Json inspected = core.ok("project.inspect", {{"root", root.string()}});
  EXPECT_EQ(inspected["is_git"], true);
  EXPECT_EQ(inspected["git_branch"], "main");
  core.ok("project.preferences.update", {{"root", root.string()}, {"completion_action", "commit_and_push"}});
  const Json applied = core.ok("environment.apply", {{"root", root.string()}});
  EXPECT_EQ(applied["adopted"], true);  // the project seeds the machine's environment

  const Json planned = core.ok("plan.generate", {{"root", root.string()}, {"goal", goal}}, 600s);
  ASSERT_EQ(planned["tasks"].size(), 2u);
  EXPECT_TRUE(core.event("plan.completed").is_object());

  const Json created = core.ok("run.create", {{"root", root.string()}, {"plan", planned}, {"mode", "adaptive"}});
  const std::string run_id = created["run_id"];

  const std::string start = core.send("run.start", {{"root", root.string()}, {"run_id", run_id}});
  // The questions of the refused commands reach the client; answer each.
  std::map<std::string, std::string> decisions = {
      {"make deploy", "always"}, {"make publish", "once"}, {"make lint-everything", "deny"}};
  std::map<std::string, Json> outcomes;
  for (std::size_t answered = 0; answered < decisions.size(); ++answered) {
    const Json asked = core.driver().wait_for(
        [&](const Json& line) {
          return line.value("event", "") == "command.approval_requested" &&
                 !outcomes.count(line["data"].value("command", ""));
        },
        600s);
    const std::string command = asked["data"]["command"];
    ASSERT_TRUE(decisions.count(command)) << command;
    outcomes[command] = core.ok("command.approval.resolve",
                                {{"root", root.string()},
                                 {"request_id", asked["data"]["request_id"]},
                                 {"decision", decisions[command]}});
  }
  EXPECT_EQ(outcomes["make deploy"]["remembered"], true);
  EXPECT_EQ(outcomes["make publish"]["approved"], true);
  EXPECT_EQ(outcomes["make publish"]["remembered"], false);
  EXPECT_EQ(outcomes["make lint-everything"]["approved"], false);

  const Json finished = core.response(start, 900s);
  ASSERT_TRUE(finished.value("ok", false)) << finished.dump();
  for (const auto& [id, task] : finished["data"]["tasks"].items()) EXPECT_EQ(task["status"], "merged") << id;

  // The events came in their documented order, the response last.
  const auto lines = core.lines();
  const auto response_at = first_index(lines, [&](const Json& l) { return l.value("id", "") == start; });
  const auto started_at = first_index(lines, named("run.started"));
  const auto committed_at = first_index(lines, named("run.auto_committed"));
  const auto pushed_at = first_index(lines, named("run.auto_pushed"));
  const auto completed_at = first_index(lines, named("run.completed"));
  ASSERT_LT(started_at, first_index(lines, named("run.updated")));
  EXPECT_LT(first_index(lines, named("task.status_changed")), committed_at);
  EXPECT_LT(first_index(lines, named("task.activity")), committed_at);
  EXPECT_LT(last_index(lines, named("run.updated")), committed_at);
  EXPECT_LT(committed_at, pushed_at);
  EXPECT_LT(pushed_at, completed_at);
  EXPECT_EQ(completed_at + 1, response_at);

  // One squash commit on the user's branch, pushed to origin.
  std::string subject = goal.substr(0, 60);
  while (subject.back() == ' ') subject.pop_back();
  EXPECT_EQ(git(root, "log -1 --format=%s main"), "korvane: " + subject + "...");
  const std::string body = git(root, "log -1 --format=%b main");
  EXPECT_NE(body.find("Run: " + run_id), std::string::npos);
  EXPECT_NE(body.find("Tasks: 2 completed"), std::string::npos);
  EXPECT_EQ(git(root, "rev-parse main~1"), git(root, "rev-parse main@{1}"));
  EXPECT_EQ(git(parent.path() / "origin.git", "rev-parse refs/heads/main"), git(root, "rev-parse main"));
  EXPECT_EQ(git(root, "show main:src/beta.txt"), "beta done");
  // "always" is remembered in korvane.toml.
  std::ifstream toml(root / "korvane.toml");
  const std::string text((std::istreambuf_iterator<char>(toml)), {});
  EXPECT_NE(text.find("make deploy"), std::string::npos);
  EXPECT_EQ(text.find("make publish"), std::string::npos);
}

}  // namespace
}  // namespace korvane::app
