// Whole runs: a plan becomes agents in worktrees whose changes are
// validated by the project's test script, reviewed, committed and merged,
// and nothing is lost when an agent, a validator, a merge or the core itself
// fails.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "core/support/files.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::runs {
namespace {

using namespace std::chrono_literals;

// Gives each attempt's braces a Json of its own. A braced list of pairs that start with a string
// becomes an object here, before Json::array sees it, so a step with a single key cannot be read
// as one more array level.
Json step(const Json& fields) { return fields; }

// Strips newlines and blanks from the end only, so "3fa9\n" becomes "3fa9". What git prints ends
// in a newline, which must go before the text can be an argument of another git command. The empty
// check comes first because back() on an empty string is undefined.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Holds what a test's driver processes depend on: the project folder, the fake server and the
// environment handed to each driver. Members are destroyed in reverse order, so the server goes
// before the folders. A test's driver is a local of the test body and is therefore killed before
// either. Changes to `environment` reach only drivers started after them, so tests make them
// before create_run and start.
class RunsTest : public ::testing::Test {
 protected:
  // Starts the fake server and adds the variables that lead a driver to it. Meant for one call per
  // test: a second call would append a second set of variables behind the first. Tests with the
  // scripted agent get this through script_agent and do not call it themselves.
  void serve(const Json& script = fake_server_script()) {
    server = std::make_unique<fakes::FakeServer>("lmstudio", script);
    for (auto& change : server->lms_environment()) environment.push_back(change);
  }

  // The scripted agent with `tasks` (match and attempts per task).
  void script_agent(const Json& tasks, const ProjectOptions& base = {},
                    const Json& server_script = fake_server_script()) {
    // Must come before configure, which dereferences `server`; until serve has run, that pointer
    // is null.
    serve(server_script);
    const fs::path script = project.work() / "agent.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any agent can read it.
    std::ofstream(script, std::ios::trunc) << Json{{"tasks", tasks}, {"default", Json::object()}}.dump();
    environment.emplace_back("SCRIPTED_AGENT_SCRIPT", script.string());
    // Only the agent path is replaced. What a test chose in `base`, such as an empty test command
    // or extra TOML, stays in the copy that configures the project.
    ProjectOptions options = base;
    options.agent = scripted_agent_path().string();
    project.configure(*server, options);
    fakes::run_agents_unconfined(project.state_folder());
  }

  // A gate is a file in the work folder that a scripted step names in "wait_for". The step goes on
  // once open_gate has created the file, which lets a test fix the order of agents that run in
  // parallel. The gate "never" is not opened by any test, so an agent waiting there ends only by
  // being stopped.
  fs::path gate(const std::string& name) const { return project.work() / name; }
  void open_gate(const std::string& name) const { std::ofstream(gate(name)) << "open\n"; }

  // Reads the state afresh on each call. A task id the run does not have gives a null, and
  // converting null to a string throws, so a mistyped id ends the test with an error and does not
  // compare as an empty status.
  std::string status_of(const std::string& run_id, const std::string& task_id) const {
    return project.state(run_id)["tasks"][task_id]["status"];
  }

  // The file as the run's integration branch has it.
  std::string integrated(const std::string& run_id, const std::string& path) const {
    // The branch name comes from the run's state, and "git show branch:path" reads the committed
    // content without touching a checkout. The text is compared exactly: "alpha done" was written
    // without a final newline and must come back without one.
    const std::string branch = project.state(run_id)["integration_branch"];
    return project.git({"show", branch + ":" + path});
  }

  // True for an empty list as well, so a test first checks how many process ids it has read;
  // otherwise a missing pid file would look like a clean stop.
  static bool all_gone(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      if (!process_gone(pid)) return false;
    }
    return true;
  }

  // Nothing of the run is left in its worktree folder.
  bool worktrees_left(const std::string& run_id) const {
    // True while the run's worktree folder exists, even when it is empty. With the error_code
    // overload a failing lookup counts as "not there" and throws nothing.
    std::error_code error;
    return fs::exists(project.root() / ".korvane" / "worktrees" / run_id, error);
  }

  // Declared first so that it is destroyed last: the server, whose address is in the project's
  // configuration, is gone before the project's destructor runs.
  Project project;
  std::unique_ptr<fakes::FakeServer> server;
  Environment environment;
};

// Builds a matcher for wait_for_status. The map is captured by value because the matcher outlives
// this call. Only the tasks named in it are compared, so others may have any status, and a task
// absent from the line counts as "" and does not match. It reads "statuses" unchecked, so it suits
// status reports and not arbitrary output lines.
std::function<bool(const Json&)> statuses_are(std::map<std::string, std::string> wanted) {
  return [wanted](const Json& line) {
    for (const auto& [id, status] : wanted) {
      if (line["statuses"].value(id, "") != status) return false;
    }
    return true;
  };
}

// The default "" lets lines without an event name pass through as no match. Each Driver collects
// its own lines, so after a resume this cannot match the end reported by an earlier driver.
bool is_finished(const Json& line) { return line.value("event", "") == "finished"; }

// ------------------------------------------------------------------ the real agent

