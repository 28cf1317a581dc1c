// The setup commands of korvane-core over its standard streams, as the
// interface sends them, with the fake tools first on the PATH.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"
#include "tests/setup/setup_fixture.hpp"
#include "tests/setup/tls_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines of one command: its events (in order) up to its response.
struct Exchange {
  std::vector<Json> progress;  // "setup.progress" data
  // Stays empty when no completion event came before the response.
  std::optional<Json> completed;
  Json response;
  bool completed_before_response = false;
};

// Runs one repair and picks its events out of everything the core has written so far. The scan
// ends at the first response line after the starting mark, so an event written after the answer is
// not collected and shows up as missing in the test.
Exchange repair(Core& core, const fs::path& root, const Json& approved) {
  // Taken before the request goes out. Without this mark, a second repair on the same core would
  // collect the first one's events again and stop at the first one's response.
  const std::size_t before = core.lines().size();
  Exchange exchange;
  exchange.response = core.request("setup.repair_safe", {{"root", root.string()}, {"approved_components", approved}});
  const std::vector<Json> lines = core.lines();
  for (std::size_t i = before; i < lines.size(); ++i) {
    const Json& line = lines[i];
    if (line.value("type", "") == "response") break;
    if (line.value("event", "") == "setup.progress") {
      // Completion has to be the last word of a pass. The check is non-fatal, so the remaining
      // lines are still collected for the caller's own assertions.
      EXPECT_FALSE(exchange.completed) << "progress after setup.completed";
      exchange.progress.push_back(line["data"]);
    }
    if (line.value("event", "") == "setup.completed") exchange.completed = line["data"];
  }
  // The loop stopped at the response, so a completion event found by then must have come earlier.
  exchange.completed_before_response = exchange.completed.has_value();
  return exchange;
}

// Folds runs of the same message into one, because a step can report new details or percentages
// under an unchanged message. A, A, B, A becomes A, B, A: a message that returns later is kept.
std::vector<std::string> messages_of(const std::vector<Json>& progress) {
  std::vector<std::string> out;
  for (const auto& event : progress) {
    if (out.empty() || out.back() != event["message"]) out.push_back(event["message"]);
  }
  return out;
}

// Each wanted message appears, in this order.
void expect_in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  // Each search begins at the previous match, so other messages may lie in between, but a wanted
  // one that appeared only earlier is not found. The match itself is searched again, so listing a
  // message twice does not prove that it was seen twice. A failed assertion leaves this helper,
  // not the calling test.
  auto at = seen.begin();
  for (const auto& message : wanted) {
    at = std::find(at, seen.end(), message);
    ASSERT_NE(at, seen.end()) << "missing or out of order: " << message << "\nseen:\n" << text::join(seen, "\n");
  }
}

// Going through a vector makes the result a JSON array for one string as well as for several, so
// it can be compared directly with the message lists in the answers.
Json strings(const std::vector<std::string>& values) { return Json(values); }

// Gives each case its own home, project and record file under one scratch folder. A test takes the
// base environment, appends what its case needs and starts a core with it.
class SetupBridge : public ::testing::Test {
 protected:
  // A repository, as every run needs: what a pass leaves is then only what
  // the case is about.
  fs::path project(const std::string& toml) {
    const fs::path root = scratch_.path() / "project";
    files::write_text(root / "korvane.toml", toml);
    // The path is quoted for the shell. The check is non-fatal because a fatal one cannot be used
    // in a function that returns a value.
    EXPECT_EQ(std::system(("git init -q '" + root.string() + "'").c_str()), 0);
    return root;
  }
  // HOME lies in the scratch folder, so what an installer puts in the home folder stays out of the
  // real one. Tests that need an agent append a second KORVANE_OPENCODE_EXECUTABLE entry and count
  // on the later one taking effect.
  fakes::Environment base(const std::string& path) const {
    return {{"HOME", (scratch_.path() / "home").string()},
            {"PATH", path},
            {"KORVANE_FAKE_RECORD", record().string()},
            {"KORVANE_OPENCODE_EXECUTABLE", std::nullopt}};
  }
  // The fake tools get this path through the environment and the tests read their runs back from
  // it, so both sides must use the same one.
  fs::path record() const { return scratch_.path() / "record.jsonl"; }

