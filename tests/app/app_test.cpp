// The core as a complete program on the main road: a client drives
// korvane-core line by line, as the interface does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/app/core_session.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;
using namespace std::chrono_literals;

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

auto event_named(const std::string& name) {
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
  const auto started_at = first_index(lines, event_named("run.started"));
  const auto committed_at = first_index(lines, event_named("run.auto_committed"));
  const auto pushed_at = first_index(lines, event_named("run.auto_pushed"));
  const auto completed_at = first_index(lines, event_named("run.completed"));
  ASSERT_LT(started_at, first_index(lines, event_named("run.updated")));
  EXPECT_LT(first_index(lines, event_named("task.status_changed")), committed_at);
  EXPECT_LT(first_index(lines, event_named("task.activity")), committed_at);
  EXPECT_LT(last_index(lines, event_named("run.updated")), committed_at);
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

// Runs around the main road, with the scripted agent: fast, and able to wait
// at a gate while the test changes the world around the run.
class CoreRunScenarios : public ::testing::Test {
 protected:
  void start_core(const Json& agent_tasks, fakes::Environment extra = {}) {
    const fs::path script = work_.path() / "agent.json";
    write(script, Json{{"tasks", agent_tasks}, {"default", Json::object()}}.dump());
    server_ = std::make_unique<fakes::FakeServer>("lmstudio", runs::fake_server_script());
    fakes::run_agents_unconfined(state_.path());
    extra.push_back({"SCRIPTED_AGENT_SCRIPT", script.string()});
    core_ = std::make_unique<CoreSession>(*server_, state_.path(), home_, runs::scripted_agent_path().string(), extra);
  }
  // The core's PATH with a git in front that fails `commit-tree` (the squash
  // of a finished run) in a repository whose git folder holds
  // "fail-commit-tree", and is the real git otherwise.
  fakes::Environment failing_commit_tree() const {
    const char* path = std::getenv("PATH");
    const std::string search = path ? path : "/usr/bin:/bin";
    std::string real = "git";
    for (const auto& folder : text::split(search, ':')) {
      if (::access((fs::path(folder) / "git").c_str(), X_OK) == 0) {
        real = (fs::path(folder) / "git").string();
        break;
      }
    }
    const fs::path wrapper = work_.path() / "bin" / "git";
    write(wrapper, "#!/bin/sh\n"
                   "for word; do\n"
                   "  if [ \"$word\" = commit-tree ] && [ -e .git/fail-commit-tree ]; then\n"
                   "    echo 'fatal: unable to write new commit object' >&2; exit 128\n"
                   "  fi\n"
                   "done\n"
                   "exec '" + real + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return {{"PATH", wrapper.parent_path().string() + ":" + search}};
  }
  fs::path gate(const std::string& name) const { return work_.path() / name; }
  void open_gate(const std::string& name) const { write(gate(name), "open\n"); }
  // Starts a run of `plan` and waits until `task` runs.
  std::string start_run(const fs::path& root, const Json& plan, const std::string& task) {
    const Json created = core_->ok("run.create", {{"root", root.string()}, {"plan", plan}, {"mode", "fixed"},
                                                  {"concurrency", 2}});
    run_id_ = created["run_id"];
    const std::string id = core_->send("run.start", {{"root", root.string()}, {"run_id", run_id_}});
    core_->driver().wait_for([&](const Json& line) {
      return line.value("event", "") == "run.updated" && line["data"]["state"].value("run_id", "") == run_id_ &&
             line["data"]["state"]["tasks"][task].value("status", "") == "running";
    });
    return id;
  }

  files::TemporaryDirectory state_, parent_, work_;
  fakes::AgentHome home_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::unique_ptr<CoreSession> core_;
  std::string run_id_;
};

Json write_step(const std::string& id, const std::string& gate = {}) {
  Json step = {{"write", {{"src/" + id + ".txt", id + " done"}}}};
  if (!gate.empty()) step["wait_for"] = gate;
  return step;
}

TEST_F(CoreRunScenarios, AbortFailsWaitingWorkAndShutdownWaitsForTheRun) {
  start_core(Json::array({Json{{"match", "Task: Create alpha"}, {"attempts", Json::array({write_step("alpha", gate("alpha").string())})}}}));
  const fs::path root = make_project(*core_, parent_.path());
  const std::string start = start_run(root, plan_of("Two modules", {"alpha", "beta"}), "alpha");

  const Json shutdown = core_->request("app.shutdown", Json::object());
  EXPECT_EQ(shutdown["error"]["code"], "core_error");
  EXPECT_EQ(shutdown["error"]["message"], "A Korvane run is active. The core will remain alive so workers can finish.");
  const Json configure = core_->request("inference.configure", {{"backend", "ollama"}});
  EXPECT_EQ(configure["error"]["message"], "A run is active. Stop it before changing inference backend.");
  const Json repair = core_->request("setup.repair_safe", {{"root", root.string()}, {"approved_components", {"OpenCode"}}});
  EXPECT_EQ(repair["error"]["code"], "core_error");
  EXPECT_EQ(repair["error"]["message"], "A run is active. Stop it before repairing the environment.");
  // The environment's other changes, each refused in its own words before
  // it reads its payload.
  const std::pair<const char*, const char*> refused[] = {
      {"model.download", "downloading a model"},
      {"model.delete", "deleting a model"},
      {"model.unload", "unloading a model"},
      {"fleet.configure", "removing a loaded model from the fleet"},
      {"fleet.combination.select", "removing a loaded model from the fleet"},
      {"fleet.combination.unload", "unloading models"},
      {"fleet.reset", "resetting the model fleet"},
  };
  for (const auto& [command, what] : refused) {
    const Json refusal = core_->request(command, Json::object());
    EXPECT_EQ(refusal["error"]["code"], "core_error") << command;
    EXPECT_EQ(refusal["error"]["message"], std::string("A run is active. Stop it before ") + what + ".") << command;
  }

  const Json aborted = core_->ok("run.abort", {{"root", root.string()}, {"run_id", run_id_}, {"stop_models", false}});
  EXPECT_EQ(aborted["changed"], true);
  EXPECT_EQ(aborted["models_kept_loaded"], true);
  const Json finished = core_->response(start);
  ASSERT_TRUE(finished.value("ok", false)) << finished.dump();
  for (const char* id : {"alpha", "beta"}) {
    EXPECT_EQ(finished["data"]["tasks"][id]["status"], "failed") << id;
    EXPECT_EQ(finished["data"]["tasks"][id]["failure"], "run aborted by user") << id;
  }
  EXPECT_TRUE(core_->event("run.failed").is_object());
  EXPECT_TRUE(fs::exists(root / ".korvane" / "runs" / run_id_ / "summary.json"));
  // With the run over, the core may be shut down.
  EXPECT_TRUE(core_->ok("app.shutdown", Json::object())["closing"].get<bool>());
  EXPECT_EQ(core_->driver().wait(60s), 0);
}

// A second window has a core of its own. Its abort that stops models, and
// its "models.stop", leave loaded what a run the first core drives on the
// same project uses (the run's lock names it); once that run is over, the
// same stop unloads it.
TEST_F(CoreRunScenarios, ASecondCoreLeavesLoadedWhatAnotherCoresRunUses) {
  start_core(Json::array(
      {Json{{"match", "Task: Create alpha"}, {"attempts", Json::array({write_step("alpha", gate("alpha").string())})}}}));
  const fs::path root = make_project(*core_, parent_.path());
  const std::string start = start_run(root, plan_of("Alpha", {"alpha"}), "alpha");

  files::TemporaryDirectory other_state;
  CoreSession other(*server_, other_state.path(), home_, runs::scripted_agent_path().string());
  const auto loaded = [&] {
    std::vector<std::string> ids;
    const Json state = server_->state();
    for (const auto& instance : state["instances"]) ids.push_back(instance.value("identifier", ""));
    return ids;
  };
  const Json aborted =
      other.ok("run.abort", {{"root", root.string()}, {"run_id", run_id_}, {"stop_models", true}});
  EXPECT_EQ(aborted["changed"], false);  // the run is not this core's
  EXPECT_EQ(aborted["unloaded"], Json::array());
  EXPECT_EQ(other.ok("models.stop", {{"root", root.string()}})["unloaded"], Json::array());
  EXPECT_EQ(loaded(), std::vector<std::string>{"coder"});

  open_gate("alpha");
  const Json finished = core_->response(start);
  ASSERT_TRUE(finished.value("ok", false)) << finished.dump();
  EXPECT_EQ(finished["data"]["tasks"]["alpha"]["status"], "merged") << finished.dump();
  EXPECT_EQ(other.ok("models.stop", {{"root", root.string()}})["unloaded"], Json::array({"coder"}));
  EXPECT_TRUE(loaded().empty());
}

TEST_F(CoreRunScenarios, TheEpilogueFollowsThePreferencesAndReportsRefusals) {
  start_core(Json::array({Json{{"match", "Task: Create gated"}, {"attempts", Json::array({write_step("gated", gate("gated").string())})}},
                          Json{{"match", "Task: Create alpha"}, {"attempts", Json::array({write_step("alpha")})}}}),
             failing_commit_tree());
  // No completion action: nothing is applied until the user asks.
  const fs::path kept = make_project(*core_, parent_.path() / "kept");
  core_->ok("project.preferences.update", {{"root", kept.string()}, {"completion_action", "none"}});
  const std::string head = git(kept, "rev-parse main");
  core_->response(start_run(kept, plan_of("Alpha", {"alpha"}), "alpha"));
  EXPECT_EQ(core_->lines().back().value("ok", false), true);
  EXPECT_EQ(git(kept, "rev-parse main"), head);
  const Json applied = core_->ok("run.apply", {{"root", kept.string()}, {"run_id", run_id_}});
  EXPECT_EQ(applied["branch"], "main");
  EXPECT_EQ(applied["commit"], git(kept, "rev-parse main"));
  EXPECT_EQ(git(kept, "log -1 --format=%s main"), "korvane: Alpha");

  // The workspace moved to another branch while the run worked.
  const fs::path moved = make_project(*core_, parent_.path() / "moved");
  const std::string start = start_run(moved, plan_of("Gated", {"gated"}), "gated");
  git(moved, "checkout -q -b elsewhere");
  open_gate("gated");
  const Json failed = core_->event("run.auto_commit_failed");
  EXPECT_EQ(failed["data"]["message"],
            "This run started on main, but the workspace is now on elsewhere. Switch back or apply the integration "
            "branch manually.");
  EXPECT_TRUE(core_->response(start).value("ok", false));

  // Commit and push without an origin: committed, then the push refused.
  const fs::path lonely = make_project(*core_, parent_.path() / "lonely", /*with_origin=*/false);
  core_->ok("project.preferences.update", {{"root", lonely.string()}, {"completion_action", "commit_and_push"}});
  core_->response(start_run(lonely, plan_of("Alone", {"alpha"}), "alpha"));
  const auto lines = core_->lines();
  const auto committed = last_index(lines, event_named("run.auto_committed"));
  const auto push_failed = last_index(lines, event_named("run.auto_push_failed"));
  ASSERT_LT(push_failed, lines.size());
  EXPECT_LT(committed, push_failed);
  EXPECT_LT(push_failed, last_index(lines, event_named("run.completed")));
  EXPECT_EQ(lines[push_failed]["data"]["message"],
            "No origin remote is configured. The completed work is committed locally; add an origin remote and push "
            "it when ready.");

  // Git failing while it squashes, which is neither refusal of the squash:
  // the request ends with that error, and neither a refusal nor the final
  // event is announced.
  const fs::path broken = make_project(*core_, parent_.path() / "broken");
  write(broken / ".git" / "fail-commit-tree", "");
  const std::string head_before = git(broken, "rev-parse main");
  const Json ended = core_->response(start_run(broken, plan_of("Broken", {"alpha"}), "alpha"));
  ASSERT_FALSE(ended.value("ok", true)) << ended.dump();
  EXPECT_EQ(ended["error"]["code"], "core_error");
  EXPECT_EQ(ended["error"]["message"],
            "Git could not create the squashed commit of the completed run: fatal: unable to write new commit object.");
  EXPECT_EQ(git(broken, "rev-parse main"), head_before);
  for (const auto& line : core_->lines()) {
    if (line.value("type", "") != "event") continue;
    const Json& data = line["data"];
    const bool this_run = data.value("run_id", "") == run_id_ ||
                          (data.contains("state") && data["state"].value("run_id", "") == run_id_);
    if (!this_run) continue;
    const std::string name = line.value("event", "");
    EXPECT_NE(name, "run.auto_commit_failed") << line.dump();
    EXPECT_NE(name, "run.completed") << line.dump();
    EXPECT_NE(name, "run.failed") << line.dump();
  }
}

// A bash call the agent reports refused by its permission rules.
std::string refused_call(const std::string& command) {
  return Json{{"type", "tool_use"},
              {"sessionID", "ses_scripted"},
              {"part",
               {{"type", "tool"},
                {"tool", "bash"},
                {"state",
                 {{"status", "error"},
                  {"input", {{"command", command}}},
                  {"error", "The user has specified a rule which prevents you from using this specific tool call"}}}}}}
      .dump();
}

// A question still open when its run ends (completed, aborted, or with the
// core's stop) ends with it: announced as a "deny" that approves and
// remembers nothing, before the run's last event, and listed no more.
// The project's own test deletes the worktree's .git file (an unconfined
// agent could as well): git would then find the user's checkout around it.
// The core commits nothing there; the attempt fails saying what it found,
// the next one merges, and the user's branch gets the run's squash and
// nothing else, with the user's edit and new file still uncommitted.
TEST_F(CoreRunScenarios, AWorktreeThatLostItsGitFileCommitsNothingInTheUsersCheckout) {
  start_core(Json::array({Json{{"match", "Task: Create alpha"}, {"attempts", Json::array({write_step("alpha")})}}}));
  const fs::path root = make_project(*core_, parent_.path());
  const fs::path deleted = work_.path() / "deleted-once";
  write(root / "check.sh", "if [ -f .git ] && mkdir '" + deleted.string() + "' 2>/dev/null; then rm .git; fi\n" +
                               files::read_text(root / "check.sh"));
  git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -am 'A test that deletes .git'");
  core_->ok("project.preferences.update", {{"root", root.string()}, {"completion_action", "commit"}});
  write(root / "README.md", "the user's uncommitted edit\n");
  write(root / "notes.txt", "the user's untracked file\n");
  const std::string head = git(root, "rev-parse main");
  const std::string user_status = git(root, "status --porcelain");

  const Json finished = core_->response(start_run(root, plan_of("Alpha", {"alpha"}), "alpha"));
  ASSERT_TRUE(finished.value("ok", false)) << finished.dump();
  const Json alpha = finished["data"]["tasks"]["alpha"];
  EXPECT_EQ(alpha["status"], "merged");
  EXPECT_EQ(alpha["attempts"], 2);
  bool named = false;
  for (const Json& line : core_->lines()) {
    const std::string text = line.dump();
    named = named ||
            text.find("has lost its .git file, so Korvane does not stage or commit there.") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the failed attempt did not say what it found";
  // One commit on the user's branch, the squash, on top of where it was.
  EXPECT_EQ(git(root, "rev-list --count " + head + "..main"), "1");
  EXPECT_EQ(git(root, "rev-parse main~1"), head);
  EXPECT_EQ(git(root, "log -1 --format=%s main"), "korvane: Alpha");
  EXPECT_EQ(git(root, "show main:src/alpha.txt"), "alpha done");
  // The user's files are as they were: uncommitted, and in no commit.
  EXPECT_EQ(git(root, "status --porcelain"), user_status);
  EXPECT_EQ(files::read_text(root / "README.md"), "the user's uncommitted edit\n");
  EXPECT_EQ(git(root, "log --all --format=%H -- notes.txt"), "");
  EXPECT_EQ(git(root, "log --all -S\"the user's uncommitted edit\" --format=%H"), "");
}

TEST_F(CoreRunScenarios, QuestionsStillOpenEndWithTheirRun) {
  const auto asks = [](const std::string& id, const std::string& command) {
    Json step = write_step(id);
    step["stdout"] = Json::array({refused_call(command)});
    return Json{{"match", "Task: Create " + id}, {"attempts", Json::array({step})}};
  };
  const auto held = [&](const std::string& id) {
    return Json{{"match", "Task: Create " + id}, {"attempts", Json::array({write_step(id, gate(id).string())})}};
  };
  start_core(Json::array({asks("ask", "make deploy"), asks("alpha", "make publish"), held("beta"),
                          asks("gamma", "make release"), held("delta")}));
  const fs::path root = make_project(*core_, parent_.path());
  const std::string r = root.string();
  const auto asked = [&](const std::string& command) {
    return core_->driver().wait_for([&](const Json& line) {
      return line.value("event", "") == "command.approval_requested" && line["data"].value("command", "") == command;
    })["data"];
  };
  // The end of the question `request`, and where it stands among the lines.
  const auto ended = [&](const Json& request) {
    const auto lines = core_->lines();
    const std::size_t at = first_index(lines, [&](const Json& line) {
      return line.value("event", "") == "command.approval_resolved" &&
             line["data"]["request"].value("request_id", "") == request["request_id"];
    });
    EXPECT_LT(at, lines.size()) << request.dump();
    if (at < lines.size()) {
      EXPECT_EQ(lines[at]["data"], (Json{{"request", request},
                                         {"decision", "deny"},
                                         {"approved", false},
                                         {"remembered", false},
                                         {"config_path", nullptr}}));
    }
    return at;
  };
  const auto run_event = [&](const std::string& name) {
    const auto lines = core_->lines();
    return last_index(lines, [&](const Json& line) {
      return line.value("event", "") == name && line["data"]["state"].value("run_id", "") == run_id_;
    });
  };

  // Completed with the question open.
  run_id_ = core_->ok("run.create", {{"root", r}, {"plan", plan_of("Ask", {"ask"})}})["run_id"];
  const std::string start = core_->send("run.start", {{"root", r}, {"run_id", run_id_}});
  const Json deploy = asked("make deploy");
  EXPECT_TRUE(core_->response(start).value("ok", false));
  EXPECT_LT(ended(deploy), run_event("run.completed"));
  EXPECT_EQ(core_->ok("command.approvals.list", {{"root", r}})["approvals"], Json::array());
  const Json late =
      core_->request("command.approval.resolve",
                     {{"root", r}, {"run_id", run_id_}, {"request_id", deploy["request_id"]}, {"decision", "always"}});
  EXPECT_EQ(late["error"]["code"], "invalid_argument");
  EXPECT_EQ(files::read_text(root / "korvane.toml").find("make deploy"), std::string::npos);
  // The run's journal tells that end from an answer.
  std::vector<Json> journalled;
  std::ifstream journal(root / ".korvane" / "runs" / run_id_ / "events.jsonl");
  for (std::string line; std::getline(journal, line);) {
    const Json entry = Json::parse(line, nullptr, false);
    if (entry.value("event", "") == "command_approval_resolved") journalled.push_back(entry);
  }
  ASSERT_EQ(journalled.size(), 1u);
  EXPECT_EQ(journalled[0]["request_id"], deploy["request_id"]);
  EXPECT_EQ(journalled[0]["run_ended"], true);

  // Aborted with the question open.
  const std::string aborted = start_run(root, plan_of("Held", {"alpha", "beta"}), "beta");
  const Json publish = asked("make publish");
  EXPECT_EQ(core_->ok("command.approvals.list", {{"root", r}})["approvals"], Json::array({publish}));
  core_->ok("run.abort", {{"root", r}, {"run_id", run_id_}, {"stop_models", false}});
  EXPECT_TRUE(core_->response(aborted).value("ok", false));
  EXPECT_LT(ended(publish), run_event("run.failed"));
  EXPECT_EQ(core_->ok("command.approvals.list", Json::object())["approvals"], Json::array());

  // Open when the core stops.
  start_run(root, plan_of("Stopped", {"gamma", "delta"}), "delta");
  const Json release = asked("make release");
  core_->driver().kill(SIGTERM);
  EXPECT_EQ(core_->driver().wait(60s), 0);
  EXPECT_LT(ended(release), core_->lines().size());
}

TEST_F(CoreRunScenarios, PayloadsThatNameWhatIsNotThereChangeNothing) {
  start_core(Json::array());
  const fs::path root = make_project(*core_, parent_.path());
  const std::string before = git(root, "status --porcelain --ignored");
  struct Case {
    std::string command;
    Json payload;
    std::string code, message;
  };
  const std::string r = root.string();
  const std::vector<Case> cases = {
      {"run.status", {{"root", r}, {"run_id", "../../etc"}}, "invalid_argument", "Run not found: ../../etc"},
      {"run.status", {{"root", r}, {"run_id", "run-2026-01-01-0123456789"}}, "invalid_argument",
       "Run not found: run-2026-01-01-0123456789"},
      {"run.start", {{"root", r}, {"run_id", "run-x/../../.."}}, "invalid_argument", "Run not found: run-x/../../.."},
      {"task.artifacts", {{"root", r}, {"run_id", "../runs"}, {"task_id", "a"}}, "invalid_argument",
       "Run not found: ../runs"},
      {"run.delete_metadata", {{"root", r}, {"run_id", "run-2026-01-01-0123456789"}}, "invalid_argument",
       "Run not found: run-2026-01-01-0123456789"},
      {"project.inspect", {{"root", (parent_.path() / "none").string()}}, "invalid_argument",
       "Project folder does not exist: " + (parent_.path() / "none").string()},
      {"plan.save", {{"root", r}, {"plan", {{"goal", "g"}, {"tasks", Json::array()}}}}, "validation_error", ""},
      {"command.approval.resolve", {{"request_id", "nobody"}, {"decision", "once"}}, "invalid_argument",
       "That command approval is no longer waiting for an answer. The run that asked for it has finished or it was "
       "already answered."},
      {"command.approval.resolve", {{"request_id", "x"}, {"decision", "sometimes"}}, "invalid_argument",
       "decision must be one of: once, always, deny"},
  };
  for (const auto& c : cases) {
    const Json answer = core_->request(c.command, c.payload);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.command << " " << c.payload.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["error"]["message"], c.message) << c.command;
    }
  }
  EXPECT_EQ(git(root, "status --porcelain --ignored"), before);  // nothing was written anywhere
  // A real run's task, by an id that tries to climb out.
  const Json created = core_->ok("run.create", {{"root", r}, {"plan", plan_of("One", {"alpha"})}});
  const Json artifacts = core_->request(
      "task.artifacts", {{"root", r}, {"run_id", created["run_id"]}, {"task_id", "../../../../etc/passwd"}});
  EXPECT_EQ(artifacts["error"]["message"], "Task not found: ../../../../etc/passwd");
  EXPECT_EQ(core_->ok("task.artifacts", {{"root", r}, {"run_id", created["run_id"]}, {"task_id", "alpha"}}).size(), 4u);
}

// Folders that cannot be projects are refused before anything is written in
// them, and a project whose files link out of it gets nothing written there.
TEST_F(CoreRunScenarios, FoldersThatAreNoProjectsAndLinksOutOfAProjectAreRefused) {
  start_core(Json::array());
  // The core runs with the agent home as its HOME.
  const std::string home = home_.path().string();
  std::vector<fs::path> watched;
  for (const std::string& folder : {std::string("/"), home, std::string("/etc"), std::string("/tmp")}) {
    for (const char* name : {".git", ".korvane", "korvane.toml", "opencode.json", ".gitignore"}) {
      watched.push_back(fs::path(folder) / name);
    }
  }
  std::vector<bool> existed;
  for (const auto& path : watched) existed.push_back(fs::exists(path));
  for (const std::string& root : {std::string("/"), home, std::string("~"), std::string("/etc"), std::string("/tmp")}) {
    for (const char* command : {"project.inspect", "project.initialize_git", "project.preferences.update"}) {
      const Json answer = core_->request(command, {{"root", root}});
      ASSERT_FALSE(answer.value("ok", true)) << command << " " << root << ": " << answer.dump();
      EXPECT_EQ(answer["error"]["code"], "invalid_argument") << command << " " << root;
      const std::string message = answer["error"].value("message", "");
      EXPECT_TRUE(message.ends_with(", not a project folder: choose a project folder.")) << message;
    }
  }
  for (std::size_t k = 0; k < watched.size(); ++k) EXPECT_EQ(fs::exists(watched[k]), existed[k]) << watched[k];

  // A committed .gitignore that links outside the project.
  const fs::path root = make_project(*core_, parent_.path());
  const fs::path outside = parent_.path() / "outside";
  fs::create_directories(outside / "state");
  write(outside / "gitignore", "node_modules/\n");
  fs::remove(root / ".gitignore");
  fs::create_symlink(outside / "gitignore", root / ".gitignore");
  git(root, "add -A");
  git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'Link the ignore file'");
  const Json inspected = core_->request("project.inspect", {{"root", root.string()}});
  EXPECT_EQ(inspected["error"]["code"], "permission_denied");
  EXPECT_EQ(inspected["error"]["message"], "Korvane does not write " + (root / ".gitignore").string() +
                                               ": a link on its way leads outside the project folder " +
                                               root.string() + ".");
  std::ifstream ignore_file(outside / "gitignore");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ignore_file)), {}), "node_modules/\n");

  // A .korvane that links outside: no run, preference or backup lands there.
  fs::remove(root / ".gitignore");
  write(root / ".gitignore", ".korvane/\n");
  fs::remove_all(root / ".korvane");
  fs::create_symlink(outside / "state", root / ".korvane");
  for (const auto& [command, payload] : std::vector<std::pair<std::string, Json>>{
           {"project.preferences.update", {{"root", root.string()}, {"completion_action", "none"}}},
           {"run.create", {{"root", root.string()}, {"plan", plan_of("One", {"alpha"})}}},
           {"project.inspect", {{"root", root.string()}}}}) {
    const Json answer = core_->request(command, payload);
    EXPECT_EQ(answer["error"]["code"], "permission_denied") << command;
  }
  EXPECT_TRUE(fs::is_empty(outside / "state"));
}