TEST_F(RunsTest, SixTasksInTwoWavesAreValidatedReviewedAndMergedByTheRealAgent) {
  if (!fs::exists(fakes::opencode_path())) GTEST_SKIP() << "the pinned opencode is not installed";
  // The first three tasks depend on nothing and form the first wave; each of the other three needs
  // two of them. Delta, for example, can start only after both alpha and beta have merged.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tasks = {
      {"alpha", {}}, {"beta", {}}, {"gamma", {}}, {"delta", {"alpha", "beta"}}, {"eps", {"beta", "gamma"}},
      {"zeta", {"alpha", "gamma"}}};
  Json agents = Json::array(), plan_tasks = Json::array();
  for (const auto& [id, deps] : tasks) {
    // The server picks an agent's script by "Task: " plus the title, so this text must stay equal
    // to the title given to task() below. The content "alpha done" is exactly what check.sh
    // demands of src/alpha.txt.
    agents.push_back({{"match", "Task: Build the " + id + " module"},
                      {"steps", Json::array({{{"tool", "write"},
                                              {"args", {{"filePath", "src/" + id + ".txt"}, {"content", id + " done"}}}},
                                             "Wrote src/" + id + ".txt."})}});
    plan_tasks.push_back(task(id, "Build the " + id + " module", deps));
  }
  serve(fake_server_script(agents));
  fakes::AgentHome home;
  for (auto& change : home.environment(Json::object())) {
    if (change.first != "OPENCODE_CONFIG_CONTENT") environment.push_back(change);
  }
  ProjectOptions options;
  options.agent = fakes::opencode_path().string();
  options.max_agents = 3;
  project.configure(*server, options);

  const std::string run_id =
      project.create_run(Json{{"goal", "Build six modules"}, {"tasks", plan_tasks}}, {"--scheduler", "fixed",
                                                                                       "--concurrency", "3"},
                         environment);
  const Json created = project.state(run_id);
  // Creation already sorts the tasks: alpha has no dependencies and is ready, while delta waits
  // for alpha and beta and is pending.
  EXPECT_EQ(created["tasks"]["alpha"]["status"], "ready");
  EXPECT_EQ(created["tasks"]["delta"]["status"], "pending");
  for (const char* journal : {"telemetry.jsonl", "controller-decisions.jsonl", "fleet-controller-decisions.jsonl",
                              "routing-decisions.jsonl", "runtime-status.jsonl", "events.jsonl",
                              "command-security-decisions.jsonl", "failure-decisions.jsonl"}) {
    // The journals exist from creation on, before anything has been started, so a reader can open
    // them without first checking whether the run has begun.
    EXPECT_TRUE(fs::exists(project.run_dir(run_id) / journal)) << journal;
  }
  const Json manifest = Json::parse(std::ifstream(project.run_dir(run_id) / "manifest.json"));
  EXPECT_EQ(manifest["model"], "coder");
  EXPECT_EQ(manifest["source_branch"], "main");
  EXPECT_EQ(manifest["scheduler"], "fixed");
  EXPECT_FALSE(worktrees_left(run_id)) << "creation starts nothing";

  auto driver = project.start("start", run_id, {}, environment);
  driver->wait_for(is_finished, 600s);
  // The state, journals and summary are read only after the process has exited. The "finished"
  // line alone would not prove that the driver has stopped writing.
  EXPECT_EQ(driver->wait(), 0);

  const Json state = project.state(run_id);
  // Three agents start at once in a home they have never used: its first
  // set-up is done once before them, so none of them fails on it.
  for (const auto& [id, deps] : tasks) {
    const Json& entry = state["tasks"][id];
    EXPECT_EQ(entry.value("attempts", 0), 1) << id << ": " << entry["failure_history"].dump();
    EXPECT_EQ(entry["status"], "merged") << id << ": " << entry["failure"];
    EXPECT_EQ(integrated(run_id, "src/" + id + ".txt"), id + " done");
    EXPECT_TRUE(entry["worktree"].is_null());
    // Asserted, not expected, because the next line converts the branch to a string and a null
    // would throw there. A merged task gives up its worktree but keeps its branch.
    ASSERT_TRUE(entry["branch"].is_string());
    EXPECT_EQ(project.git({"log", "-1", "--format=%s", entry["branch"]}), "korvane: complete " + id + "\n");
    EXPECT_EQ(entry["validation_command"], Json::array({"sh", "check.sh"}));
    EXPECT_TRUE(entry["review_approved"].get<bool>());
    EXPECT_EQ(entry["files_changed"], 1) << id;
    for (const auto& dep : deps) {
      // Compares time stamps as text, which works only while their format sorts in time order.
      // Equal stamps are accepted, since a dependent may start in the same instant its dependency
      // ended.
      EXPECT_GE(entry["started_at"].get<std::string>(), state["tasks"][dep]["ended_at"].get<std::string>())
          << id << " started before " << dep << " merged";
    }
    const fs::path attempt = project.run_dir(run_id) / "tasks" / id / "attempt-1";
    for (const char* file : {"command-security-policy.json", "worker-events.jsonl", "activity.jsonl", "stdout.log",
                             "stderr.log", "summary.json", "validation.log", "review.json", "reviewer-response.json"}) {
      EXPECT_TRUE(fs::exists(attempt / file)) << id << " " << file;
    }
    std::ifstream log(attempt / "validation.log");
    const std::string validation((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The log must hold both the command, written as JSON, and check.sh's own line for this task's
    // file. The first alone would not show that the script had seen the change.
    EXPECT_NE(validation.find("[korvane] validator: [\"sh\", \"check.sh\"]"), std::string::npos) << validation;
    EXPECT_NE(validation.find("ok src/" + id + ".txt"), std::string::npos) << validation;
  }
  // One admission for each of the six tasks: any retry would raise this above six, in line with
  // the single attempt checked for every task above.
  EXPECT_EQ(project.events(run_id, "worker_admitted").size(), 6u);
  EXPECT_EQ(project.events(run_id, "task_merged").size(), 6u);
  EXPECT_EQ(project.events(run_id, "run_finished").size(), 1u);
  const auto started = project.events(run_id, "run_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0]["resumed"].get<bool>());
  EXPECT_FALSE(project.journal(run_id, "runtime-status.jsonl").empty());
  EXPECT_EQ(project.journal(run_id, "reviewer-decisions.jsonl").size(), 6u);

  const Json summary = Json::parse(std::ifstream(project.run_dir(run_id) / "summary.json"));
  EXPECT_EQ(summary["tasks_total"], 6);
  EXPECT_EQ(summary["tasks_merged"], 6);
  EXPECT_EQ(summary["worker_starts"], 6);
  // The upper bound is the fixed concurrency of 3. The lower bound of 2 shows that tasks really
  // overlapped; a run that worked through them one by one would peak at 1.
  EXPECT_LE(summary["peak_simultaneous_workers"].get<int>(), 3);
  EXPECT_GE(summary["peak_simultaneous_workers"].get<int>(), 2);
  EXPECT_FALSE(worktrees_left(run_id)) << "a fully merged run removes its worktrees";
  // The record of live process groups serves a later start after a crash. A run that ended by
  // itself leaves no groups to stop, so the record must be gone.
  EXPECT_FALSE(fs::exists(project.run_dir(run_id) / "processes.json"));
}

// ------------------------------------------------------------------ failures of one attempt

TEST_F(RunsTest, FailedAttemptsAreRetriedSalvagedOrEndWithTheirExactFailure) {
  const fs::path validators = project.work() / "validator-pids";
  // Added before the driver starts, because a child process gets its environment at its start. The
  // ids collected in this file are read back below to see that no validator survived.
  environment.emplace_back("VALIDATOR_PIDS", validators.string());
  // One task per kind of failure. "Validate" writes wrong content twice and so uses up its retry.
  // "Salvage" writes the right content and then sleeps past the time limit. "Hang" adds a file
  // that makes the test suite hang, and its second attempt leaves that file out. "Error" reports a
  // provider error and exits 1, then succeeds.
  script_agent(Json::array({
      {{"match", "Task: Validate"},
       {"attempts", Json::array({step({{"write", {{"src/valid.txt", "valid broken"}}}}),
                                 step({{"write", {{"src/valid.txt", "still broken"}}}})})}},
      {{"match", "Task: Salvage"},
       {"attempts", Json::array({step({{"write", {{"src/salvage.txt", "salvage done"}}}, {"sleep_seconds", 120}})})}},
      {{"match", "Task: Hang"},
       {"attempts", Json::array({step({{"write", {{"src/hang.txt", "hang done"}, {"hang", "1"}}}}),
                                 step({{"write", {{"src/hang.txt", "hang done"}}}})})}},
      {{"match", "Task: Error"},
       {"attempts",
        Json::array({step({{"stdout", Json::array({R"({"type":"error","error":{"name":"ProviderError","data":{"message":"the model refused the request"}}})"})},
                           {"stderr", "a long trace"},
                           {"exit_code", 1}}),
                     step({{"write", {{"src/error.txt", "error done"}}}})})}},
  }));
  const Json plan = {{"goal", "Exercise failures"},
                     {"tasks", Json::array({task("valid", "Validate"), task("salvage", "Salvage"), task("hang", "Hang"),
                                            task("error", "Error")})}};
  // A fixed concurrency below 1 could never admit a task: refused at once.
  try {
    // create_run turns the driver's refusal into a runtime_error that carries its message.
    // Reaching FAIL means that the setting was accepted.
    project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "0"}, environment);
    FAIL() << "a fixed concurrency of 0 was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("set the concurrency to 1 or more"), std::string::npos) << error.what();
  }
  // The refusal comes before anything is written: not even the folder that holds all runs exists,
  // so there is no half-made run to clean up.
  EXPECT_FALSE(fs::exists(project.root() / ".korvane" / "runs"));

  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "4"}, environment);
  // Three seconds lie far below the 120 that the "Salvage" agent sleeps, so that agent is certain
  // to be cut off after it has written its file.
  auto driver = project.start("start", run_id, {"--timeout", "3"}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  const Json state = project.state(run_id);

  const Json& valid = state["tasks"]["valid"];
  EXPECT_EQ(valid["status"], "failed");
  // "(1/1)" means that one retry of one allowed has been used. The first attempt plus that retry
  // make the 2 attempts checked next, and the two history entries show the decisions in order:
  // retry, then fail.
  EXPECT_EQ(valid["failure"], "Validation failure: validator exited 1. validation_failure retry budget exhausted (1/1).");
  EXPECT_EQ(valid["attempts"], 2);
  EXPECT_EQ(valid["attempt_history"].size(), 2u);
  EXPECT_EQ(valid["failure_history"][0]["decision"], "retry");
  EXPECT_EQ(valid["failure_history"][1]["decision"], "fail");

  const Json& salvage = state["tasks"]["salvage"];
  EXPECT_EQ(salvage["status"], "merged") << salvage["failure"];
  EXPECT_EQ(salvage["attempts"], 1);
  // The attempt still counts as timed out, with exit code 124 and one "timeout" failure, although
  // its change is merged. Since the decision is to salvage, no second attempt is made and attempts
  // stays at 1.
  EXPECT_EQ(salvage["worker_exit_code"], 124);
  EXPECT_EQ(salvage["failure_history"][0]["decision"], "salvage");
  EXPECT_EQ(salvage["failure_counts"]["timeout"], 1);
  EXPECT_NE(salvage["summary"].get<std::string>().find("OpenCode reached its time limit after producing changes"),
            std::string::npos);
  EXPECT_EQ(integrated(run_id, "src/salvage.txt"), "salvage done");
  EXPECT_EQ(project.events(run_id, "worker_timeout_salvaged").size(), 1u);

  // A hung test suite fails its attempt as a time-out and leaves nothing
  // running; the retry without the hang merges.
  const Json& hang = state["tasks"]["hang"];
  EXPECT_EQ(hang["status"], "merged") << hang["failure"];
  EXPECT_EQ(hang["failure_history"][0]["type"], "timeout");
  EXPECT_EQ(hang["attempts"], 2);
  const auto pids = read_pids(validators);
  // Guards the check that follows: with no recorded ids all_gone would be true at once and would
  // prove nothing.
  EXPECT_GE(pids.size(), 2u);
  EXPECT_TRUE(eventually([&] { return all_gone(pids); }, 10s)) << "a validator outlived its attempt";

  const Json& error = state["tasks"]["error"];
  EXPECT_EQ(error["status"], "merged");
  EXPECT_EQ(error["failure_history"][0]["type"], "model_error");
  // The reason is taken from the message in the agent's JSON error event. The text on standard
  // error, "a long trace", must not replace it.
  EXPECT_EQ(error["failure_history"][0]["reason"], "OpenCode exited 1: the model refused the request");

  // Every failure recorded, however it was decided, is counted once.
  for (const auto& [id, recorded] : state["tasks"].items()) {
    // Recounts the history by failure type and compares whole objects. A task with one time-out
    // must have exactly {"timeout": 1}; an extra type with a count of 0 would fail the comparison
    // too.
    Json counted = Json::object();
    for (const Json& entry : recorded["failure_history"]) {
      counted[entry["type"].get<std::string>()] = counted.value(entry["type"].get<std::string>(), 0) + 1;
    }
    EXPECT_EQ(recorded["failure_counts"], counted) << id;
  }

  const Json summary = Json::parse(std::ifstream(project.run_dir(run_id) / "summary.json"));
  EXPECT_EQ(summary["tasks_merged"], 3);
  EXPECT_EQ(summary["failures"]["validation_failure"]["terminal_tasks"], 1);
  // The two time-outs are the agent cut off in "salvage" and the hung test suite in "hang".
  // Neither ended its task, so the one terminal failure is the validation failure of "valid".
  EXPECT_EQ(summary["failures"]["timeout"]["occurrences"], 2);
  std::size_t failure_lines = 0;
  for (const auto& [id, entry] : state["tasks"].items()) failure_lines += entry["failure_history"].size();
  // With the outcomes above the histories hold 2 entries for "valid" and 1 for each other task, 5
  // in all. The journal must have the same number of lines, so no failure is written twice or left
  // out.
  EXPECT_EQ(project.journal(run_id, "failure-decisions.jsonl").size(), failure_lines) << "each record once";
}