  // As a fixture member it outlives the cores and servers that a test declares as locals, so their
  // files are still there while those shut down.
  files::TemporaryDirectory scratch_;
};

// One core goes through the whole cycle: a first pass that installs, starts and configures, a
// second that must change nothing, then the status and stop commands for the server it started.
// The later parts build on the state the first pass left.
TEST_F(SetupBridge, ARepairInstallsTheApprovedAgentStartsOllamaAndConfiguresOnce) {
  const int port = free_port();
  files::write_text(scratch_.path() / "ollama.json", Json{{"models", {{{"key", "coder"}}}}}.dump());
  const fs::path root = project("[inference]\nbackend = \"ollama\"\n\n[ollama]\nbase_url = \"http://127.0.0.1:" +
                                std::to_string(port) + "\"\nmodel = \"coder\"\n");
  const fs::path prefix = scratch_.path() / "npm-global";
  // The fake tools come first so that they win over an installed npm or ollama. The npm prefix is
  // listed although nothing is in it yet: once the package is installed, the agent is found there.
  fakes::Environment environment =
      base(fakes::fake_tools_folder().string() + ":" + (prefix / "bin").string() + ":/usr/bin:/bin");
  environment.push_back({"npm_config_prefix", prefix.string()});
  // Tells the fake npm which programs a package brings: installing opencode-ai provides
  // "opencode", backed by the fake agent.
  environment.push_back({"KORVANE_FAKE_PACKAGES", Json{{"opencode-ai", {{"opencode", KORVANE_FAKE_AGENT_PATH}}}}.dump()});
  // The same port as in korvane.toml. With a different one the server would start, but the
  // project's endpoint would stay unreachable.
  environment.push_back({"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)});
  environment.push_back({"KORVANE_FAKE_OLLAMA_SCRIPT", (scratch_.path() / "ollama.json").string()});
  Core core(scratch_.path(), environment);
  // However the test ends, the server the core started does not outlive it.
  struct StopServers {
    fs::path record;
    // Runs on a failed assertion too, since that returns from the test. Being declared after the
    // core, it is destroyed first and acts while the core still exists.
    ~StopServers() {
      for (const auto& run : recorded_runs(record, "ollama")) {
        const pid_t pid = run["pid"].get<pid_t>();
        // A recorded pid may belong to another process by now, so the process name is compared
        // before the kill. The kernel ends that name with a newline, hence the trim.
        const auto name = files::read_text_if_exists("/proc/" + std::to_string(pid) + "/comm");
        if (run["argv"] == Json::array({"serve"}) && name && text::trim(*name) == "ollama") ::kill(pid, SIGKILL);
      }
    }
  } stop_servers{record()};

  const Exchange first = repair(core, root, {"OpenCode"});
  ASSERT_TRUE(first.response.value("ok", false)) << first.response.dump();
  const Json& outcome = first.response["data"];
  EXPECT_EQ(outcome["failures"], Json::array());
  // The comparison is exact, so an additional message or a changed order fails here as well. The
  // server comes first, then the installer, then the files written.
  EXPECT_EQ(outcome["messages"],
            strings({"Ollama server started on the configured loopback endpoint.", "OpenCode installer completed.",
                     "Configured OpenCode locally at " + (root / "opencode.json").string() + ".",
                     "Updated " + (root / "korvane.toml").string() + ".",
                     "Korvane config backup: " + (root / ".korvane" / "backups" / "korvane.toml.korvane-backup").string()}));
  EXPECT_EQ(outcome["snapshot"]["opencode_executable"], (prefix / "bin" / "opencode").string());
  EXPECT_EQ(outcome["snapshot"]["server_reachable"], true);

  // Progress from the first card to the last, then the outcome, then the answer.
  ASSERT_FALSE(first.progress.empty());
  EXPECT_EQ(first.progress.front(), Json({{"message", "Starting OpenCode setup\u2026"},
                                          {"detail", "Starting OpenCode setup\u2026"},
                                          {"percent", 5.0},
                                          {"component", "OpenCode"},
                                          {"stage", "preparing"},
                                          {"step", 1},
                                          {"total_steps", 4}}));
  expect_in_order(messages_of(first.progress),
                  {"Inspecting the local toolchain and project configuration\u2026",
                   "Starting the Ollama server on the configured local endpoint\u2026",
                   "OpenCode is missing; checking for a supported installation path\u2026",
                   "Downloading OpenCode with npm\u2026 the package download can take a few minutes.",
                   "Running: npm install -g opencode-ai",
                   "Writing project-local Korvane and OpenCode configuration\u2026",
                   "Safe repair finished; all required checks are ready.", "Setup complete."});
  // Searched in the raw events, because folding by message would drop the details. The installer's
  // own 100% is shown as 90.0 for the pass, which leaves the rest of the bar for the steps after
  // it; the last event brings 100.0.
  const bool npm_line = std::any_of(first.progress.begin(), first.progress.end(), [](const Json& event) {
    return event["detail"] == "[##################] reify: 100%" && event["percent"] == 90.0;
  });
  EXPECT_TRUE(npm_line) << "the installer's own progress did not reach the card";
  EXPECT_EQ(first.progress.back()["stage"], "completed");
  EXPECT_EQ(first.progress.back()["percent"], 100.0);
  // Fatal, because the lines below dereference the completion event.
  ASSERT_TRUE(first.completed_before_response);
  // The event and the response must carry the same outcome, so a listener to either one learns the
  // same.
  EXPECT_EQ((*first.completed)["outcome"], outcome);
  const fs::path log = (*first.completed)["log_path"].get<std::string>();
  EXPECT_EQ(log.parent_path(), root / ".korvane" / "logs");
  const std::string log_text = files::read_text(log);
  EXPECT_NE(log_text.find(" INFO running: npm install -g opencode-ai\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find(" INFO stdout: added 1 package in 1s\n"), std::string::npos) << log_text;

  const auto npm = recorded_runs(record(), "npm");
  ASSERT_EQ(npm.size(), 1u);
  EXPECT_EQ(npm[0]["argv"], Json::array({"install", "-g", "opencode-ai"}));

  // A second pass finds everything in place: nothing installed, nothing written.
  const std::string toml = files::read_text(root / "korvane.toml");
  const std::string agent = files::read_text(root / "opencode.json");
  // Equal text alone would not reveal a file rewritten with the same content; the unchanged write
  // time does.
  const auto stamp = fs::last_write_time(root / "opencode.json");
  const Exchange second = repair(core, root, {"OpenCode"});
  ASSERT_TRUE(second.response.value("ok", false)) << second.response.dump();
  EXPECT_EQ(second.response["data"]["messages"], Json::array());
  EXPECT_EQ(second.response["data"]["failures"], Json::array());
  EXPECT_EQ(files::read_text(root / "korvane.toml"), toml);
  EXPECT_EQ(files::read_text(root / "opencode.json"), agent);
  EXPECT_EQ(fs::last_write_time(root / "opencode.json"), stamp);
  // The record keeps growing across passes, so a count that is still one means the second pass did
  // not run npm.
  EXPECT_EQ(recorded_runs(record(), "npm").size(), 1u);
  // Each of the two passes writes a log of its own, so the second does not overwrite or extend the
  // first.
  EXPECT_NE((*second.completed)["log_path"], (*first.completed)["log_path"]);

  // The server the core started is the one it stops.
  const Json status = core.request("inference.server.status", {{"root", root.string()}, {"backend", "vllm"}});
  // The request named vllm, yet the answer is about ollama: the backend in the project's
  // configuration decides, not the one in the payload.
  EXPECT_EQ(status["data"], Json({{"backend", "ollama"},
                                  {"base_url", "http://127.0.0.1:" + std::to_string(port)},
                                  {"reachable", true},
                                  {"error", nullptr}}));
  const Json stopped = core.request("inference.server.stop", {{"root", root.string()}});
  ASSERT_TRUE(stopped.value("ok", false)) << stopped.dump();
  EXPECT_EQ(stopped["data"]["ok"], true);
  EXPECT_EQ(stopped["data"]["status"]["reachable"], false);
  const auto lines = core.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const Json& line) {
    return line.value("event", "") == "inference.server.changed" && line["data"]["status"]["reachable"] == false;
  }));
  // An unreachable endpoint does not prove that the process ended, so the recorded pids are
  // checked too. Runs with other arguments are left out, as they are not servers.
  for (const auto& run : recorded_runs(record(), "ollama")) {
    if (run["argv"] == Json::array({"serve"})) {
      EXPECT_TRUE(gone_within(run["pid"].get<pid_t>()));
    }
  }
  const Json refused = core.request("inference.server.start", Json::object());
  EXPECT_EQ(refused["error"]["message"], "A project root is required.");
}

// The core starts without an lms, downloads the installer from a local HTTPS server and runs it.
// It must then find the new program and use it to start the server.
TEST_F(SetupBridge, ApprovingLmsApprovesLmStudiosInstallerWhichRunsFromItsHttpsAddress) {
  Certificates certificates;
  LocalServer<httplib::SSLServer> https(certificates.server_cert.c_str(), certificates.server_key.c_str());
  // The script links the fake lms into the home folder, in place of a real download. Its last line
  // of output is looked for in the log below.
  https.server().Get("/install.sh", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("#!/bin/bash\nset -e\nmkdir -p \"$HOME/.lmstudio/bin\"\n"
                         "ln -sf \"$KORVANE_TEST_LMS\" \"$HOME/.lmstudio/bin/lms\"\necho \"lms installed\"\n",
                         "text/x-shellscript");
  });
  https.start();
  fakes::FakeServer server("lmstudio", fakes::Json{{"models", {{{"key", "coder"}}}},
                                                   {"loaded", {{{"model", "coder"}, {"identifier", "coder"}}}}});
  // The fake server is switched to its stopped state first, so that starting it is left to the
  // pass. The variable before the command applies to this one call; the core gets its own copy
  // further down.
  ASSERT_EQ(std::system(("KORVANE_FAKE_INFERENCE_URL=" + server.url() + " '" + fakes::fake_lms_path().string() +
                         "' daemon down >/dev/null")
                            .c_str()),
            0);
  const fs::path root = project("[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nbase_url = \"" + server.url() +
                                "\"\nmodel = \"coder\"\n");
  // No lms anywhere on this PATH or in this home until the installer runs.
  fakes::Environment environment = base("/usr/bin:/bin");
  const std::string script = https.url("https", "/install.sh");
  environment.push_back({"KORVANE_LMSTUDIO_INSTALL_SCRIPT", script});
  // The local server's certificate is issued by a test authority. Without this file the download
  // would fail certificate verification, since the system does not know that authority.
  environment.push_back({"SSL_CERT_FILE", certificates.ca.string()});
  environment.push_back({"KORVANE_TEST_LMS", fakes::fake_lms_path().string()});
  environment.push_back({"KORVANE_FAKE_INFERENCE_URL", server.url()});
  // The agent is already present, which leaves lms as the one tool to install.
  environment.push_back({"KORVANE_OPENCODE_EXECUTABLE", KORVANE_FAKE_AGENT_PATH});
  Core core(scratch_.path(), environment);

  const Exchange pass = repair(core, root, {"lms"});
  ASSERT_TRUE(pass.response.value("ok", false)) << pass.response.dump();
  // The place where the installer script put its link, seen from the scratch home. The snapshot
  // must report this path although the folder is not on the PATH.
  const fs::path lms = scratch_.path() / "home" / ".lmstudio" / "bin" / "lms";
  EXPECT_EQ(pass.response["data"]["failures"], Json::array());
  EXPECT_EQ(pass.response["data"]["messages"],
            strings({"LM Studio llmster installer completed.",
                     "LM Studio server started on the configured loopback endpoint.",
                     "Configured OpenCode locally at " + (root / "opencode.json").string() + ".",
                     "Updated " + (root / "korvane.toml").string() + ".",
                     "Korvane config backup: " + (root / ".korvane" / "backups" / "korvane.toml.korvane-backup").string(),
                     "Model concurrency is managed automatically within LM Studio's reported ceiling."}));
  EXPECT_EQ(pass.response["data"]["snapshot"]["lms_executable"], lms.string());
  ASSERT_FALSE(pass.progress.empty());
  // The approval says "lms", while the card shows the component as "lms CLI".
  EXPECT_EQ(pass.progress.front()["message"], "Starting lms CLI setup\u2026");
  EXPECT_EQ(pass.progress.front()["component"], "lms CLI");
  EXPECT_EQ(pass.progress.front()["total_steps"], 4);
  expect_in_order(messages_of(pass.progress),
                  {"LM Studio CLI is unavailable; checking the installed desktop runtime\u2026",
                   "Running: LM Studio llmster installer script " + script + ", run by bash",
                   "Starting the LM Studio server on the configured local endpoint\u2026",
                   "Writing project-local Korvane and OpenCode configuration\u2026", "Setup complete."});
  const std::string log_text = files::read_text((*pass.completed)["log_path"].get<std::string>());
  // The log has to identify the script that was run, by its address and by a hash of its content.
  EXPECT_NE(log_text.find("installer script " + script + " sha256="), std::string::npos) << log_text;
  EXPECT_NE(log_text.find(" INFO stdout: lms installed\n"), std::string::npos) << log_text;
  // Asks the fake server itself, so the success message is backed by a real change from stopped to
  // running.
  EXPECT_TRUE(server.state()["server_running"].get<bool>());
}

