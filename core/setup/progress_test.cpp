/*
 * Drives SetupProgressTracker with notices and output lines and checks the events it sends. A
 * Recorder supplies the callback and keeps the data of each event, and the tests then look at the
 * newest one. The tables hold the wording of notices and the resulting card state side by side, so
 * a change to a notice's text or to the order of the rules shows up here.
 */
#include "core/setup/progress.hpp"
#include "core/support/json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::setup {
namespace {

// The same four names that approved_install_components() returns for any LM Studio alias.
const std::set<std::string> LMS = {"lms", "lms CLI", "LM Studio Desktop", "LM Studio llmster"};

struct Recorder {
  std::vector<Json> events;
  // The callback captures this, so the recorder must stay in place and outlive the tracker. The
  // tests declare it before the tracker, which is therefore destroyed first.
  SetupProgressTracker::Emit emit() {
    return [this](records::BridgeEvent event, Json data) {
      EXPECT_EQ(records::name(event), "setup.progress");
      events.push_back(std::move(data));
    };
  }
};

TEST(SetupProgress, StartsFromTheApprovedComponents) {
  struct Case {
    std::set<std::string> approved;
    std::string component, message;
    int total;
  };
  // LM Studio's four names give the four-step card like a single component does. An empty set and
  // a set of two different components both give the general one.
  const std::vector<Case> cases = {
      {LMS, "lms CLI", "Starting lms CLI setup\u2026", 4},
      {{}, "System", "Starting environment setup\u2026", 5},
      {{"Git", "OpenCode"}, "System", "Starting environment setup\u2026", 5},
      {{"OpenCode"}, "OpenCode", "Starting OpenCode setup\u2026", 4},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    SetupProgressTracker tracker(c.approved, recorder.emit());
    // Construction alone must send nothing; the first event comes from the explicit emit().
    EXPECT_TRUE(recorder.events.empty());
    tracker.emit();
    ASSERT_EQ(recorder.events.size(), 1u);
    const Json& first = recorder.events.front();
    // Comparing the dumped text checks the order of the fields as well as their values. With no
    // output line yet, detail repeats the message.
    EXPECT_EQ(first.dump(), Json({{"message", c.message},
                                  {"detail", c.message},
                                  {"percent", 5.0},
                                  {"component", c.component},
                                  {"stage", "preparing"},
                                  {"step", 1},
                                  {"total_steps", c.total}})
                                .dump());
  }
}

TEST(SetupProgress, ClassifiesTheNoticesOfTheRepairPassByTheirWords) {
  struct Case {
    std::string notice;
    std::string component, stage;
    int step;
    double percent;
  };
  // Several components approved: the five-step card.
  const std::vector<Case> cases = {
      {"Inspecting the local toolchain and project configuration\u2026", "Toolchain", "checking", 1, 10},
      {"Git is missing; checking for a safe installation path\u2026", "Git", "checking", 2, 20},
      {"Running: brew install git", "Git", "installing", 2, 20},
      {"LM Studio CLI is unavailable; checking the installed desktop runtime\u2026", "LM Studio", "checking", 3, 35},
      {"Running: LM Studio llmster installer script https://lmstudio.ai/install.sh, run by bash", "lms CLI",
       "downloading", 3, 50},
      {"Ollama is unavailable; installing the selected local runtime\u2026", "Runtime", "checking", 3, 40},
      {"vLLM is unavailable; installing the vllm Python package\u2026", "Runtime", "checking", 3, 40},
      {"Starting the LM Studio server on the configured local endpoint\u2026", "LM Studio", "checking", 3, 35},
      {"Starting the Ollama server on the configured local endpoint\u2026", "Runtime", "starting", 3, 40},
      {"Checking for a running llama.cpp server\u2026", "Runtime", "checking", 3, 40},
      {"No downloaded LM Studio model was found; a model choice is required.", "LM Studio", "checking", 3, 35},
      {"No downloaded vLLM model was found; a model choice is required.", "Runtime", "checking", 3, 40},
      {"OpenCode is missing; checking for a supported installation path\u2026", "OpenCode", "checking", 4, 35},
      {"Downloading OpenCode\u2026 GitHub download speed can make this take a few minutes.", "OpenCode", "downloading",
       4, 50},
      {"Downloading OpenCode with npm\u2026 the package download can take a few minutes.", "OpenCode", "downloading",
       4, 50},
      {"Running: npm install -g opencode-ai", "OpenCode", "downloading", 4, 50},
      {"Running: OpenCode installer script https://opencode.ai/install, run by bash with --no-modify-path", "OpenCode",
       "downloading", 4, 50},
      {"Writing project-local Korvane and OpenCode configuration\u2026", "Configuration", "configuring", 5, 85},
      {"Safe repair finished with 2 item(s) needing attention.", "Configuration", "completed", 5, 100},
  };
  // One tracker runs through the whole table, so the order of the rows matters. The last row,
  // "Safe repair finished", names no component and expects the "Configuration" left by the row
  // before it.
  Recorder recorder;
  SetupProgressTracker tracker({"Git", "OpenCode"}, recorder.emit());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    tracker.on_notice(c.notice);
    // A reference into the vector, valid only until the next notice adds an event; it is taken
    // anew in each round.
    const Json& event = recorder.events.back();
    EXPECT_EQ(event["message"], c.notice);
    EXPECT_EQ(event["component"], c.component);
    EXPECT_EQ(event["stage"], c.stage);
    EXPECT_EQ(event["step"], c.step);
    EXPECT_DOUBLE_EQ(event["percent"].get<double>(), c.percent);
  }
  // Exactly one event for each notice.
  EXPECT_EQ(recorder.events.size(), cases.size());

