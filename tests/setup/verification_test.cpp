// "Verify setup" end to end: "smoke.start" over the bridge of korvane-core
// against the fake LM Studio and the real coding agent, and the chain's
// stops when the server is gone; and the same chain as the topology
// calibration's agent check of each layout it shortlists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/smoke/smoke.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/setup/setup_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Hello</title></head>\n<body><h1>Hello World</h1></body>\n"
    "</html>\n";

// The fake LM Studio: one loaded model "coder" that answers the direct
// request with the marker, an agent session that writes the page, and a
// reviewer that approves it.
Json verification_script() {
  const Json agents = Json::array(
      {{{"match", "Create the Hello World page"},
        {"steps", Json::array({{{"tool", "write"}, {"args", {{"filePath", "index.html"}, {"content", kPage}}}},
                               "Wrote index.html."})}}});
  const Json chats = Json::array({{{"match", "Reply with exactly KORVANE_DIRECT_OK"},
                                   {"replies", Json::array({"KORVANE_DIRECT_OK"})}}});
  return runs::fake_server_script(agents, chats);
}

const char* const kLinkedPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Hello</title><link rel=\"stylesheet\" href=\"styles.css\">"
    "</head>\n<body><main><h1>Hello World</h1></main></body>\n</html>\n";

// The same, with the parallel fixture's other two tasks, the direct
// benchmark's requests answered with enough tokens to be timed, and the
// one model "coder" in a fleet of its own that may serve two workers: its
// layouts are one instance with one worker and with two.
Json topology_script() {
  const auto writes = [](const std::string& title, const std::string& file, const std::string& content) {
    return Json{{"match", "Task: " + title + "\n"},
                {"steps", Json::array({{{"tool", "write"}, {"args", {{"filePath", file}, {"content", content}}}},
                                       "Wrote " + file + "."})}};
  };
  const Json agents = Json::array(
      {writes("Create the Hello World page", "index.html", kPage),
       writes("Create minimal page styles", "styles.css",
              "body { font-family: system-ui, sans-serif; }\nmain { display: grid; place-items: center; }\n"),
       writes("Connect and verify the page", "index.html", kLinkedPage)});
  const Json chats = Json::array({{{"match", "Reply with exactly KORVANE_DIRECT_OK"},
                                   {"replies", Json::array({"KORVANE_DIRECT_OK"})}},
                                  {{"match", "Korvane fleet calibration"}, {"replies", Json::array({{{"tokens", 32}}})}}});
  return runs::fake_server_script(agents, chats);
}

const char* const kCoderFleet = R"([fleet]
enabled = true
max_loaded_instances = 1

[[fleet.models]]
name = "coder"
model = "coder"
tier = "strong"
roles = ["planner", "worker", "reviewer"]
)";

std::vector<std::string> names_of(const Json& steps) {
  std::vector<std::string> names;
  for (const Json& step : steps) names.push_back(step["name"]);
  return names;
}

// Folders the verification left in the temporary folder.
std::vector<fs::path> fixtures_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with("korvane-mvp-smoke-")) found.push_back(entry.path());
  }
  return found;
}

class Verification : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(fakes::opencode_path().c_str(), X_OK) != 0) GTEST_SKIP() << "the pinned opencode is not installed";
    server = std::make_unique<fakes::FakeServer>("lmstudio", verification_script());
    runs::ProjectOptions options;
    options.agent = fakes::opencode_path().string();
    project.configure(*server, options);
    fs::create_directories(temporary());
    environment = {{"HOME", (scratch.path() / "home").string()},
                   {"PATH", fakes::fake_tools_folder().string() + ":/usr/bin:/bin"},
                   {"TMPDIR", temporary().string()},
                   {"KORVANE_OPENCODE_EXECUTABLE", std::nullopt}};
    for (auto& change : server->lms_environment()) environment.push_back(change);
    for (auto& change : home.environment(Json::object())) {
      if (change.first != "OPENCODE_CONFIG_CONTENT") environment.push_back(change);
    }
  }
  fs::path temporary() const { return scratch.path() / "tmp"; }

  files::TemporaryDirectory scratch;
  runs::Project project;
  fakes::AgentHome home;
  std::unique_ptr<fakes::FakeServer> server;
  fakes::Environment environment;
};

