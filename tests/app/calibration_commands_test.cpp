// "calibration.start", "fleet.calibration.start" and "report.get" answered
// by korvane-core as a whole program, against the fake LM Studio server and
// the fake `lms`: their events and refusals, a cancelled and a killed
// calibration, and a run created afterwards that starts from the measured
// profile.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/app/fleet_core.hpp"
#include "tests/calibration/calibration_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;
using namespace std::chrono_literals;

const char* const kEnvironment =
    "[lmstudio]\nmodel = \"pub/coder\"\ntelemetry_poll_seconds = 0.25\n\n[calibration]\nrepetitions = 2\n";

std::string run_git(const fs::path& folder, const std::string& arguments) {
  const std::string command = "git -C '" + folder.string() + "' " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? "ok" : "failed";
}

class CalibrationCommands : public ::testing::Test {
 protected:
  void start(const Json& script, const std::string& toml = kEnvironment) {
    fleet_ = std::make_unique<FleetCore>(script, toml);
  }
  FleetCore& core() { return *fleet_; }
  fs::path environment_root() const { return fleet_->environment_root(); }

  std::string send(const std::string& command, const Json& payload = Json::object()) {
    const std::string id = "k" + std::to_string(++sent_);
    fleet_->core->send(Json{{"id", id}, {"command", command}, {"payload", payload}}.dump());
    return id;
  }
  Json response(const std::string& id, std::chrono::seconds limit = 300s) {
    return fleet_->core->wait_for(
        [&](const Json& line) { return line.value("type", "") == "response" && line.value("id", "") == id; }, limit);
  }
  Json event_after(const std::string& name, const std::function<bool(const Json&)>& match = {}) {
    return fleet_->core->wait_for([&](const Json& line) {
      return line.value("event", "") == name && (!match || match(line.value("data", Json::object())));
    });
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& line : fleet_->core->lines()) {
      if (line.value("event", "") == name) out.push_back(line.value("data", Json::object()));
    }
    return out;
  }
  std::vector<fs::path> calibration_folders() const {
    std::vector<fs::path> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(environment_root() / ".korvane" / "calibration", error)) {
      out.push_back(entry.path());
    }
    return out;
  }
  std::vector<std::string> calibration_instances() const {
    std::vector<std::string> out;
    const Json state = fleet_->server->state();
    for (const Json& instance : state["instances"]) {
      const std::string id = instance["identifier"];
      if (id.starts_with("korvane-cal-")) out.push_back(id);
    }
    return out;
  }

  std::unique_ptr<FleetCore> fleet_;
  int sent_ = 0;
};

TEST_F(CalibrationCommands, CalibratesThenARunStartsFromTheMeasuredProfile) {
  start(calibration::fixture::knee_script(4, 48));
  const Json answer = response(send("calibration.start", {{"quick", true}, {"max_agents", "eight"}}));
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const fs::path folder = answer["data"]["directory"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), environment_root() / ".korvane" / "calibration");

  // A max_agents that is not a whole number above 0 is not used.
  EXPECT_EQ(events("calibration.started"), (std::vector<Json>{Json{{"quick", true}, {"max_agents", nullptr}}}));
  std::vector<std::string> messages;
  for (const Json& sample : events("calibration.sample")) messages.push_back(sample["message"]);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Connecting to LM Studio…");
  EXPECT_EQ(messages[1], "Warming up pub/coder…");
  EXPECT_TRUE(messages[2].starts_with("pub/coder: concurrency ")) << messages[2];
  EXPECT_TRUE(messages[2].ends_with(" (1/8)")) << messages[2];
  EXPECT_EQ(messages.back(), "Calibration complete: " + folder.string());
  EXPECT_EQ(events("calibration.completed"), (std::vector<Json>{Json{{"directory", folder.string()}}}));

  const Json report = response(send("report.get"));
  ASSERT_TRUE(report.value("ok", false)) << report.dump();
  EXPECT_EQ(report["data"]["directory"], folder.string());
  EXPECT_EQ(report["data"]["report"], Json::parse(files::read_text(folder / "aggregate.json")));
  const Json profile = report["data"]["report"]["profile"];
  // The fake serves four at once: the measured start is the knee or a
  // level beside it, never the unmeasured default of one.
  const int measured = profile["recommended_starting_concurrency"];
  ASSERT_TRUE(measured == 2 || measured == 4 || measured == 8) << profile.dump();

  // A project opened now takes the machine's profile, and its adaptive run
  // starts at the measured concurrency rather than at 1.
  files::TemporaryDirectory parent;
  const Json project = core().call("project.create", {{"parent", parent.path().string()}, {"name", "app"}});
  ASSERT_TRUE(project.value("ok", false)) << project.dump();
  const fs::path root = project["data"]["path"].get<std::string>();
  ASSERT_TRUE(core().call("environment.apply", {{"root", root.string()}}).value("ok", false));
  EXPECT_EQ(Json::parse(files::read_text(root / ".korvane" / "capacity.json")), profile);
  ASSERT_EQ(run_git(root, "add -A"), "ok");
  run_git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'Set up'");
  const Json plan = {{"goal", "Write the modules"},
                     {"tasks", Json::array({runs::task("alpha", "Create alpha", {}), runs::task("beta", "Create beta", {})})}};
  const Json created = core().call("run.create", {{"root", root.string()}, {"plan", plan}, {"mode", "adaptive"}});
  ASSERT_TRUE(created.value("ok", false)) << created.dump();
  EXPECT_EQ(created["data"]["scheduler"], "adaptive");
  // The start is the measurement, held to what the instance serves at once.
  EXPECT_EQ(created["data"]["target_concurrency"], std::min(measured, 4));
}