// An agent can end content with a change that touches nothing: it passes
// validation and review and merges, and the run records that the change was
// empty, so nothing counts it as work done.
TEST_F(RunsTest, AnApprovedChangeThatTouchedNothingMergesRecordedAsEmpty) {
  // "Write" creates two files and must be counted as 2. Its notes.md lies outside src, so check.sh
  // does not judge it. "Nothing" only prints a line, which leaves an empty change to carry through
  // validation, review and merge.
  script_agent(Json::array({
      {{"match", "Task: Write"}, {"attempts", Json::array({step({{"write", {{"src/write.txt", "write done"}, {"notes.md", "x"}}}})})}},
      {{"match", "Task: Nothing"}, {"attempts", Json::array({step({{"stdout", Json::array({"nothing to do"})}})})}},
  }));
  const Json plan = {{"goal", "Change one thing"},
                     {"tasks", Json::array({task("write", "Write"), task("nothing", "Nothing")})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "2"}, environment);
  auto driver = project.start("start", run_id, {}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  const Json state = project.state(run_id);
  EXPECT_EQ(state["tasks"]["write"]["status"], "merged") << state["tasks"]["write"]["failure"];
  EXPECT_EQ(state["tasks"]["write"]["files_changed"], 2);
  EXPECT_EQ(state["tasks"]["nothing"]["status"], "merged") << state["tasks"]["nothing"]["failure"];
  EXPECT_EQ(state["tasks"]["nothing"]["files_changed"], 0);
}

// An agent that fails because the server went away gets its retry only once
// the server answers again: retried at once, the attempt would meet the same
// outage and the task would end failed. While the server is stopped the
// task waits as "retrying", asking for the model list; started again, the
// retry runs and merges.
TEST_F(RunsTest, AnInfrastructureRetryWaitsUntilTheServerAnswers) {
  // The first attempt holds at the gate, so it cannot fail before the server has been stopped. Its
  // refused-connection message on standard error is what the run has to recognise as an
  // infrastructure error.
  script_agent(Json::array({
      {{"match", "Task: Outage"},
       {"attempts", Json::array({step({{"wait_for", gate("server-stopped").string()},
                                       {"stderr", "connect ECONNREFUSED 127.0.0.1"},
                                       {"exit_code", 1}}),
                                 step({{"write", {{"src/outage.txt", "outage done"}}}})})}},
  }));
  const Json plan = {{"goal", "Survive an outage"}, {"tasks", Json::array({task("outage", "Outage")})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "1"}, environment);
  auto driver = project.start("start", run_id, {}, environment);
  // The server may be stopped only once the agent runs. Stopped earlier, it would disturb the
  // start of the run and not the retry that is under test.
  driver->wait_for_status(statuses_are({{"outage", "running"}}));

  httplib::Client admin(server->url());
  // Posts to the fake's control path, which keeps answering while the model server it plays is
  // stopped; otherwise "start" could not be sent. The ASSERT inside returns from this lambda only,
  // so the test body goes on after a failed switch.
  const auto switch_server = [&](const char* action) {
    const auto answer = admin.Post("/__fake/lms/server", Json{{"action", action}}.dump(), "application/json");
    ASSERT_TRUE(answer && answer->status == 200) << action;
  };
  switch_server("stop");
  std::uint64_t stopped_at = 0;
  // Takes the highest sequence number seen so far, before the gate opens. If it is 41, the count
  // below starts after request 41, so model lists asked for while the run was healthy are not
  // mistaken for the waiting retry.
  for (const auto& entry : server->requests()) stopped_at = std::max(stopped_at, entry["seq"].get<std::uint64_t>());
  open_gate("server-stopped");
  // Two model lists asked for after the failure, a second apart: the retry
  // is waiting for the server, not running.
  ASSERT_TRUE(eventually([&] {
    // Each matching request adds 1, since the comparison yields a bool. Both conditions are
    // needed: two requests show repeated asking, and the one history entry shows that the failure
    // has already been recorded.
    int asked = 0;
    for (const auto& entry : server->requests(stopped_at)) {
      asked += entry.value("method", "") == "GET" && entry.value("path", "").ends_with("/models");
    }
    return asked >= 2 && project.state(run_id)["tasks"]["outage"]["failure_history"].size() == 1;
  }));
  const Json waiting = project.state(run_id)["tasks"]["outage"];
  EXPECT_EQ(waiting["status"], "retrying") << waiting.dump();
  EXPECT_EQ(waiting["failure_history"][0]["type"], "infrastructure_error");
  EXPECT_EQ(waiting["attempt_history"].size(), 1u) << "the retry ran while the server was away";

  switch_server("start");
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  const Json outage = project.state(run_id)["tasks"]["outage"];
  EXPECT_EQ(outage["status"], "merged") << outage["failure"];
  EXPECT_EQ(outage["attempts"], 2);
}

// ------------------------------------------------------------------ validation

// A Python project whose suite needs the project's own environment, kept
// untracked in the project folder. Before it exists, the machine's python3
// lacks pytest: no change of the task's code can cure that, so the task
// fails at its first attempt without spending a retry. Once the environment
// is there, the user's retry validates with it and merges.
TEST_F(RunsTest, APythonSuiteRunsInTheProjectsEnvironmentAndAMissingRunnerSpendsNoRetry) {
  const fs::path bin = project.work() / "bin";
  const auto executable = [](const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << script;
    fs::permissions(path, fs::perms::owner_all);
  };
  // Stands in for a python3 without pytest, so the result does not depend on what the machine has
  // installed. It prints its own path, which is the interpreter that the failure text checked
  // below must name.
  executable(bin / "python3", "#!/bin/sh\necho \"$0: No module named pytest\" >&2\nexit 1\n");
  const char* path = std::getenv("PATH");
  // The folder goes in front, so this python3 is found before the machine's own. The rest of the
  // PATH has to stay, because the driver and the scripts still need git, sh and other tools.
  environment.emplace_back("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  project.write("tests/test_modules.py", "def test_modules():\n    pass\n");
  // Committed because the agents' worktrees are made from git history; an uncommitted suite would
  // exist only in the project folder.
  project.commit_all("add the suite");
  ProjectOptions options;
  options.test_command = {};  // detected
  script_agent(Json::array({{{"match", "Task: Python"},
                             {"attempts", Json::array({step({{"write", {{"src/python.txt", "python done"}}}})})}}}),
               options);
  const Json plan = {{"goal", "A Python change"}, {"tasks", Json::array({task("python", "Python")})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "1"}, environment);
  auto driver = project.start("start", run_id, {}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  Json python = project.state(run_id)["tasks"]["python"];
  EXPECT_EQ(python["status"], "failed");
  // One attempt and a retry count of 0 show that the failure was final at once. The failure text
  // gives the reason: no edit by the agent can install a missing runner.
  EXPECT_EQ(python["attempts"], 1);
  EXPECT_EQ(python["retry_count"], 0);
  EXPECT_EQ(python["failure"],
            "Validation failure: this project has a pytest suite, but " + (bin / "python3").string() +
                " cannot import pytest; install pytest for that interpreter or set project.test_command explicitly. "
                "not retried: no change of the task's code lets the validator run.");
  EXPECT_EQ(python["failure_history"][0]["decision"], "fail");

  const fs::path runs = project.work() / "environment-runs";
  // Plays the project's own interpreter. It accepts only a call that begins with "-m pytest" and
  // exits 2 otherwise, notes the call in `runs`, and then hands over to check.sh in the current
  // folder, so the validation still judges the task's real files.
  executable(project.root() / ".venv" / "bin" / "python",
             "#!/bin/sh\n[ \"$1 $2\" = '-m pytest' ] || exit 2\necho \"$0 $*\" >> '" + runs.string() +
                 "'\nexec sh check.sh\n");
  // Does nothing and exits 0. If it were run in place of the interpreter, validation would pass
  // without a line in `runs`, and the check for that file below would catch it.
  executable(project.root() / ".venv" / "bin" / "pytest", "#!/bin/sh\n");
  // The flag is what lets the failed task run again. The run id is the same, so the task continues
  // in the existing run and not in a new one.
  driver = project.start("resume", run_id, {"--retry-failed"}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  python = project.state(run_id)["tasks"]["python"];
  EXPECT_EQ(python["status"], "merged") << python["failure"];
  ASSERT_EQ(python["validation_command"].size(), 3u) << python.dump();
  // Compares the files and not the spelling of their paths, so a temporary folder reached through
  // a symbolic link still matches. The size is asserted first because element 0 is read here.
  EXPECT_TRUE(fs::equivalent(python["validation_command"][0].get<std::string>(),
                             project.root() / ".venv" / "bin" / "python"))
      << python["validation_command"];
  EXPECT_TRUE(fs::exists(runs)) << "the project's environment never ran the suite";
  EXPECT_EQ(integrated(run_id, "src/python.txt"), "python done");
}

// ------------------------------------------------------------------ conflicts

TEST_F(RunsTest, AConflictThatOutlivesItsRetryIsResolvedByHandAndMergedOnTheNextStart) {
  // The gates force two conflicts on one task. "Second" starts before "First" has merged, so its
  // first attempt conflicts. Its retry starts with that change in place, but "Later" then merges
  // over the same line and the retry conflicts again. As shared.txt is outside src, check.sh
  // passes and only the merge can fail.
  script_agent(Json::array({
      {{"match", "Task: First"}, {"attempts", Json::array({step({{"write", {{"shared.txt", "from first\n"}}}})})}},
      {{"match", "Task: Second"},
       {"attempts", Json::array({step({{"write", {{"shared.txt", "from second\n"}}}, {"wait_for", gate("first-merged").string()}}),
                                 step({{"write", {{"shared.txt", "from second\n"}}}, {"wait_for", gate("later-merged").string()}})})}},
      {{"match", "Task: Later"},
       {"attempts", Json::array({step({{"write", {{"shared.txt", "from later\n"}}}, {"wait_for", gate("second-retried").string()}})})}},
  }));
  const Json plan = {{"goal", "Two tasks edit one line"},
                     {"tasks", Json::array({task("first", "First"), task("second", "Second"),
                                            task("later", "Later", {"first"})})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "3"}, environment);
  auto driver = project.start("start", run_id, {}, environment);

  driver->wait_for_status(statuses_are({{"first", "merged"}}));
  open_gate("first-merged");
  // The second task's retry starts from the integration branch with the
  // first's change; the later task then changes the same line again.
  ASSERT_TRUE(eventually([&] {
    // The status alone is not enough. Until the retry has its worktree, its starting point is not
    // fixed; if "Later" merged first, the retry would begin with that change and the second
    // conflict would not happen.
    const Json second = project.state(run_id)["tasks"]["second"];
    return second["attempts"] == 2 && second["status"] == "running" && second["worktree"].is_string();
  }));
  open_gate("second-retried");
  driver->wait_for_status(statuses_are({{"later", "merged"}}));
  open_gate("later-merged");
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);

  Json state = project.state(run_id);
  EXPECT_EQ(state["tasks"]["first"]["status"], "merged");
  EXPECT_EQ(state["tasks"]["later"]["status"], "merged");
  const Json& second = state["tasks"]["second"];
  ASSERT_EQ(second["status"], "needs_manual_resolution") << second["failure"];
  const Json& conflict = second["merge_conflict"];
  EXPECT_EQ(conflict["status"], "ready");
  EXPECT_EQ(conflict["conflicting_files"], Json::array({"shared.txt"}));
  EXPECT_EQ(conflict["manual_steps"].size(), 6u);
  EXPECT_NE(second["failure"].get<std::string>().find("Resolve 1 conflicting file(s) manually in"), std::string::npos);
  const fs::path resolution = conflict["resolution_worktree"].get<std::string>();
  // Asserted because the following steps work inside this folder: they look for a merge in
  // progress there, write the resolved file and commit it.
  ASSERT_TRUE(fs::exists(resolution / "shared.txt"));
  EXPECT_TRUE(project.git_succeeds({"rev-parse", "--verify", "-q", "MERGE_HEAD"}, resolution))
      << "the task branch is replayed as an uncommitted merge";
  EXPECT_TRUE(fs::exists(project.run_dir(run_id) / "tasks" / "second" / "attempt-2" / "merge-conflict.json"));

  // A start without the user's commit changes nothing.
  driver = project.start("resume", run_id, {}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  EXPECT_EQ(status_of(run_id, "second"), "needs_manual_resolution");

  std::ofstream(resolution / "shared.txt", std::ios::trunc) << "from later and second\n";
  // The commit in the resolution worktree is the user's signal. Without it the previous resume
  // left the task as it was; with it the next one takes the result over.
  project.commit_all("resolve the shared line", resolution);
  // A resolution worktree that lost its .git file is still read as itself,
  // never as the user's checkout around it.
  const std::string users_head = project.git({"rev-parse", "HEAD"}, project.root());
  // In a linked worktree .git is a file that points to the repository, so a plain remove is
  // enough. Without it git searches the parent folders and would find the user's own repository
  // around the worktree, which is the mix-up this step provokes.
  fs::remove(resolution / ".git");
  driver = project.start("resume", run_id, {}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  state = project.state(run_id);
  EXPECT_EQ(state["tasks"]["second"]["status"], "merged");
  EXPECT_EQ(state["tasks"]["second"]["merge_conflict"]["status"], "resolved");
  EXPECT_TRUE(state["tasks"]["second"]["worktree"].is_null()) << "a merged task names no removed worktree";
  EXPECT_TRUE(state["tasks"]["second"]["branch"].is_string());
  EXPECT_EQ(integrated(run_id, "shared.txt"), "from later and second\n");
  EXPECT_EQ(project.events(run_id, "manual_merge_resolution_integrated").size(), 1u);
  // The checkout must stand on the same commit as before and, as the next check says, must have no
  // merge in progress: neither the resolution nor its merge state may have ended up there.
  EXPECT_EQ(project.git({"rev-parse", "HEAD"}, project.root()), users_head);
  EXPECT_FALSE(project.git_succeeds({"rev-parse", "--verify", "-q", "MERGE_HEAD"}, project.root()));
  // git removes no worktree without its .git file, and the core deletes no
  // folder git does not own: the resolution stays where the user left it.
  EXPECT_EQ(files::read_text_if_exists(resolution / "shared.txt"), "from later and second\n");
  // The test clears away the folder the core had to leave. The parent is then removed only if it
  // is empty, so the final check fails if the run left any other worktree behind.
  fs::remove_all(resolution);
  std::error_code not_empty;
  fs::remove(resolution.parent_path(), not_empty);  // only when nothing else is left
  EXPECT_FALSE(worktrees_left(run_id));
}

// ------------------------------------------------------------------ the core killed

// The run's core alone is killed, or the core and its guardian (what
// makes the children die with the core) with it.
class KilledCore : public RunsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledCore, LeavesNothingWorkingAndTheResumeFinishesTheRun) {
  const bool guardian_lost = GetParam();
  const fs::path pids = project.work() / "agent-pids";
  Json tasks = Json::array();
  for (const char* id : {"one", "two", "three"}) {
    // Each first attempt writes "half", starts a helper in its own process group and waits at a
    // gate that stays shut, so only a kill can end it. The second attempt writes the finished
    // text; if "half" were merged instead, the content check at the end would fail.
    tasks.push_back({{"match", std::string("Task: Work ") + id},
                     {"attempts", Json::array({step({{"pid_file", pids.string()},
                                                     {"group_child", true},
                                                     {"write", {{std::string("src/") + id + ".txt", "half"}}},
                                                     {"wait_for", gate("never").string()}}),
                                               step({{"write", {{std::string("src/") + id + ".txt", std::string(id) + " done"}}}})})}});
  }
  // Depends on "one", so it cannot run before the crash. It shows that the resumed run also starts
  // tasks that were still waiting when the core died.
  tasks.push_back({{"match", "Task: Work four"},
                   {"attempts", Json::array({step({{"write", {{"src/four.txt", "four done"}}}})})}});
  script_agent(tasks);
  const Json plan = {{"goal", "Survive a crash"},
                     {"tasks", Json::array({task("one", "Work one"), task("two", "Work two"), task("three", "Work three"),
                                            task("four", "Work four", {"one"})})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "3"}, environment);
  auto driver = project.start("start", run_id, {}, environment);
  driver->wait_for_status([](const Json& line) { return line["running"] == 3; });
  // Each of the three agents records two ids, its own and its helper's, which makes 6. Killing
  // earlier could leave processes that the list does not know and that would go unchecked.
  ASSERT_TRUE(eventually([&] { return read_pids(pids).size() == 6; })) << "three agents and their helpers";
  const auto left = read_pids(pids);
  if (guardian_lost) {
    // The resume finds the agents' groups in the run's record.
    ASSERT_TRUE(eventually([&] { return groups_recorded(project.run_dir(run_id), left); }))
        << "the run never recorded the agents' groups";
    // Looked up while the core is alive, because it is found as the core's child. It is also
    // killed before the core; otherwise it would still stop the agents and leave the resume
    // nothing to do.
    const pid_t guardian = guardian_of(driver->pid());
    // Must be asserted before the kill: guardian_of gives -1 when it finds none, and a kill aimed
    // at -1 signals every process the user is allowed to signal.
    ASSERT_GT(guardian, 0);
    ::kill(guardian, SIGKILL);
  }
  driver->kill(SIGKILL);
  driver->wait();
  // With the guardian alive the agents must die within a second, without any resume. With the
  // guardian lost nothing is asked here, because stopping them is then left to the next start.
  if (!guardian_lost) {
    EXPECT_TRUE(eventually([&] { return all_gone(left); }, 1s)) << "an agent outlived its killed core";
  }

  driver = project.start("resume", run_id, {}, environment);
  // Accepts the first status report whatever it says. By then the old processes must already be
  // gone, so the next check asks once and does not poll.
  driver->wait_for_status([](const Json&) { return true; });
  EXPECT_TRUE(all_gone(left)) << "the resume stops what the dead core left before it starts anything";
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);

  const Json state = project.state(run_id);
  for (const char* id : {"one", "two", "three", "four"}) {
    EXPECT_EQ(state["tasks"][id]["status"], "merged") << id << ": " << state["tasks"][id]["failure"];
    EXPECT_EQ(integrated(run_id, std::string("src/") + id + ".txt"), std::string(id) + " done");
  }
  // The attempt cut off by the crash counts, so the retry is number 2. The dead core could not
  // record that failure itself, which is why its source is "resume".
  EXPECT_EQ(state["tasks"]["one"]["attempts"], 2);
  EXPECT_EQ(state["tasks"]["one"]["failure_history"][0]["source"], "resume");
  const auto starts = project.events(run_id, "run_started");
  // Both starts append to the same events file: the first entry is the original start, and the
  // second must be marked as resumed.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[1]["resumed"].get<bool>());
  EXPECT_FALSE(worktrees_left(run_id));
}

INSTANTIATE_TEST_SUITE_P(Core, KilledCore, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithItsGuardian" : "Alone";
});

class KilledDuringMerge : public RunsTest, public ::testing::WithParamInterface<std::string> {};

// The first merge of the run stops in the git that moves the integration
// branch, on a git first on the core's PATH: before it runs ("before the
// branch moves") or once it has ("after the branch moved"); the core is
// killed there.
TEST_P(KilledDuringMerge, MergedWorkStaysMergedAndTheInterruptedMergeIsRepaired) {
  // The parameter is compared as text, so the name in the instantiation below must match this one
  // exactly; any other text counts as the case before the move.
  const bool landed = GetParam() == "after the branch moved";
  const fs::path held_pids = project.work() / "held-pids";
  const fs::path wrapper = project.work() / "bin" / "git";
  fs::create_directories(wrapper.parent_path());
  // The pattern asks for " update-ref -m merge " and, after it, "-integration " with any text
  // around them, so a git command without both parts is not held. The process id of the held git
  // goes to held_pids, and `landed` selects whether it stops before or after doing its work.
  std::ofstream(wrapper) << fakes::git_stopping_at("*' update-ref -m merge '*'-integration '*", held_pids, landed);
  fs::permissions(wrapper, fs::perms::owner_all);
  // Changes only what the driver gets. The git commands the test itself runs through `project`
  // take nothing from this environment and so are not held by the wrapper.
  environment.emplace_back("PATH", wrapper.parent_path().string() + ":" + std::getenv("PATH"));
  Json tasks = Json::array();
  for (const char* id : {"left", "right"}) {
    tasks.push_back({{"match", std::string("Task: Edit ") + id},
                     {"attempts", Json::array({step({{"write", {{std::string("src/") + id + ".txt", std::string(id) + " done"}}}})})}});
  }
  script_agent(tasks);
  // The second task waits for the first, so only the first is in flight.
  const Json plan = {{"goal", "Merge under fire"},
                     {"tasks", Json::array({task("left", "Edit left"), task("right", "Edit right", {"left"})})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "2"}, environment);
  auto driver = project.start("start", run_id, {}, environment);
  ASSERT_TRUE(eventually([&] { return read_pids(held_pids).size() == 1; })) << "no merge reached the held git";
  // The core must have written the held git's group to its record before it dies, because the
  // resume has only that record to find the process by.
  ASSERT_TRUE(eventually([&] { return groups_recorded(project.run_dir(run_id), read_pids(held_pids)); }))
      << "the run never recorded the group of the merging git";
  driver->kill(SIGKILL);
  driver->wait();
  const auto held_pid = read_pids(held_pids);
  const std::string integration_branch = project.state(run_id)["integration_branch"];
  // The branch tip as the crash left it. If the branch had already moved it includes the merge of
  // "left"; otherwise it is the tip from before. In both cases the resume may only add to it.
  const std::string before = project.git({"rev-parse", integration_branch});

  driver = project.start("resume", run_id, {}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  EXPECT_TRUE(all_gone(held_pid)) << "the interrupted git of the dead core is stopped";
  const Json state = project.state(run_id);
  int attempts = 0;
  for (const char* id : {"left", "right"}) {
    EXPECT_EQ(state["tasks"][id]["status"], "merged") << id << ": " << state["tasks"][id]["failure"];
    EXPECT_EQ(integrated(run_id, std::string("src/") + id + ".txt"), std::string(id) + " done");
    attempts += state["tasks"][id]["attempts"].get<int>();
  }
  // Every commit the integration branch had survives.
  EXPECT_TRUE(project.git_succeeds({"merge-base", "--is-ancestor", trimmed(before), integration_branch}));
  if (landed) {
    EXPECT_EQ(state["tasks"]["left"]["attempts"], 1) << "a merge that had landed is not redone";
  } else {
    EXPECT_EQ(state["tasks"]["left"]["attempts"], 2) << "the interrupted merge is retried once";
  }
  // The part beyond the attempts of "left" belongs to "right", which must need exactly one: 1 + 1
  // = 2 when the merge had landed, 2 + 1 = 3 when it had not.
  EXPECT_EQ(attempts, state["tasks"]["left"]["attempts"].get<int>() + 1);
  EXPECT_FALSE(worktrees_left(run_id));
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledDuringMerge,
                         ::testing::Values("before the branch moves", "after the branch moved"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in the names
                           // of parameterised tests, so the parameters, which contain spaces, are
                           // mapped to names without them.
                           return info.param == "before the branch moves" ? std::string("BeforeTheBranchMoves")
                                                                          : std::string("AfterTheBranchMoved");
                         });

// ------------------------------------------------------------------ fleet

TEST_F(RunsTest, AFleetRoutesByTierAndEscalatesAFailedFastTaskOnce) {
  Json script = fake_server_script();
  script["models"] = Json::array({{{"key", "coder-strong"}}, {{"key", "coder-fast"}}});
  script["loaded"] = Json::array({{{"model", "coder-strong"}, {"identifier", "strong-1"}, {"parallel", 2}},
                                  {{"model", "coder-fast"}, {"identifier", "fast-1"}, {"parallel", 2}}});
  ProjectOptions options;
  options.model = "coder-strong";
  // The strong model has the worker role besides planner and reviewer, so it can take both tasks
  // that ask for its tier and those that are escalated to it. The fast model only works.
  options.extra_toml =
      "[fleet]\nenabled = true\n\n"
      "[[fleet.models]]\nname = \"strong\"\nmodel = \"coder-strong\"\ntier = \"strong\"\n"
      "roles = [\"planner\", \"worker\", \"reviewer\"]\ninstances = 1\n\n"
      "[[fleet.models]]\nname = \"fast\"\nmodel = \"coder-fast\"\ntier = \"fast\"\nroles = [\"worker\"]\n"
      "instances = 1\n";
  // The attempts of "Small fix" are used in order: "not yet" fails on the fast model, and "small
  // done" passes on the strong one. The third, "not again", is a trap: a further attempt would
  // write content that check.sh rejects.
  script_agent(Json::array({
                   {{"match", "Task: Small fix"},
                    {"attempts", Json::array({step({{"write", {{"src/small.txt", "not yet"}}}}),
                                              step({{"write", {{"src/small.txt", "small done"}}}}),
                                              step({{"write", {{"src/small.txt", "not again"}}}})})}},
                   {{"match", "Task: Big change"},
                    {"attempts", Json::array({step({{"write", {{"src/big.txt", "big done"}}}})})}},
               }),
               options, script);
  Json small = task("small", "Small fix");
  small["preferred_tier"] = "fast";
  Json big = task("big", "Big change");
  big["preferred_tier"] = "strong";
  const std::string run_id = project.create_run(Json{{"goal", "Use both tiers"}, {"tasks", Json::array({small, big})}},
                                                {"--scheduler", "naive"}, environment);
  const Json created = project.state(run_id);
  EXPECT_TRUE(created["fleet_enabled"].get<bool>());
  EXPECT_EQ(created["planner_model"], "strong-1");
  EXPECT_EQ(created["reviewer_model"], "strong-1");
  // Each of the two loaded instances allows 2 parallel requests and both have the worker role, so
  // the limit is 2 + 2 = 4.
  EXPECT_EQ(created["parallel_limit"], 4) << "the worker instances' limits summed";

  auto driver = project.start("start", run_id, {}, environment);
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  const Json state = project.state(run_id);
  const Json& entry = state["tasks"]["small"];
  EXPECT_EQ(entry["status"], "merged") << entry["failure"];
  EXPECT_EQ(entry["fast_escalations"], 1);
  EXPECT_EQ(entry["assigned_tier"], "strong");
  EXPECT_EQ(entry["assigned_instance"], "strong-1");
  ASSERT_EQ(entry["attempt_history"].size(), 2u);
  EXPECT_EQ(entry["attempt_history"][0]["instance"], "fast-1");
  EXPECT_EQ(entry["attempt_history"][1]["instance"], "strong-1");
  EXPECT_TRUE(entry["failure_history"][0]["escalated_to_strong"].get<bool>());
  EXPECT_EQ(state["tasks"]["big"]["assigned_instance"], "strong-1");
  int escalations = 0;
  // Rows without an escalation give "" and add 0. The count must agree with the task's
  // fast_escalations and with the total in the summary.
  for (const Json& row : project.journal(run_id, "routing-decisions.jsonl")) {
    escalations += row.value("escalation", "") == "validation_failure_to_strong";
  }
  EXPECT_EQ(escalations, 1);
  const Json summary = Json::parse(std::ifstream(project.run_dir(run_id) / "summary.json"));
  EXPECT_EQ(summary["fast_to_strong_escalations"], 1);
  // Tiers count attempts by where they ran: the failed first try of "small" belongs to fast, while
  // its second try and "big" are the two passes of strong.
  EXPECT_EQ(summary["tiers"]["fast"]["failed"], 1);
  EXPECT_EQ(summary["tiers"]["strong"]["passed"], 2);
}

// ------------------------------------------------------------------ abort

TEST_F(RunsTest, AbortFailsWaitingAndRunningTasksAndKeepsMergedOnes) {
  const fs::path pids = project.work() / "agent-pids";
  // "Quick" merges, the two long tasks wait at a gate that stays shut, and "After" depends on one
  // of them. The abort therefore meets a merged task, two running ones and one that has not
  // started.
  Json tasks = Json::array({{{"match", "Task: Quick"}, {"attempts", Json::array({step({{"write", {{"src/quick.txt", "quick done"}}}})})}}});
  for (const char* id : {"slow1", "slow2"}) {
    tasks.push_back({{"match", std::string("Task: Long ") + id},
                     {"attempts", Json::array({step({{"pid_file", pids.string()},
                                                     {"group_child", true},
                                                     {"wait_for", gate("never").string()}})})}});
  }
  script_agent(tasks);
  const Json plan = {{"goal", "Stop midway"},
                     {"tasks", Json::array({task("quick", "Quick"), task("slow1", "Long slow1"), task("slow2", "Long slow2"),
                                            task("after", "After", {"slow1"})})}};
  const std::string run_id = project.create_run(plan, {"--scheduler", "fixed", "--concurrency", "3"}, environment);
  auto driver = project.start("start", run_id, {}, environment);
  driver->wait_for_status(statuses_are({{"quick", "merged"}, {"slow1", "running"}, {"slow2", "running"}}));
  // Two long agents with one helper each make 4 ids. All must be recorded first, or the check
  // after the abort could miss a process.
  ASSERT_TRUE(eventually([&] { return read_pids(pids).size() == 4; }));
  // A merged task's attempt ends once its worktree is removed; an abort
  // before that would stop it too.
  ASSERT_TRUE(eventually([&] { return project.state(run_id)["tasks"]["quick"]["worktree"].is_null(); }));

  // One orchestrator at most drives a run folder, across processes too.
  auto second = project.start("start", run_id, {}, environment);
  const Json refused = second->wait_for([](const Json& line) { return line.value("event", "") == "failed"; });
  EXPECT_NE(refused["error"].get<std::string>().find("is already being driven by another Korvane process"),
            std::string::npos)
      << refused;
  EXPECT_EQ(second->wait(), 1);

  // Goes to the standard input of the first driver. An abort is an orderly end: the driver still
  // reports "finished" and exits with 0.
  driver->send("abort");
  driver->wait_for(is_finished);
  ASSERT_EQ(driver->wait(), 0);
  EXPECT_TRUE(eventually([&] { return all_gone(read_pids(pids)); }, 10s)) << "aborted agents are stopped with their groups";
  const Json state = project.state(run_id);
  EXPECT_EQ(state["tasks"]["quick"]["status"], "merged");
  for (const char* id : {"slow1", "slow2", "after"}) {
    EXPECT_EQ(state["tasks"][id]["status"], "failed") << id;
    EXPECT_EQ(state["tasks"][id]["failure"], "run aborted by user") << id;
  }
  // Only the two running agents count as aborted workers. "After" fails with the same text but had
  // no worker to stop.
  EXPECT_EQ(project.events(run_id, "worker_aborted").size(), 2u);
  EXPECT_EQ(project.events(run_id, "run_abort_requested").size(), 1u);
  EXPECT_TRUE(fs::exists(project.run_dir(run_id) / "summary.json"));
  EXPECT_EQ(project.events(run_id, "run_finished").size(), 1u);
}

}  // namespace
}  // namespace korvane::runs