// ------------------------------------------------------------------ configuration read once

// Counts the opens of one file of a folder, whatever replaces the file in
// the meantime. The kernel queues an open as it happens, so every open made
// before a response was written is counted once the response is read. Closes
// are watched too: the kernel folds an event into an identical one still
// unread, and a close between two opens keeps them apart.
class OpenCount {
 public:
  OpenCount(const fs::path& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE), 0) << folder;
  }
  ~OpenCount() { ::close(fd_); }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

  // The opens since the last call.
  int take() {
    int opens = 0;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) && event->len > 0 && name_ == event->name) ++opens;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  int fd_;
  std::string name_;
};

// Each command that plans or runs work reads the project's configuration
// once, before anything starts, and works from that one reading.
TEST_F(CoreRunScenarios, EachCommandReadsTheProjectConfigurationOnce) {
  const Json plan = plan_of("Two modules", {"alpha", "beta"});
  start_core(Json::array({Json{{"match", "You are planning work for Korvane"},
                               {"attempts", Json::array({Json{{"stdout", Json::array({plan.dump()})}}})}},
                          Json{{"match", "Task: Create alpha"}, {"attempts", Json::array({write_step("alpha")})}},
                          Json{{"match", "Task: Create beta"}, {"attempts", Json::array({write_step("beta")})}}}));
  const fs::path root = make_project(*core_, parent_.path());
  // Git opens a file that changed in the second its index was written, to
  // compare it; with the file older than its index entry, only the core
  // opens it.
  fs::last_write_time(root / "korvane.toml", fs::file_time_type::clock::now() - 1h);
  git(root, "update-index --refresh");
  OpenCount reads(root, "korvane.toml");
  reads.take();

  const Json planned = core_->ok("plan.generate", {{"root", root.string()}, {"goal", "Two modules"}});
  ASSERT_EQ(planned["tasks"].size(), 2u);
  EXPECT_EQ(reads.take(), 1) << "plan.generate";
  const Json created = core_->ok("run.create", {{"root", root.string()}, {"plan", planned}, {"mode", "fixed"},
                                                {"concurrency", 2}});
  EXPECT_EQ(reads.take(), 1) << "run.create";
  const Json finished = core_->ok("run.start", {{"root", root.string()}, {"run_id", created["run_id"]}});
  for (const char* id : {"alpha", "beta"}) EXPECT_EQ(finished["tasks"][id]["status"], "merged") << id;
  EXPECT_EQ(reads.take(), 1) << "run.start";
}