TEST_F(CalibrationCommands, ReportGetReadsOnlyTheEnvironmentsCalibrations) {
  start(calibration::fixture::knee_script(2, 48));
  // An active combination that was never measured answers for itself.
  const std::string id = "aaaaaaaaaaaa";
  write_file(environment_root() / ".korvane" / "model-combinations.json",
             Json{{"version", 1},
                  {"active_id", id},
                  {"combinations", Json::array({Json{{"id", id},
                                                     {"name", "coder"},
                                                     {"fleet", {{"enabled", false}, {"models", Json::array()}}},
                                                     {"capacity_profile", nullptr},
                                                     {"calibration_report", nullptr},
                                                     {"measured_at", nullptr}}})}}
                 .dump());
  const Json unmeasured = response(send("report.get"));
  EXPECT_EQ(unmeasured["error"]["code"], "not_found") << unmeasured.dump();
  EXPECT_EQ(unmeasured["error"]["message"], "the selected model combination has not been measured yet");

  const Json calibrated = response(send("calibration.start", {{"quick", true}, {"max_agents", 4}}));
  ASSERT_TRUE(calibrated.value("ok", false)) << calibrated.dump();
  EXPECT_EQ(events("calibration.started").back(), (Json{{"quick", true}, {"max_agents", 4}}));
  const std::string folder = calibrated["data"]["directory"];

  // The calibration went into the active combination with its report.
  const Json active = response(send("report.get"));
  ASSERT_TRUE(active.value("ok", false)) << active.dump();
  EXPECT_EQ(active["data"]["combination_id"], id);
  EXPECT_EQ(active["data"]["directory"], (environment_root() / ".korvane" / "model-combinations.json").string());
  EXPECT_EQ(active["data"]["report"], Json::parse(files::read_text(fs::path(folder) / "aggregate.json")));
  EXPECT_EQ(active["data"]["report"]["max_agents"], 4);
  // The calibration's own folder, where its report page lies.
  EXPECT_EQ(active["data"]["calibration_directory"], folder);

  const Json named = response(send("report.get", {{"directory", folder}}));
  ASSERT_TRUE(named.value("ok", false)) << named.dump();
  EXPECT_EQ(named["data"]["directory"], folder);
  EXPECT_FALSE(named["data"].contains("combination_id"));

  // Anything else is refused before it is read.
  files::TemporaryDirectory outside;
  write_file(outside.path() / "aggregate.json", R"({"secret": true})");
  for (const std::string& elsewhere :
       {outside.path().string(), std::string("/etc"), std::string("../../.."), folder + "/..",
        (environment_root() / ".korvane").string()}) {
    const Json refused = response(send("report.get", {{"directory", elsewhere}}));
    EXPECT_EQ(refused["error"]["code"], "invalid_argument") << elsewhere << ": " << refused.dump();
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("is not one of them"), std::string::npos);
  }
  const Json missing = response(send("report.get", {{"directory", folder + "-gone"}}));
  EXPECT_EQ(missing["error"]["code"], "not_found") << missing.dump();
}