TEST_F(Verification, TheWholeChainPassesEveryStepThenStopsAtTheServerWithItsRemedyOnceTheServerIsGone) {
  Core core(scratch.path(), environment);
  const Json answer = core.request("smoke.start", {{"root", project.root().string()}}, 900s);
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  const Json& result = answer["data"];
  EXPECT_TRUE(result["success"].get<bool>()) << result.dump(2);
  EXPECT_EQ(names_of(result["steps"]),
            (std::vector<std::string>{"Git executable", "LM Studio server", "Direct model inference",
                                      "OpenCode model catalog", "Worktree creation", "Coding worker",
                                      "Admission controller", "Validation", "Merge", "Final test suite"}));
  const std::vector<std::string> layers = {"Git", "LM Studio", "Model", "OpenCode", "Korvane", "Korvane",
                                           "Korvane", "Korvane", "Korvane", "Korvane"};
  for (std::size_t i = 0; i < result["steps"].size(); ++i) {
    const Json& step = result["steps"][i];
    EXPECT_EQ(step["layer"], layers[i]) << step.dump();
    EXPECT_TRUE(step["remedy"].is_null()) << step.dump();
  }
  EXPECT_EQ(result["steps"][7]["detail"], "Every task passed the configured validation command.");
  EXPECT_EQ(result["steps"][9]["detail"], "The deterministic final integration assertions passed.");
  EXPECT_TRUE(result["artifact_directory"].is_null());
  EXPECT_GT(result["duration_seconds"].get<double>(), 0.0);
  // Each step went to the window as it was recorded, in the same order.
  std::vector<Json> streamed;
  for (const Json& event : core.events("smoke.step")) streamed.push_back(event["step"]);
  EXPECT_EQ(Json(streamed), result["steps"]);
  std::vector<std::string> messages;
  for (const Json& event : core.events("smoke.progress")) messages.push_back(event["message"]);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Verifying Git \u2192 LM Studio \u2192 model \u2192 OpenCode \u2192 Korvane\u2026");
  EXPECT_EQ(messages.back(), "System test finished; collecting the final result\u2026");
  EXPECT_TRUE(fixtures_in(temporary()).empty()) << "the throw-away repository was left behind";
  // The direct request was answered by the model, not by an echo.
  bool asked = false;
  for (const Json& request : server->requests()) {
    if (request.dump().find("Reply with exactly KORVANE_DIRECT_OK") != std::string::npos) asked = true;
  }
  EXPECT_TRUE(asked);
  // The user's project is untouched: no run of the verification is stored there.
  EXPECT_FALSE(fs::exists(project.root() / ".korvane" / "runs"));

  server.reset();
  const Json down = core.request("smoke.start", {{"root", project.root().string()}}, 300s);
  ASSERT_TRUE(down["ok"].get<bool>()) << down.dump();
  const Json& failed = down["data"];
  EXPECT_FALSE(failed["success"].get<bool>());
  ASSERT_EQ(names_of(failed["steps"]), (std::vector<std::string>{"Git executable", "LM Studio server"}));
  const Json& step = failed["steps"][1];
  EXPECT_FALSE(step["success"].get<bool>());
  EXPECT_EQ(step["layer"], "LM Studio");
  EXPECT_EQ(step["remedy"], "Open LM Studio, start its local server on the configured endpoint, then retry.");
  EXPECT_FALSE(step["detail"].get<std::string>().empty());
  EXPECT_TRUE(fixtures_in(temporary()).empty());
}