  // "github" is not the word "git"; a notice that no rule knows changes
  // nothing but the message, and still emits.
  tracker.on_notice("Fetched from github.com");
  // The component is still that of the last row, which shows that the unmatched notice left the
  // state alone.
  EXPECT_EQ(recorder.events.back()["component"], "Configuration");
  EXPECT_EQ(recorder.events.back()["message"], "Fetched from github.com");
  EXPECT_EQ(recorder.events.size(), cases.size() + 1);
}

TEST(SetupProgress, WithOnlyOpenCodeTheConfigurationIsStepThreeOfFour) {
  Recorder recorder;
  SetupProgressTracker tracker({"OpenCode"}, recorder.emit());
  // The notice also contains "OpenCode", the only approved component, but the configuration rule
  // is tried first. The same notice is step 5 on the five-step card.
  tracker.on_notice("Writing project-local Korvane and OpenCode configuration\u2026");
  EXPECT_EQ(recorder.events.back()["component"], "Configuration");
  EXPECT_EQ(recorder.events.back()["stage"], "configuring");
  EXPECT_EQ(recorder.events.back()["step"], 3);
  EXPECT_EQ(recorder.events.back()["total_steps"], 4);
}

TEST(SetupProgress, ReadsPercentagesAndVerbsFromOutputLines) {
  struct Case {
    bool single;
    std::string first;  // an output line (or, starting "notice:", a notice) that sets the starting percentage
    double before;
    std::string line;
    double after;
  };
  // Values follow from the two scales. On the five-step card "47.5%" gives 45 + 19 = 64, and a
  // curl line then adds 2 but stops at 65. "97.5%" gives 84, and an npm line stops at 85. "12.5%"
  // gives 50, and "Pouring" lifts it to 65 at once. A later lower percentage moves the card back,
  // as from 60 to 45. The "Process active" line, which the command runner sends as its heartbeat,
  // holds neither a number with "%" nor a known verb and leaves 40 as it is.
  const std::vector<Case> cases = {
      {true, "", 5, "Downloading 45%", 51.5},
      {true, "", 5, "###### 100.0 %", 90},
      {true, "100%", 90, "progress 0%", 20},
      {false, "", 5, "100%", 85},
      {false, "37.5%", 60, "0%", 45},
      {false, "", 5, "step 1234% is no percentage", 5},
      {false, "47.5%", 64, "curl: fetching", 65},
      {false, "50%", 65, "Downloading more", 65},
      {false, "12.5%", 50, "==> Pouring git--2.44.0.arm64_sonoma.bottle.tar.gz", 65},
      {false, "97.5%", 84, "npm notice installing", 85},
      {false, "100%", 85, "added 3 packages with npm", 85},
      {false, "notice:Ollama is unavailable; installing the selected local runtime\u2026", 40,
       "Process active \u00b7 8s elapsed \u00b7 no failure reported", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Recorder recorder;
    // One component selects the scale from 20 to 90, the empty set the scale from 45 to 85.
    SetupProgressTracker tracker(c.single ? std::set<std::string>{"OpenCode"} : std::set<std::string>{}, recorder.emit());
    // The prefix "notice:" is 7 characters long; what follows goes through on_notice(), which sets
    // a percentage that no output line could give here.
    if (c.first.starts_with("notice:")) {
      tracker.on_notice(c.first.substr(7));
    } else if (!c.first.empty()) {
      tracker.on_runner_output(c.first);
    }
    // Stops the test if the starting point is wrong, since the result after the next line would
    // then mean nothing.
    ASSERT_DOUBLE_EQ(tracker.percent(), c.before);
    tracker.on_runner_output(c.line);
    EXPECT_EQ(recorder.events.back()["detail"], c.line);
    EXPECT_DOUBLE_EQ(recorder.events.back()["percent"].get<double>(), c.after);
  }
}

TEST(SetupProgress, FinishCompletesTheCardAndKeepsTheLastLine) {
  Recorder recorder;
  SetupProgressTracker tracker(LMS, recorder.emit());
  // "Installed" is not "installing", so this line changes the detail without moving the
  // percentage.
  tracker.on_runner_output("Installed lms to ~/.lmstudio/bin/lms");
  tracker.finish();
  const Json& last = recorder.events.back();
  EXPECT_EQ(last["message"], "Setup complete.");
  EXPECT_EQ(last["detail"], "Installed lms to ~/.lmstudio/bin/lms");
  EXPECT_EQ(last["stage"], "completed");
  // The last step is 4 because LM Studio's names use the single card.
  EXPECT_EQ(last["step"], 4);
  EXPECT_DOUBLE_EQ(last["percent"].get<double>(), 100.0);
  // The key is absent, not an empty list, when nothing is left to do.
  EXPECT_FALSE(last.contains("still_required"));
}

// A pass that leaves something for the user ends, but does not say it is
// complete: the card names what is left.
TEST(SetupProgress, FinishWithItemsLeftNamesThem) {
  Recorder recorder;
  SetupProgressTracker tracker({}, recorder.emit());
  tracker.finish({"OpenCode \u2192 LM Studio", "Selected model"});
  const Json& last = recorder.events.back();
  EXPECT_EQ(last["message"], "Setup finished; still required: OpenCode \u2192 LM Studio, Selected model.");
  EXPECT_EQ(last["stage"], "completed");
  EXPECT_DOUBLE_EQ(last["percent"].get<double>(), 100.0);
  // The names keep the order in which they were passed to finish().
  EXPECT_EQ(last["still_required"], Json::array({"OpenCode \u2192 LM Studio", "Selected model"}));
  // The extra field goes after the others, so message is still the first key.
  EXPECT_EQ(last.begin().key(), "message");
}

}  // namespace
}  // namespace korvane::setup