// A combination is made from the page's fleet, measured by the next
// calibration, and brings its measurement back when it is selected again.
TEST_F(CalibrationCommands, ACombinationIsMadeMeasuredAndRestored) {
  start(calibration::fixture::knee_script(2, 48));
  const Json fleet = Json::parse(R"json({"enabled": true, "models": [
    {"name": "coder", "model": "pub/coder", "tier": "strong", "roles": ["planner", "worker", "reviewer"]}]})json");
  const Json saved = response(send("fleet.combination.save", {{"fleet", fleet}, {"name", "Coder"}}));
  ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
  const std::string id = saved["data"]["combination"]["id"];
  EXPECT_EQ(saved["data"]["combination"]["capacity"], "missing");

  const Json calibrated = response(send("calibration.start", {{"quick", true}, {"max_agents", 4}}));
  ASSERT_TRUE(calibrated.value("ok", false)) << calibrated.dump();
  const fs::path folder = calibrated["data"]["directory"].get<std::string>();
  const Json aggregate = Json::parse(files::read_text(folder / "aggregate.json"));

  const Json report = response(send("report.get"));
  ASSERT_TRUE(report.value("ok", false)) << report.dump();
  EXPECT_EQ(report["data"]["combination_id"], id);
  EXPECT_EQ(report["data"]["report"], aggregate);
  const Json status = response(send("fleet.status"));
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  ASSERT_EQ(status["data"]["combinations"].size(), 1u);
  const Json listed = status["data"]["combinations"][0];
  EXPECT_EQ(listed["id"], id);
  EXPECT_EQ(listed["capacity"], "current");
  EXPECT_EQ(listed["recommended_starting_concurrency"], aggregate["profile"]["recommended_starting_concurrency"]);

  // Another calibration's profile in its place, then the combination is
  // selected: its own measurement is what the environment has again.
  const fs::path capacity = environment_root() / ".korvane" / "capacity.json";
  write_file(capacity, R"({"measured_models": ["someone/else"]})");
  const Json selected = response(send("fleet.combination.select", {{"combination_id", id}}));
  ASSERT_TRUE(selected.value("ok", false)) << selected.dump();
  EXPECT_EQ(Json::parse(files::read_text(capacity)), aggregate["profile"]);
}

TEST_F(CalibrationCommands, ACancelledCalibrationKeepsThePreviousProfile) {
  start(calibration::fixture::knee_script(4, 48));
  const std::string first = send("calibration.start", {{"quick", true}});
  event_after("calibration.sample",
              [](const Json& data) { return data.value("message", "").find("(2/") != std::string::npos; });
  ASSERT_TRUE(response(send("command.cancel", {{"request_id", first}})).value("ok", false));
  const Json cancelled = response(first);
  EXPECT_EQ(cancelled["error"]["code"], "cancelled") << cancelled.dump();
  EXPECT_TRUE(events("calibration.completed").empty());

  ASSERT_EQ(calibration_folders().size(), 1u);
  const fs::path partial = calibration_folders().front();
  EXPECT_TRUE(fs::exists(partial / "manifest.json"));
  EXPECT_FALSE(fs::exists(partial / "aggregate.json"));
  EXPECT_FALSE(fs::exists(environment_root() / ".korvane" / "capacity.json"));
  const Json none = response(send("report.get"));
  EXPECT_EQ(none["error"]["code"], "not_found");
  EXPECT_EQ(none["error"]["message"], "no calibration report found; run korvane calibrate");

  const Json again = response(send("calibration.start", {{"quick", true}}));
  ASSERT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_EQ(response(send("report.get"))["data"]["directory"], again["data"]["directory"]);
}

