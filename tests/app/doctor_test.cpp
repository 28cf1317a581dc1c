// The doctor as the interface asks for it: "doctor" sent to korvane-core,
// with real git, the real agent, the fake LM Studio and its fake `lms`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;
using namespace std::chrono_literals;

// Runs korvane-core as a separate program against fake model servers and checks its doctor report,
// its refusal to start a run without a sandbox, and its health poll. Core assembles the
// environment, numbers each command and waits for the response with the same id; its doctor() also
// checks that the started and updated events came before the answer. The tests then look checks up
// by name with check_named and expect_check. Core is declared after the agent home, state folder
// and project it uses, so it is destroyed before them.
Json lmstudio_script() {
  // The loaded context (65536) differs from the model's maximum (131072), so a "Context length"
  // check of 65536 shows that the loaded instance was read, not the model's limit.
  return Json{{"models", Json::array({{{"key", "coder"}, {"max_context_length", 131072}}})},
              {"loaded", Json::array({{{"model", "coder"}, {"identifier", "coder-1"}, {"context_length", 65536},
                                       {"parallel", 4}}})}};
}

// A git repository whose korvane.toml selects "coder".
fs::path make_project(const fs::path& parent) {
  const fs::path root = parent / "project";
  fs::create_directories(root);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before git or the core can look at it.
  std::ofstream(root / "korvane.toml") << "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nmodel = \"coder\"\n";
  const std::string init = "git init -q '" + root.string() + "'";
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // must return the path.
  EXPECT_EQ(std::system(init.c_str()), 0);
  return root;
}