// ------------------------------------------------------------------ the core killed

// What the processes of a killed core left running one second later, by
// command line; empty when everything ended with it.
std::string survivors(const std::vector<runs::Descendant>& family) {
  const auto gone = [&] { return std::all_of(family.begin(), family.end(), runs::ended); };
  if (runs::eventually(gone, 1s)) return {};
  std::string out;
  for (const auto& process : family) {
    if (!runs::ended(process)) out += std::to_string(process.pid) + " " + process.command + "\n";
  }
  return out;
}

bool holds(const std::vector<runs::Descendant>& family, const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
    return std::any_of(family.begin(), family.end(), [&](const runs::Descendant& d) { return d.pid == pid; });
  });
}

// A core killed mid-run takes with it every process it started: an agent
// and what the agent started in its group and in a session of its own, a
// validator and its test process, the git that merges, and the guardian
// that does it.
TEST_F(CoreRunScenarios, ACoreKilledMidRunTakesEveryProcessItStartedWithIt) {
  const fs::path agent_pids = work_.path() / "agent-pids";
  const fs::path validator_pids = work_.path() / "validator-pids";
  const fs::path merge_pids = work_.path() / "merge-pids";
  const fs::path merging_git = work_.path() / "bin" / "git";
  write(merging_git, fakes::git_stopping_at("*' merge --no-ff '*", merge_pids));
  fs::permissions(merging_git, fs::perms::owner_all);
  start_core(Json::array(
      {Json{{"match", "Task: Create working"},
            {"attempts", Json::array({Json{{"pid_file", agent_pids.string()},
                                           {"group_child", true},
                                           {"session_child", true},
                                           {"wait_for", gate("never").string()}}})}},
       Json{{"match", "Task: Create checked"},
            {"attempts", Json::array({Json{{"write", {{"src/checked.txt", "checked done"}, {"hang", "1"}}}}})}},
       Json{{"match", "Task: Create merged"}, {"attempts", Json::array({write_step("merged")})}}}),
             {{"PATH", merging_git.parent_path().string() + ":" + std::getenv("PATH")}});
  const fs::path root = make_project(*core_, parent_.path());
  // The validator hangs where the agent left a "hang" file; the merge hangs
  // in the git that merges.
  write(root / "check.sh", "if [ -e hang ]; then echo $$ >> '" + validator_pids.string() + "'; sleep 300; fi\n"
                           "for f in src/*.txt; do [ \"$(cat \"$f\")\" = \"$(basename \"$f\" .txt) done\" ] || exit 1; done\n");
  git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -am 'A check that can hang'");
  Json plan = plan_of("Three at once", {});
  for (const char* id : {"working", "checked", "merged"}) plan["tasks"].push_back(runs::task(id, std::string("Create ") + id));
  const Json created = core_->ok("run.create", {{"root", root.string()}, {"plan", plan}, {"mode", "fixed"},
                                                {"concurrency", 3}});
  core_->send("run.start", {{"root", root.string()}, {"run_id", created["run_id"]}});
  ASSERT_TRUE(runs::eventually([&] {
    return runs::read_pids(agent_pids).size() == 3 && runs::read_pids(validator_pids).size() == 1 &&
           runs::read_pids(merge_pids).size() == 1;
  })) << "the agent, the validator and the merge did not all get under way";

  const pid_t core = core_->driver().pid();
  const auto family = runs::descendants_of(core);
  for (const auto& pids : {agent_pids, validator_pids, merge_pids}) {
    EXPECT_TRUE(holds(family, runs::read_pids(pids))) << pids;
  }
  EXPECT_TRUE(holds(family, {runs::guardian_of(core)}));
  core_->driver().kill(SIGKILL);
  core_->driver().wait();
  EXPECT_EQ(survivors(family), "");
}