TEST_F(CalibrationCommands, AKilledCoreLeavesNothingTheNextCalibrationTripsOver) {
  start(calibration::fixture::two_model_script(/*load_seconds=*/0.2));
  files::TemporaryDirectory project;
  write_file(project.path() / "korvane.toml", R"([lmstudio]
telemetry_poll_seconds = 0.25

[worker]
max_agents = 3

[fleet]
enabled = true
max_loaded_instances = 3

[[fleet.models]]
name = "strong"
model = "pub/strong"
tier = "strong"
roles = ["planner", "worker", "reviewer"]
parallel_limit = 2

[[fleet.models]]
name = "fast"
model = "pub/fast"
tier = "fast"
parallel_limit = 1
)");
  const Json payload = {{"root", project.path().string()}, {"repetitions", 3}, {"agent_validation", false}};
  send("fleet.calibration.start", payload);
  ASSERT_TRUE(calibration::fixture::eventually([&] { return !calibration_instances().empty(); }));
  core().core->kill(SIGKILL);
  core().core->wait();

  core().restart();
  Json once = payload;
  once["repetitions"] = 1;
  const Json answer = response(send("fleet.calibration.start", once));
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(events("calibration.started"), (std::vector<Json>{Json{{"kind", "fleet"}}}));
  const std::string folder = answer["data"]["directory"];
  EXPECT_EQ(events("calibration.completed"),
            (std::vector<Json>{Json{{"kind", "fleet"}, {"directory", folder}}}));
  std::vector<std::string> messages;
  for (const Json& sample : events("calibration.sample")) messages.push_back(sample["message"]);
  EXPECT_EQ(messages.front(), "Discovering the configured LM Studio fleet…");
  EXPECT_EQ(messages.back(), "Fleet calibration complete: " + folder);

  EXPECT_TRUE(calibration_instances().empty());
  const Json profile = Json::parse(files::read_text(project.path() / ".korvane" / "fleet.json"));
  for (const Json& tested : profile["tested_topologies"]) {
    EXPECT_EQ(tested["successful_repetitions"], 1) << tested.dump();
  }
  EXPECT_EQ(profile["tested_topologies"].size(), 11u);
  EXPECT_EQ(profile["loaded_instances"], Json::array());
}

TEST_F(CalibrationCommands, AKilledCapacityCalibrationIsNeverTakenForAReport) {
  start(calibration::fixture::knee_script(4, 48));
  send("calibration.start", {{"quick", true}});
  event_after("calibration.sample",
              [](const Json& data) { return data.value("message", "").find("(3/") != std::string::npos; });
  core().core->kill(SIGKILL);
  core().core->wait();
  core().restart();

  const Json answer = response(send("calibration.start", {{"quick", true}}));
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(calibration_folders().size(), 2u);
  const Json report = response(send("report.get"));
  EXPECT_EQ(report["data"]["directory"], answer["data"]["directory"]);
  EXPECT_EQ(Json::parse(files::read_text(environment_root() / ".korvane" / "capacity.json")),
            report["data"]["report"]["profile"]);
}

TEST_F(CalibrationCommands, Refusals) {
  start(calibration::fixture::knee_script(2, 48));
  files::TemporaryDirectory project;
  write_file(project.path() / "korvane.toml", "[lmstudio]\nmodel = \"pub/coder\"\n");
  const Json unconfigured = response(send("fleet.calibration.start", {{"root", project.path().string()}}));
  EXPECT_EQ(unconfigured["error"]["code"], "core_error");
  EXPECT_EQ(unconfigured["error"]["message"], "Fleet is not configured. Configure a fleet before calibration.");
  EXPECT_EQ(events("calibration.started").size(), 1u);
  EXPECT_TRUE(events("calibration.completed").empty());

  const Json repetitions =
      response(send("fleet.calibration.start", {{"root", project.path().string()}, {"repetitions", 0}}));
  EXPECT_EQ(repetitions["error"]["code"], "invalid_argument");
  EXPECT_EQ(repetitions["error"]["message"], "repetitions must be an integer >= 1.");
  const Json rootless = response(send("fleet.calibration.start"));
  EXPECT_EQ(rootless["error"]["message"], "A project root is required.");

  write_file(environment_root() / "korvane.toml", "[inference]\nbackend = \"ollama\"\n");
  const Json ollama = response(send("calibration.start"));
  EXPECT_EQ(ollama["error"]["code"], "core_error");
  EXPECT_EQ(ollama["error"]["message"],
            "Direct capacity calibration currently requires LM Studio pressure telemetry. Ollama runs use the safe "
            "single-worker fallback.");
}

}  // namespace
}  // namespace korvane::app