// "fleet.calibration.start" with its agent check on: each shortlisted
// layout goes through the whole chain with the real agent, shaped like the
// layout (the fixed scheduler at its workers, the parallel fixture where it
// has two), its answer is recorded on the layout, and the layout is chosen
// for its end-to-end time, not provisionally. A run created afterwards
// starts at the chosen layout's workers.
TEST_F(Verification, TheTopologyCalibrationChecksEachShortlistedLayoutWithTheAgentAndChoosesByIt) {
  server->set_script(topology_script());
  runs::ProjectOptions options;
  options.agent = fakes::opencode_path().string();
  options.max_agents = 2;
  options.extra_toml = kCoderFleet;
  project.configure(*server, options);
  Core core(scratch.path(), environment);
  const Json answer = core.request("fleet.calibration.start", {{"root", project.root().string()}, {"repetitions", 1}},
                                   1200s);
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();

  const Json profile = Json::parse(files::read_text(project.root() / ".korvane" / "fleet.json"));
  const Json& tested = profile["tested_topologies"];
  ASSERT_EQ(tested.size(), 2u) << profile.dump(2);
  std::map<std::string, Json> by_id;
  for (const Json& result : tested) by_id[result["candidate"]["id"]] = result;
  ASSERT_EQ(by_id.count("single-1x-w1") + by_id.count("single-1x-w2"), 2u) << tested.dump(2);
  // A pass needs the whole chain: for the two-worker layout, two agents at
  // work at once.
  for (const auto& [id, result] : by_id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(result["pass_rate"], 1.0) << result.dump(2);
    EXPECT_GT(result["median_completion_seconds"].get<double>(), 0.0);
    EXPECT_EQ(result["candidate"]["feasibility_reason"], "within configured bounds; agent retries=0");
  }
  // The answer is on the candidate itself, so the generated list shows it too.
  for (const Json& candidate : profile["candidate_topologies"]) {
    EXPECT_EQ(candidate["feasibility_reason"], "within configured bounds; agent retries=0") << candidate.dump();
  }
  EXPECT_EQ(profile["selection_reason"],
            "Validation and measurement repeatability remained acceptable; selected the lowest measured end-to-end "
            "completion time, using resource pressure only as a tie breaker.");
  const Json chosen = profile["recommended_topology"];
  // The answer names the choice, for the window to show.
  EXPECT_EQ(answer["data"]["recommended_topology"], chosen);
  EXPECT_EQ(answer["data"]["selection_reason"], profile["selection_reason"]);
  const auto faster = std::min_element(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) {
    return a.second["median_completion_seconds"].template get<double>() <
           b.second["median_completion_seconds"].template get<double>();
  });
  EXPECT_EQ(chosen["id"], faster->first);

  // Each check was announced, went through the chain and said how it ended.
  std::vector<std::string> messages;
  for (const Json& sample : core.events("calibration.sample")) messages.push_back(sample["message"]);
  const auto said = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  };
  for (const auto& [id, result] : by_id) {
    EXPECT_TRUE(said(id + " passed the agent check.")) << id;
    EXPECT_TRUE(said(id + " \u00b7 System test finished; collecting the final result\u2026")) << id;
  }
  EXPECT_TRUE(said("Checking " + tested[0]["candidate"]["id"].get<std::string>() + " with the coding agent (1/2)") ||
              said("Checking " + tested[1]["candidate"]["id"].get<std::string>() + " with the coding agent (1/2)"));
  EXPECT_TRUE(said("Measuring " + tested[0]["candidate"]["id"].get<std::string>() + " (1/2)"));
  EXPECT_TRUE(fixtures_in(temporary()).empty()) << "a throw-away repository was left behind";
  EXPECT_FALSE(fs::exists(project.root() / ".korvane" / "runs"));

  // A fleet run starts at the chosen layout's workers.
  const Json plan = {{"goal", "Write the modules"},
                     {"tasks", Json::array({runs::task("alpha", "Create alpha"), runs::task("beta", "Create beta")})}};
  const Json created = core.request("run.create", {{"root", project.root().string()}, {"plan", plan}}, 300s);
  ASSERT_TRUE(created["ok"].get<bool>()) << created.dump();
  EXPECT_EQ(created["data"]["target_concurrency"], chosen["total_workers"]) << created["data"].dump(2);
}

// The library's own entry, where a kept fixture is asked for: it stays on
// disk and the result names it; without the ask it is gone.
TEST_F(Verification, AKeptFixtureStaysOnDiskAndIsNamedAndAnUnkeptOneIsRemoved) {
  server.reset();
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    ScopedVariable tmp("TMPDIR", temporary().string());
    smoke::SmokeOptions options;
    options.root = project.root();
    options.keep_fixture = keep;
    const smoke::SmokeTestResult result = async::run_blocking(smoke::run_mvp_smoke_test(options));
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.steps.size(), 2u);
    const std::vector<fs::path> left = fixtures_in(temporary());
    if (keep) {
      ASSERT_TRUE(result.artifact_directory);
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(fs::path(*result.artifact_directory), left[0]);
      fs::remove_all(left[0]);
    } else {
      EXPECT_FALSE(result.artifact_directory);
      EXPECT_TRUE(left.empty());
    }
  }
}

}  // namespace
}  // namespace korvane::setup