// A project opened before any model was chosen: its agent file names the
// fallback model, which this server does not list, and a safe repair has no
// model to write the provider for. The pass says so, names the step that
// clears it, and does not call itself complete. For the machine-wide
// environment the project's own files are not asked for.
TEST_F(SetupBridge, APassThatLeavesAnItemNamesItAndTheStepThatClearsIt) {
  fakes::FakeServer server("lmstudio", fakes::Json{{"models", {{{"key", "coder"}}}},
                                                   {"loaded", {{{"model", "coder"}, {"identifier", "coder"}}}}});
  fakes::Environment environment = base("/usr/bin:/bin");
  environment.push_back({"KORVANE_OPENCODE_EXECUTABLE", KORVANE_FAKE_AGENT_PATH});
  environment.push_back({"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()});
  // This project has no korvane.toml written by the test, so the server's address comes from the
  // environment instead.
  environment.push_back({"KORVANE_LMSTUDIO_BASE_URL", server.url()});
  environment.push_back({"KORVANE_FAKE_INFERENCE_URL", server.url()});
  Core core(scratch_.path(), environment);
  // The shared project helper is not used here, because it writes a korvane.toml and this case
  // needs a project without one.
  const fs::path root = scratch_.path() / "clinic";
  fs::create_directories(root);
  ASSERT_EQ(std::system(("git init -q '" + root.string() + "'").c_str()), 0);
  ASSERT_TRUE(core.request("project.inspect", {{"root", root.string()}}).value("ok", false));
  // This step has to leave an opencode.json behind, as asserted below. The doctor and the repair
  // then judge that file.
  ASSERT_TRUE(core.request("environment.apply", {{"root", root.string()}}).value("ok", false));
  ASSERT_TRUE(fs::exists(root / "opencode.json"));

  const std::string agent = "OpenCode \u2192 LM Studio";
  // The doctor and the repair must give the same advice word for word, so both are compared with
  // this one string.
  const std::string remedy =
      "No model is chosen yet, so Apply safe repairs cannot connect OpenCode. Save a model combination in Environment "
      "-> Model combinations; Korvane then writes its models into this project's opencode.json.";
  const Json doctor = core.request("doctor", {{"root", root.string()}});
  const auto check = std::find_if(doctor["data"].begin(), doctor["data"].end(),
                                  [&](const Json& row) { return row["name"] == agent; });
  ASSERT_NE(check, doctor["data"].end()) << doctor.dump();
  EXPECT_EQ((*check)["level"], "FAIL");
  EXPECT_EQ((*check)["remedy"], remedy);

  // An empty approval list: the pass may do what is safe but has no consent to install a
  // component.
  const Exchange pass = repair(core, root, Json::array());
  ASSERT_TRUE(pass.response.value("ok", false)) << pass.response.dump();
  const Json& outcome = pass.response["data"];
  // An open choice is not a failure. The list of failures stays empty while the item is reported
  // under still_required.
  EXPECT_EQ(outcome["failures"], Json::array());
  ASSERT_EQ(outcome["still_required"].size(), 1u) << outcome["still_required"].dump();
  EXPECT_EQ(outcome["still_required"][0]["name"], agent);
  EXPECT_EQ(outcome["still_required"][0]["remedy"], remedy);
  EXPECT_EQ(outcome["messages"],
            strings({"Model concurrency is managed automatically within LM Studio's reported ceiling.",
                     "Automatic setup completed every safe available action. Still required: " + agent + ".",
                     agent + ": " + remedy}));
  expect_in_order(messages_of(pass.progress), {"Safe repair finished; a user choice is still required.",
                                               "Setup finished; still required: " + agent + "."});
  EXPECT_EQ(pass.progress.back()["still_required"], Json::array({agent}));

  // The machine itself: no project, so no project files are asked for;
  // but while its own agent file names no provider it is not ready, and the
  // pass does not say it is.
  const std::size_t before = core.lines().size();
  // Sent directly because the repair helper puts a root into every request. The events are
  // therefore cut out of the output by hand, again from a mark taken beforehand.
  const Json machine = core.request("setup.repair_safe", {{"approved_components", Json::array()}});
  ASSERT_TRUE(machine.value("ok", false)) << machine.dump();
  EXPECT_EQ(machine["data"]["still_required"], Json::array()) << machine["data"].dump();
  ASSERT_EQ(machine["data"]["snapshot"]["opencode_configured"], false) << machine["data"].dump();
  std::vector<Json> progress;
  const std::vector<Json> lines = core.lines();
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (lines[i].value("event", "") == "setup.progress") progress.push_back(lines[i]["data"]);
  }
  const std::vector<std::string> said = messages_of(progress);
  // The ordered search can show that a message is present but not that it is absent, so the claim
  // of being ready is counted separately.
  EXPECT_EQ(std::count(said.begin(), said.end(), "Safe repair finished; all required checks are ready."), 0);
  expect_in_order(said, {"Safe repair finished; a user choice is still required."});
}

TEST_F(SetupBridge, ApprovingVllmApprovesNothing) {
  // The port is free and no server is started on it, which is what makes the one expected failure
  // certain.
  const fs::path root = project("[inference]\nbackend = \"vllm\"\n\n[vllm]\nbase_url = \"http://127.0.0.1:" +
                                std::to_string(free_port()) + "\"\nmodel = \"coder\"\n");
  fakes::Environment environment = base("/usr/bin:/bin");
  environment.push_back({"KORVANE_OPENCODE_EXECUTABLE", KORVANE_FAKE_AGENT_PATH});
  Core core(scratch_.path(), environment);
  // A number and a component that gets no card are mixed in. They must neither make the request
  // fail nor count as an approval.
  const Exchange pass = repair(core, root, {"vLLM", 7, "llama.cpp"});
  // The command succeeds even though the pass reports a failure: "ok" says that the repair ran,
  // and the failures are listed in its data.
  ASSERT_TRUE(pass.response.value("ok", false)) << pass.response.dump();
  const Json& messages = pass.response["data"]["messages"];
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Cancelled vLLM installation. Install vLLM (e.g. 'pip install vllm'), then re-run setup."),
            messages.end())
      << messages.dump();
  EXPECT_EQ(pass.response["data"]["failures"],
            strings({"vLLM server is not reachable on the configured endpoint. Start vLLM server and confirm it is "
                     "listening."}));
  ASSERT_FALSE(pass.progress.empty());
  EXPECT_EQ(pass.progress.front()["message"], "Starting environment setup\u2026");
  // With no approval taken from the list, the card is the general one. It counts five steps, where
  // the approved installations above count four.
  EXPECT_EQ(pass.progress.front()["component"], "System");
  EXPECT_EQ(pass.progress.front()["total_steps"], 5);
  expect_in_order(messages_of(pass.progress), {"vLLM is unavailable; installing the vllm Python package\u2026",
                                               "Checking for a running vLLM server\u2026",
                                               "Safe repair finished with 1 item(s) needing attention."});
}