// The real agent runs its shell commands in sessions of their own; a killed
// core takes the agent and its command with it.
TEST(CoreKilledWithTheRealAgent, TheRealAgentAndTheCommandItRunsEndWithTheCore) {
  if (!fs::exists(fakes::opencode_path())) GTEST_SKIP() << "the pinned opencode is not installed";
  Json agents = Json::array();
  agents.push_back({{"match", "Task: Create slow"},
                    {"steps", Json::array({Json{{"tool", "bash"},
                                                {"args", {{"command", "sleep 300"},
                                                          {"description", "Wait"},
                                                          {"timeout", 600000}}}},
                                           "slow written"})}});
  fakes::FakeServer server("lmstudio", runs::fake_server_script(agents));
  fakes::AgentHome home;
  files::TemporaryDirectory state, parent;
  CoreSession core(server, state.path(), home, fakes::opencode_path().string());
  const fs::path root = make_project(core, parent.path());
  std::ofstream(root / "korvane.toml", std::ios::app) << "\n[worker.command_security]\napproved_commands = [\"sleep 300\"]\n";
  const Json created = core.ok("run.create", {{"root", root.string()}, {"plan", plan_of("Slow", {"slow"})}});
  core.send("run.start", {{"root", root.string()}, {"run_id", created["run_id"]}});
  const pid_t pid = core.driver().pid();
  std::vector<runs::Descendant> family;
  ASSERT_TRUE(runs::eventually([&] {
    family = runs::descendants_of(pid);
    return std::any_of(family.begin(), family.end(), [](const runs::Descendant& d) {
      return d.command.find("sleep 300") != std::string::npos;
    });
  }, 300s)) << "the agent never ran its command";
  core.driver().kill(SIGKILL);
  core.driver().wait();
  EXPECT_EQ(survivors(family), "");
}

}  // namespace
}  // namespace korvane::app