// Holds one running core and the counter for its command ids. request() returns the raw answer,
// also a refusal; ok() and doctor() expect success and return only the data.
class Core {
 public:
  // `launcher`: a program and its arguments the core is started through.
  Core(const std::string& server_url, const fakes::Environment& lms, const fs::path& state,
       const fakes::AgentHome& home, const fakes::Environment& extra = {}, std::vector<std::string> launcher = {}) {
    fakes::Environment environment = home.environment(Json::object());
    environment.push_back({"KORVANE_STATE_DIR", state.string()});
    environment.push_back({"KORVANE_OPENCODE_EXECUTABLE", fakes::opencode_path().string()});
    environment.push_back({"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()});
    environment.push_back({"KORVANE_LMSTUDIO_BASE_URL", server_url});
    for (const auto& entry : lms) environment.push_back(entry);
    for (const auto& entry : extra) environment.push_back(entry);
    fs::path program = KORVANE_CORE_BINARY;
    // The core's own path becomes the launcher's last argument and the launcher's first element
    // the program to run: {"bwrap", "--"} gives program "bwrap" with arguments {"--", core}.
    // Without a launcher the core is started directly with no arguments.
    if (!launcher.empty()) {
      launcher.push_back(program.string());
      program = launcher.front();
      launcher.erase(launcher.begin());
    }
    driver_ = std::make_unique<runs::Driver>(program, launcher, environment, state / "core.log");
  }

  // The answer's data; the request's events came first, in their order.
  Json doctor(const Json& payload, const std::string& expected_root) {
    // Lines from earlier requests stay in the driver's list, so only those from this index on
    // belong to this request.
    const std::size_t before = driver_->lines().size();
    const Json answer = request("doctor", payload, 120s);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    const auto lines = driver_->lines();
    // The list's size stands for "not found", one past the last valid index.
    std::size_t started = lines.size(), updated = lines.size(), answered = lines.size();
    // Walks from the last line down to `before`, overwriting on each match, so the earliest match
    // of this request remains. With before = 10 and 14 lines it visits 13, 12, 11 and 10.
    for (std::size_t i = lines.size(); i-- > before;) {
      const std::string event = lines[i].value("event", "");
      if (event == "doctor.started") started = i;
      if (event == "doctor.updated") updated = i;
      if (lines[i].value("id", "") == answer.value("id", "")) answered = i;
    }
    // A missing event fails here too: its index is the list's size, which is not less than any
    // index that follows it in the comparison.
    EXPECT_LT(started, updated);
    EXPECT_LT(updated, answered);
    // The expectations above do not stop the function, so an event that was not found must not be
    // used as an index.
    if (started < lines.size()) {
      EXPECT_EQ(lines[started]["data"].value("root", ""), expected_root);
    }
    if (updated < lines.size()) {
      EXPECT_EQ(lines[updated]["data"]["checks"], answer["data"]);
    }
    // An answer without data becomes an empty array, which callers can still search and loop over.
    return answer.value("data", Json::array());
  }

  Json request(const std::string& command, const Json& payload, std::chrono::seconds limit = 60s) {
    const std::string id = "c" + std::to_string(++next_);
    driver_->send(Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    // Events and answers to other ids do not match, so they are passed over while waiting. The
    // limit defaults to 60 seconds; doctor() allows 120.
    return driver_->wait_for(
        [&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; }, limit);
  }

  Json ok(const std::string& command, const Json& payload) {
    const Json answer = request(command, payload);
    // A refusal is recorded with the whole answer, but the call still returns; data that is absent
    // comes back as null.
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("data", Json());
  }

 private:
  // Created in the constructor's body, once the environment and the launcher's arguments are
  // complete.
  std::unique_ptr<runs::Driver> driver_;
  // Incremented before use, so the first id is "c1". Ids are unique within one Core, which is
  // enough since each has its own driver.
  int next_ = 0;
};

// Returns a pointer into `checks`, valid only while that value lives and is unchanged, so pass a
// named variable. The first match wins; null means that no check has the name.
const Json* check_named(const Json& checks, const std::string& name) {
  for (const auto& check : checks) {
    if (check.value("name", "") == name) return &check;
  }
  return nullptr;
}

// Without `detail` only the level is compared, for checks whose text depends on the machine. A
// missing check ends this helper, not the test that called it.
void expect_check(const Json& checks, const std::string& name, const std::string& level,
                  const std::optional<std::string>& detail = std::nullopt) {
  const Json* check = check_named(checks, name);
  ASSERT_NE(check, nullptr) << name << " in " << checks.dump();
  EXPECT_EQ(check->value("level", ""), level) << check->dump();
  if (detail) {
    EXPECT_EQ(check->value("detail", ""), *detail) << check->dump();
  }
}

TEST(CoreDoctor, ReportsTheToolsAndTheServerOfAProject) {
  fakes::FakeServer server("lmstudio", lmstudio_script());
  fakes::AgentHome home;
  files::TemporaryDirectory state, parent;
  const fs::path root = make_project(parent.path());
  // The agent's provider entry for this server and model.
  std::ofstream(root / "opencode.json")
      << Json{{"provider", {{"lmstudio", {{"options", {{"baseURL", server.url() + "/v1"}}},
                                          {"models", {{"coder", Json::object()}}}}}}}}.dump();
  Core core(server.url(), server.lms_environment(), state.path(), home);

  const Json checks = core.doctor({{"root", root.string()}}, root.string());
  ASSERT_TRUE(checks.is_array());
  expect_check(checks, "Git", "PASS");
  // The installed version varies, so only the fixed part of git's own output is looked for.
  EXPECT_NE(check_named(checks, "Git")->value("detail", "").find("git version"), std::string::npos);
  expect_check(checks, "OpenCode", "PASS");
  expect_check(checks, "lms CLI", "PASS");
  expect_check(checks, "LM Studio native API", "PASS", "reachable");
  expect_check(checks, "OpenAI-compatible API", "PASS", "/v1/models usable");
  expect_check(checks, "Loaded models", "PASS", "coder");
  // The key and the identifier both come from the script: model "coder", loaded as "coder-1".
  expect_check(checks, "Selected model", "PASS", "coder (coder-1)");
  expect_check(checks, "Context length", "PASS", "65536");
  expect_check(checks, "OpenCode \u2192 LM Studio", "PASS", "project-local provider configured");
  expect_check(checks, "Korvane configuration", "PASS", "korvane.toml present");
  expect_check(checks, "Git repository", "PASS", root.string());
  expect_check(checks, "Live LM Studio telemetry", "PASS");
  // Counts loaded entries, not their capacity: the script's single instance has parallel 4 and
  // still counts as 1.
  expect_check(checks, "Loaded instances", "PASS", "1");
  // Grouped by stage: the first check is the system's, the last optional.
  EXPECT_EQ(checks.front().value("name", ""), "Operating system");
  EXPECT_EQ(checks.back().value("stage", ""), "Optional");

  // Without a root the doctor looks at the machine-wide environment.
  const std::string environment_root = core.ok("environment.status", Json::object()).value("root", "");
  // doctor() reads a missing root as empty, so an empty expectation would match an event that
  // names no root.
  ASSERT_FALSE(environment_root.empty());
  // The returned checks are not needed; doctor() itself compares the root in the started event.
  core.doctor(Json::object(), environment_root);
}

// Where agents cannot be confined, the doctor says what is missing and how
// to get it, and no run starts, before any agent or worktree; where the
// machine-wide file says agents run unconfined, the doctor warns.
TEST(CoreDoctor, SaysWhenAgentsCannotBeConfinedAndNoRunStarts) {
  fakes::FakeServer server("lmstudio", lmstudio_script());
  fakes::AgentHome home;
  files::TemporaryDirectory scratch;
  // bubblewrap as the kernel answers it where user namespaces are refused.
  const fs::path refusing = scratch.path() / "refusing" / "bwrap";
  // The doctor is expected to quote this line without its "bwrap: " prefix and its final full
  // stop, inside parentheses, as the second case's `problem` shows.
  files::write_text(refusing, "#!/bin/sh\necho 'bwrap: No permissions to create new namespace, likely because the "
                              "kernel does not allow non-privileged user namespaces.' >&2\nexit 1\n");
  // The script has to be executable to be started as a program.
  fs::permissions(refusing, fs::perms::owner_all);
  // A case breaks the sandbox through the environment or through the launcher. Problem and remedy
  // are kept apart because the doctor reports them in two fields, while run.start joins them into
  // one message.
  struct Case {
    std::string name;
    fakes::Environment environment;
    std::vector<std::string> launcher;
    std::string problem;
    std::string remedy;
  };
  // In the first case the bind of /dev/null must follow the bind of "/", since bwrap applies them
  // in order and the later one covers the real program. In the second the refusing script's folder
  // leads PATH, so it is found first, and the rest of PATH stays available for the other tools.
  // The first case's launcher is used again after the loop, so keep it in front.
  const std::vector<Case> cases = {
      {"not installed", {},
       // Started where the system's bubblewrap is an empty file.
       {"/usr/bin/bwrap", "--dev-bind", "/", "/", "--ro-bind", "/dev/null", "/usr/bin/bwrap", "--"},
       "bubblewrap (bwrap) is not installed.",
       "Install it with your package manager (on Debian or Ubuntu: sudo apt install bubblewrap), or, to run agents "
       "unconfined knowingly, set unconfined = true under [worker] in the machine-wide korvane.toml."},
      {"namespaces refused",
       {{"PATH", refusing.parent_path().string() + ":" + std::getenv("PATH")}},
       {},
       "bubblewrap is installed but could not set up a sandbox here (No permissions to create new namespace, likely "
       "because the kernel does not allow non-privileged user namespaces).",
       "Allow unprivileged user namespaces for bwrap (the kernel setting kernel.unprivileged_userns_clone, or an "
       "AppArmor profile for bwrap on Ubuntu), or, to run agents unconfined knowingly, set unconfined = true under "
       "[worker] in the machine-wide korvane.toml."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files::TemporaryDirectory state, parent;
    const fs::path root = make_project(parent.path());
    // The commit follows the staging and brings its own name and email, so it does not depend on
    // the machine's git settings.
    for (const char* command : {"add -A", "-c user.name=Test -c user.email=test@example.invalid commit -q -m Start"}) {
      EXPECT_EQ(std::system(("git -C '" + root.string() + "' " + command).c_str()), 0);
    }
    Core core(server.url(), server.lms_environment(), state.path(), home, c.environment, c.launcher);
    const Json checks = core.doctor({{"root", root.string()}}, root.string());
    expect_check(checks, "Agent sandbox", "FAIL", c.problem);
    const fs::path machine_file = state.path() / "environment" / "korvane.toml";
    // The doctor adds the machine-wide file's path to the remedy; the message from run.start below
    // ends without it.
    EXPECT_EQ(check_named(checks, "Agent sandbox")->value("remedy", ""),
              c.remedy + " That file is " + machine_file.string() + ".");

    const Json plan = {{"goal", "Alpha"}, {"tasks", Json::array({runs::task("alpha", "Create alpha")})}};
    // Creating the run is expected to succeed even here; only starting it is refused.
    const Json created = core.ok("run.create", {{"root", root.string()}, {"plan", plan}});
    const Json started = core.request("run.start", {{"root", root.string()}, {"run_id", created["run_id"]}});
    // The default is true, so an answer that lacks "ok" fails instead of passing for a refusal.
    EXPECT_FALSE(started.value("ok", true));
    EXPECT_EQ(started["error"]["message"], "Agents cannot be confined to their worktrees: " + c.problem + " " + c.remedy);
    EXPECT_FALSE(fs::exists(root / ".korvane" / "worktrees" / created["run_id"].get<std::string>()));
  }

  // Said knowingly, in the machine-wide file.
  files::TemporaryDirectory state, parent;
  const fs::path root = make_project(parent.path());
  // Written before the core starts, into the same state folder it is given.
  fakes::run_agents_unconfined(state.path());
  // The launcher still hides bubblewrap, so the setting alone turns the first case's FAIL into a
  // WARN.
  Core core(server.url(), server.lms_environment(), state.path(), home, {}, cases.front().launcher);
  const Json checks = core.doctor({{"root", root.string()}}, root.string());
  expect_check(checks, "Agent sandbox", "WARN",
               "off: worker.unconfined is set, so agents and their commands run with your full access");
}

TEST(CoreDoctor, ADownServerFailsTheServerCheckAndSkipsTheModels) {
  std::string url;
  fakes::Environment lms;
  {
    // A port that just stopped listening.
    fakes::FakeServer gone("lmstudio", lmstudio_script());
    // The address and environment are copied out because the server is destroyed at the end of
    // this block.
    url = gone.url();
    lms = gone.lms_environment();
  }
  fakes::AgentHome home;
  files::TemporaryDirectory state, parent;
  const fs::path root = make_project(parent.path());
  Core core(url, lms, state.path(), home);

  const Json checks = core.doctor({{"root", root.string()}}, root.string());
  const Json* down = check_named(checks, "LM Studio server");
  ASSERT_NE(down, nullptr) << checks.dump();
  EXPECT_EQ(down->value("level", ""), "FAIL");
  EXPECT_EQ(down->value("stage", ""), "Runtime");
  EXPECT_NE(down->value("detail", "").find("LM Studio"), std::string::npos) << down->dump();
  // rfind with position 0 can only match at the start, so this tests a prefix and leaves the rest
  // of the remedy open.
  EXPECT_EQ(down->value("remedy", "").rfind("Open LM Studio and start its local server", 0), 0u);
  for (const auto& check : checks) {
    EXPECT_NE(check.value("stage", ""), "Model") << check.dump();
    EXPECT_NE(check.value("name", ""), "LM Studio native API");
  }
  // Checks that do not need the server are still reported, while "Loaded instances" is left out
  // altogether rather than marked as failed.
  expect_check(checks, "Fleet support", "PASS");
  EXPECT_EQ(check_named(checks, "Loaded instances"), nullptr);
  expect_check(checks, "Git", "PASS");
}

// The health poll's answer speaks for the doctor's checks of the server it
// looked at: it carries them as a doctor run words them, and the ids of the
// doctor's checks they replace, against each backend's fake server while it
// answers and once it has gone.
TEST(CoreHealth, CarriesTheDoctorsChecksOfTheServerItLookedAt) {
  struct Row {
    std::string name;
    std::string level;
    std::string detail;
  };
  struct Case {
    std::string backend;
    std::string url_variable;
    Json script;
    std::vector<Row> answering;  // the live checks, in their order
  };
  // A model is listed but none is loaded. LM Studio then fails two checks, while llama.cpp and
  // vLLM pass with the same script because their rows speak of available models.
  const Json idle = {{"models", Json::array({{{"key", "coder"}}})}};
  const std::vector<Case> cases = {
      {"lmstudio",
       "KORVANE_LMSTUDIO_BASE_URL",
       lmstudio_script(),
       {{"LM Studio native API", "PASS", "reachable \u00b7 live check"},
        {"Loaded models", "PASS", "coder"},
        {"Selected model", "PASS", "coder (coder-1)"}}},
      {"lmstudio",
       "KORVANE_LMSTUDIO_BASE_URL",
       idle,
       {{"LM Studio native API", "PASS", "reachable \u00b7 live check"},
        {"Loaded models", "FAIL", "none loaded"},
        {"Selected model", "FAIL", "no model is selected for this project"}}},
      {"ollama",
       "KORVANE_OLLAMA_BASE_URL",
       lmstudio_script(),
       {{"Ollama native API", "PASS", "reachable \u00b7 live check"},
        {"Available models", "PASS", "coder"},
        {"Selected model", "PASS", "coder (available)"}}},
      {"llamacpp",
       "KORVANE_LLAMACPP_BASE_URL",
       idle,
       {{"llama.cpp native API", "PASS", "reachable \u00b7 live check"},
        {"Available models", "PASS", "coder"},
        {"Selected model", "PASS", "coder (available)"}}},
      {"vllm",
       "KORVANE_VLLM_BASE_URL",
       idle,
       {{"vLLM native API", "PASS", "reachable \u00b7 live check"},
        {"Available models", "PASS", "coder"},
        {"Selected model", "PASS", "coder (available)"}}},
  };
  // "server" is listed although no live check has that id: when the server answers, an earlier
  // failed server check is replaced by nothing. The order counts, as the arrays are compared
  // whole.
  const Json answering_ids = {"native_api", "models", "selected_model", "server"};
  // One failed "server" check takes the place of these fourteen, since none of the others can be
  // vouched for while the server is silent.
  const Json silent_ids = {"native_api",          "models",           "selected_model", "context_length",
                           "runtime_format",      "openai_api",       "server",         "telemetry",
                           "downloaded_models",   "loaded_instances", "duplicate_instances",
                           "planner_model",       "fast_pool",        "strong_pool"};
  fakes::AgentHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.script.dump());
    // A new state folder for each case keeps the backend configured in one from carrying over to
    // the next.
    files::TemporaryDirectory state;
    // Held in an optional so that the test can destroy the server halfway through while the core
    // keeps running.
    std::optional<fakes::FakeServer> server(std::in_place, c.backend, c.script);
    // The server's address is also passed under the backend's own variable. For LM Studio that
    // repeats the same value, so the duplicate makes no difference.
    Core core(server->url(), server->lms_environment(), state.path(), home, {{c.url_variable, server->url()}});
    core.ok("inference.configure", {{"backend", c.backend}});
    const std::string environment_root = core.ok("environment.status", Json::object()).value("root", "");

    // Each live check is the doctor's, but that the native API's says it was a live look.
    const auto expect_the_doctors = [&](const Json& live) {
      // Runs the doctor anew on each call, so the comparison holds only while the server is in the
      // same state as when `live` was taken.
      const Json doctor = core.doctor(Json::object(), environment_root);
      for (const Json& check : live) {
        const auto same = std::find_if(doctor.begin(), doctor.end(),
                                       [&](const Json& found) { return found["id"] == check["id"]; });
        ASSERT_NE(same, doctor.end()) << check.dump();
        Json expected = *same;
        // The live detail reads "reachable · live check", so this one field is taken from the live
        // check; the other fields must match exactly.
        if (check["id"] == "native_api") expected["detail"] = check["detail"];
        EXPECT_EQ(check, expected);
      }
    };

    const Json answer = core.ok("inference.health", Json::object());
    EXPECT_EQ(answer.value("reachable", false), true) << answer.dump();
    EXPECT_EQ(answer["replaces"], answering_ids);
    // Fatal on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(answer["checks"].size(), c.answering.size()) << answer.dump();
    for (std::size_t i = 0; i < c.answering.size(); ++i) {
      const Json& check = answer["checks"][i];
      EXPECT_EQ(check.value("name", ""), c.answering[i].name);
      EXPECT_EQ(check.value("level", ""), c.answering[i].level) << check.dump();
      EXPECT_EQ(check.value("detail", ""), c.answering[i].detail) << check.dump();
      // A failing check says what to do; a passing one has nothing to say.
      EXPECT_EQ(check["remedy"].is_string(), c.answering[i].level == "FAIL") << check.dump();
    }
    // Has to come before the server is destroyed, or the doctor would report it as down.
    expect_the_doctors(answer["checks"]);

    server.reset();
    const Json silent = core.ok("inference.health", Json::object());
    EXPECT_EQ(silent.value("reachable", true), false) << silent.dump();
    EXPECT_EQ(silent["replaces"], silent_ids);
    ASSERT_EQ(silent["checks"].size(), 1u) << silent.dump();
    const Json& down = silent["checks"][0];
    EXPECT_EQ(down.value("id", ""), "server");
    // The backend's display name is cut from its first row: "llama.cpp native API" becomes
    // "llama.cpp", giving "llama.cpp server".
    EXPECT_EQ(down.value("name", ""), c.answering[0].name.substr(0, c.answering[0].name.find(" native API")) + " server");
    EXPECT_EQ(down.value("level", ""), "FAIL");
    EXPECT_EQ(down.value("backend", ""), c.backend);
    EXPECT_EQ(down["detail"], silent["error"]);
    EXPECT_TRUE(down["remedy"].is_string()) << down.dump();
    // With the server gone the doctor still answers successfully and must word the failed server
    // check exactly as the poll did.
    expect_the_doctors(silent["checks"]);
  }
}

}  // namespace
}  // namespace korvane::app