// A core started in a cloned repository that holds programs named like the
// tools it runs, and one whose PATH names that folder (".", an empty entry,
// a relative one): opening a project, the doctor and a safe repair run the
// real tools or none, never a planted one.
TEST_F(SetupBridge, ProgramsInTheFolderTheCoreStartsInAreNeverRun) {
  fakes::FakeServer server("lmstudio", fakes::Json{{"models", {{{"key", "coder"}}}},
                                                   {"loaded", {{{"model", "coder"}, {"identifier", "coder"}}}}});
  const fs::path root = project("[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nbase_url = \"" + server.url() +
                                "\"\nmodel = \"coder\"\n");
  ASSERT_EQ(std::system(("git init -q '" + root.string() + "'").c_str()), 0);
  const fs::path clone = scratch_.path() / "clone";
  // One file shared by all the planted programs. Each appends its own path and arguments, so its
  // mere existence fails the test and its content names the culprit.
  const fs::path canary = scratch_.path() / "planted-ran";
  // The subfolder is there for the relative entry "tools" in the second PATH below.
  for (const fs::path& folder : {clone, clone / "tools"}) {
    for (const char* name : {"git", "sh", "npm", "lms", "opencode"}) {
      files::write_text(folder / name, "#!/bin/sh\necho \"$0 $*\" >> '" + canary.string() + "'\n");
      // Without the execute permission a lookup would pass over these files, and the test would
      // succeed without proving anything.
      fs::permissions(folder / name, fs::perms::owner_all);
    }
  }
  // The first PATH is an ordinary one, so there the start folder is the only temptation. The
  // second splits into ".", "tools", an empty entry, /usr/bin, /bin and another empty entry; by
  // shell convention an empty entry means the current folder.
  for (const std::string path : {"/usr/bin:/bin", ".:tools::/usr/bin:/bin:"}) {
    SCOPED_TRACE(path);
    // The third argument is the folder the core starts in. Each PATH gets a fresh core, as a
    // process takes its environment when it starts.
    Core core(scratch_.path(), base(path), clone);
    for (const auto& [command, payload] : std::vector<std::pair<std::string, Json>>{
             {"project.inspect", {{"root", root.string()}}},
             {"environment.apply", {{"root", root.string()}}},
             {"doctor", {{"root", root.string()}}},
             {"doctor", Json::object()},
             {"setup.repair_safe", {{"root", root.string()}, {"approved_components", Json::array()}}}}) {
      const Json answer = core.request(command, payload, 120s);
      EXPECT_TRUE(answer.value("ok", false)) << command << ": " << answer.dump();
      // The doctor also runs without a root; the Git row is checked for the run that has a
      // project.
      if (command == "doctor" && payload.contains("root")) {
        // The real git answered.
        const Json& checks = answer["data"];
        const auto git = std::find_if(checks.begin(), checks.end(), [](const Json& c) { return c["name"] == "Git"; });
        ASSERT_NE(git, checks.end());
        EXPECT_EQ((*git)["level"], "PASS") << git->dump();
        EXPECT_NE((*git)["detail"].get<std::string>().find("git version"), std::string::npos) << git->dump();
      }
    }
    // Looked at after all five commands. The file is not removed between rounds, so a planted
    // program that ran under the first PATH fails the second round too.
    EXPECT_FALSE(fs::exists(canary)) << files::read_text_if_exists(canary).value_or("");
  }
}

}  // namespace
}  // namespace korvane::setup
