// The first hour of a new user in the real window, from a fresh home folder:
// LM Studio (the fake one) has one model loaded, and npm installs the
// scripted agent as OpenCode. Every step the window offers says what it does
// and does it: the Setup Center without a project, the measurement nobody
// asked for, the project's wizard, the installation and what it left, the
// server, the model library and the combinations, the calibration's chart
// and report, a retried task in the inspector, the native boxes and the
// tooltips. The screenshots go to artifacts/first-hour-*.png.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <X11/Xlib.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::shell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kArtifacts = KORVANE_ARTIFACTS;

std::string quoted(const std::string& text) { return Json(text).dump(); }

// The viewable pop-up windows of the display (tooltips are override-redirect
// windows of the shell); a stuck tooltip is one of these.
int popups() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("cannot open the display");
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int found = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.override_redirect && attributes.width > 10 && attributes.height > 10) {
      ++found;
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return found;
}

void wait_for_popups(bool shown) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((popups() > 0) != shown && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(popups() > 0, shown) << (shown ? "no tooltip came" : "a tooltip stayed");
}

// A native message box, by its title, once it is shown.
unsigned long message_box(const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto window = find_window(title)) return *window;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("no message box \"" + title + "\"");
}

// Presses OK, the right half of the box's row of two buttons.
void press_ok(unsigned long box) {
  const std::string geometry = run_for_output({"xdotool", "getwindowgeometry", std::to_string(box)});
  std::smatch size;
  ASSERT_TRUE(std::regex_search(geometry, size, std::regex(R"(Geometry: (\d+)x(\d+))"))) << geometry;
  const int width = std::stoi(size[1]), height = std::stoi(size[2]);
  run_for_output({"xdotool", "mousemove", "--window", std::to_string(box), std::to_string(width * 3 / 4),
                  std::to_string(height - 12), "click", "1"});
}

class FirstHour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    tools_ = home_.path() / "bin";
    fs::create_directories(tools_);
    // The system's browser and file manager: record what they are asked to open.
    std::ofstream(tools_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << opened_file().string() << "\"\n";
    fs::permissions(tools_ / "xdg-open", fs::perms::owner_all);
    // This machine has npm and LM Studio's lms, and nothing else of Korvane's.
    fs::create_symlink(fakes::fake_tools_folder() / "npm", tools_ / "npm");
    fs::create_symlink(fakes::fake_lms_path(), tools_ / "lms");
  }

  void TearDown() override {
    if (HasFailure() && desktop_) std::cerr << "korvane-desktop log:\n" << desktop_->log();
    desktop_.reset();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  fs::path opened_file() const { return home_.path() / "opened"; }
  std::string opened() const {
    std::ifstream in(opened_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The page's button labelled `label` (its accessible name or text) pressed
  // from the page; the X pointer stays where it is.
  void press(const std::string& label, const std::string& within = "document") {
    desktop_->wait_until("return [..." + within + ".querySelectorAll('button')].some((b) => (b.getAttribute('aria-label') === " +
                         quoted(label) + " || b.textContent.trim() === " + quoted(label) + ") && !b.disabled);");
    desktop_->eval("[..." + within + ".querySelectorAll('button')].find((b) => (b.getAttribute('aria-label') === " +
                   quoted(label) + " || b.textContent.trim() === " + quoted(label) + ") && !b.disabled).click(); return true;");
  }
  void tab(const std::string& name) {
    desktop_->eval("[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent.startsWith(" + quoted(name) +
                   ")).click(); return true;");
  }
  std::string text(const std::string& selector) {
    const Json value = desktop_->eval("return document.querySelector(" + quoted(selector) + ")?.innerText ?? null;");
    return value.is_string() ? value.get<std::string>() : "";
  }
  void wait_text(const std::string& selector, const std::string& wanted, std::chrono::seconds limit = 60s) {
    try {
      desktop_->wait_until("return (document.querySelector(" + quoted(selector) + ")?.innerText ?? '').includes(" +
                               quoted(wanted) + ");",
                           limit);
    } catch (const std::exception&) {
      FAIL() << selector << " never said \"" << wanted << "\"; it said:\n" << text(selector);
    }
  }
  // Until the calibration notice shows a sample's place ("(3/12)") with its bar.
  void wait_for_sample(std::chrono::seconds limit = 120s) {
    desktop_->wait_until("const notice = document.querySelector('.calibration-notice'); return notice !== null && "
                         "/\\(\\d+\\/\\d+\\)/.test(notice.innerText) && "
                         "(notice.querySelector('.progress-bar > div')?.style.width ?? '').endsWith('%');",
                         limit);
  }
  // Whether the button labelled `label` is offered and can be pressed.
  Json button_state(const std::string& label) {
    return desktop_->eval("const b = [...document.querySelectorAll('button')].find((e) => e.getAttribute('aria-label') === " +
                          quoted(label) + " || e.textContent.trim() === " + quoted(label) +
                          "); return b ? { disabled: b.disabled, title: b.title } : null;");
  }
  void shot(const std::string& name) {
    // Drawn and composited: a frame after the one that drew the change.
    desktop_->eval("for (let i = 0; i < 3; i++) await new Promise((done) => requestAnimationFrame(done)); return true;");
    screenshot(kArtifacts / ("first-hour-" + name + ".png"));
  }
  // The setup log's lines, as the page shows them.
  std::vector<std::string> log_lines() {
    return desktop_->eval("return [...document.querySelectorAll('.activity-log li span')].map((s) => s.textContent);")
        .get<std::vector<std::string>>();
  }

  TemporaryFolder home_;
  fs::path tools_;
  std::unique_ptr<DesktopRun> desktop_;
};

TEST_F(FirstHour, EveryStepSaysWhatItDoesAndDoesIt) {
  const fs::path gate = home_.path() / "retry-gate";
  const std::string goal = "Create the beta module";
  // The fake LM Studio: one model loaded, fast, answering the calibration's
  // requests and the planner.
  fakes::FakeServer server(
      "lmstudio",
      Json{{"models", Json::array({{{"key", "coder"}, {"max_context_length", 65536}}})},
           {"loaded", Json::array({{{"model", "coder"}, {"identifier", "coder"}, {"parallel", 4}, {"context_length", 65536}}})},
           // Slow enough that a measurement lasts while the walk looks at it.
           {"capacity", {{"tokens_per_second", 300}, {"stream_tokens_per_second", 200}, {"parallel", 4}, {"ttft_seconds", 0.05}}},
           {"chats", Json::array({{{"match", "UNIQUE-"}, {"replies", Json::array({{{"tokens", 64}}})}}})},
           {"default_reply", "Done."}});
  // The agent npm installs: it plans one task, whose every attempt writes
  // what the project's test refuses; the second holds until the gate opens.
  const Json task = {{"id", "beta"}, {"title", "Create beta"}, {"description", "Write src/beta.txt."},
                     {"depends_on", Json::array()}, {"acceptance_criteria", {"src/beta.txt exists"}},
                     {"files_hint", {"src/beta.txt"}}, {"risk", "low"}, {"complexity", "low"}, {"preferred_tier", "auto"}};
  const Json broken = {{"write", {{"src/beta.txt", "broken"}}}};
  Json held = broken;
  held["wait_for"] = gate.string();
  const Json plan = {{"goal", goal}, {"tasks", Json::array({task})}};
  Json worker = {{"match", "Task: Create beta"}, {"attempts", Json::array({broken, held})}};
  Json planner = {{"match", goal}, {"attempts", Json::array({Json{{"stdout", Json::array({plan.dump()})}}})}};
  const Json agent = {{"tasks", Json::array({worker, planner})}, {"default", Json::object()}};
  std::ofstream(home_.path() / "agent.json") << agent.dump();

  // Two repositories with nothing of Korvane's in them yet.
  const auto repository = [&](const std::string& name) {
    const fs::path folder = home_.path() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "README.md") << "# " << name << "\n";
    for (const auto& command : {"git init -q -b main", "git add -A",
                                "git -c user.name=Test -c user.email=test@example.invalid commit -q -m Start"}) {
      EXPECT_EQ(std::system(("cd '" + folder.string() + "' && " + command).c_str()), 0) << command;
    }
    return folder;
  };
  const fs::path clinic = repository("clinic");
  const fs::path portal = repository("portal");

  const fs::path npm_prefix = home_.path() / "npm-global";
  desktop_ = std::make_unique<DesktopRun>(
      KORVANE_DESKTOP_BINARY, home_.path() / "home",
      std::vector<std::pair<std::string, std::string>>{
          {"PATH", tools_.string() + ":" + (npm_prefix / "bin").string() + ":/usr/bin:/bin"},
          {"npm_config_prefix", npm_prefix.string()},
          {"KORVANE_FAKE_PACKAGES", Json{{"opencode-ai", {{"opencode", KORVANE_SCRIPTED_AGENT_PATH}}}}.dump()},
          {"SCRIPTED_AGENT_SCRIPT", (home_.path() / "agent.json").string()},
          {"KORVANE_OPENCODE_EXECUTABLE", ""},
          {"KORVANE_OPENCODE_BIN", ""},
          {"KORVANE_LMSTUDIO_BASE_URL", server.url()},
          {"KORVANE_FAKE_INFERENCE_URL", server.url()},
          {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()}});
  desktop_->wait_until("return document.querySelector('.statusbar')?.innerText.includes('1 model loaded') === true;");
  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);

  // ---------------------------------------------------------------- first launch
  // The guide holds the page: nothing is measured behind it, where its
  // notice could be neither read nor stopped.
  desktop_->wait_until("return document.querySelector('[role=dialog]')?.innerText.includes('WELCOME TO KORVANE') === true;");
  shot("1-first-launch");
  EXPECT_EQ(desktop_->eval("return document.querySelector('[aria-label=Calibration]') === null;"), true);
  const Json sent = server.requests();
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Json& request) {
    return request["body"].dump().find("UNIQUE-") != std::string::npos;
  })) << sent.dump();
  press("Close guide");
  // Nothing was chosen, yet the loaded model is about to be measured: once
  // the page is free, the frame says so over every page, with how much it
  // sends and a way out, before it starts.
  wait_text("[aria-label=Calibration]", "Measuring coder in");
  EXPECT_NE(text("[aria-label=Calibration]").find("It sends LM Studio 46 short requests."), std::string::npos)
      << text("[aria-label=Calibration]");

  // ---------------------------------------------------------------- the Setup Center without a project
  desktop_->eval("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.includes('Environment')).click(); "
                 "return true;");
  wait_text(".setup-center", "Open a project to check it.");
  const std::string setup = text(".setup-center");
  EXPECT_EQ(setup.find("Git repository"), std::string::npos) << setup;
  EXPECT_EQ(setup.find("Korvane configuration"), std::string::npos) << setup;
  EXPECT_NE(setup.find("Open a project to start, stop or restart its server."), std::string::npos) << setup;
  for (const char* label : {"Restart server", "Stop server"}) {
    EXPECT_EQ(button_state(label)["disabled"], true) << label;
    EXPECT_EQ(button_state(label)["title"], "Open a project to start, stop or restart its server.") << label;
  }
  shot("2-setup-without-project");

  // ---------------------------------------------------------------- the measurement, seen and stopped
  click_button(*desktop_, *window, "Measure now");
  wait_for_sample();
  shot("3-calibration-notice");
  click_button(*desktop_, *window, "Stop calibration");
  desktop_->wait_until("return document.querySelector('[aria-label=Calibration]') === null;");

  // ---------------------------------------------------------------- a project whose tools are missing
  const auto open_project = [&](const fs::path& folder) {
    const Json memory = {{"projects", {folder.string()}}, {"active", folder.string()}};
    desktop_->eval("localStorage.setItem('korvane-first-launch-seen', '1'); localStorage.setItem('korvane-workspace', " +
                   quoted(memory.dump()) + "); setTimeout(() => location.reload(), 50); return true;");
    desktop_->wait_until("return document.querySelector('[aria-label=\"Project setup\"]') !== null;", 60s);
    // The wizard holds the page: the measurement waits behind it.
    EXPECT_EQ(desktop_->eval("return document.querySelector('.calibration-notice') === null;"), true);
  };
  // Once the wizard let the page go, a new page offers the measurement
  // again; this walk measures when it saves a set.
  const auto decline_measurement = [&] { press("Not now", "(document.querySelector('.calibration-notice') ?? document.createElement('div'))"); };
  const auto height = [&] {
    return desktop_->eval("return Math.round(document.querySelector('.dialog.wizard').getBoundingClientRect().height);");
  };
  open_project(clinic);
  press("Set up this project");
  press("Continue");
  wait_text(".dialog.wizard", "Finish system setup first");
  press("Open system setup");
  decline_measurement();

  // ---------------------------------------------------------------- the installation and what it left
  wait_text("[aria-label='Next action']", "Install OpenCode");
  // A tooltip over the page does not stay when a box comes to the front.
  const Json toggle = desktop_->eval(
      "const r = document.querySelector('[aria-label=\"Hide sidebar\"]').getBoundingClientRect(); "
      "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  const auto hover = [&] {
    const std::string x = std::to_string(toggle[0].get<int>()), y = std::to_string(toggle[1].get<int>());
    run_for_output({"xdotool", "mousemove", "--window", std::to_string(*window), x, y});
    run_for_output({"xdotool", "mousemove_relative", "--", "1", "1"});
  };
  hover();
  wait_for_popups(true);
  run_for_output({"xdotool", "mousemove", "--window", std::to_string(*window), "700", "500"});
  wait_for_popups(false);
  hover();
  wait_for_popups(true);
  press("Install OpenCode", "document.querySelector('[aria-label=\"Next action\"]')");
  const unsigned long consent = message_box("Install OpenCode");
  run_for_output({"xdotool", "windowfocus", std::to_string(consent)});
  wait_for_popups(false);
  std::this_thread::sleep_for(200ms);
  screenshot(kArtifacts / "first-hour-5-consent.png");
  press_ok(consent);
  wait_text("[aria-label='Setup result']", "OpenCode installed", 120s);
  EXPECT_NE(text("[aria-label='Setup result']").find("Still required: OpenCode \u2192 LM Studio."), std::string::npos);
  const auto lines = log_lines();
  const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count("Running: npm install -g opencode-ai"), 1) << text(".activity-panel");
  EXPECT_EQ(count("Setup complete."), 0) << text(".activity-panel");
  EXPECT_EQ(count("Setup finished; still required: OpenCode \u2192 LM Studio."), 1) << text(".activity-panel");
  const std::string remedy =
      "No model is chosen yet, so Apply safe repairs cannot connect OpenCode. Save a model combination in Environment "
      "-> Model combinations; Korvane then writes its models into this project's opencode.json.";
  EXPECT_EQ(count("OpenCode \u2192 LM Studio: " + remedy), 1) << text(".activity-panel");
  // The check says the same, and the card leads there rather than to a repair that cannot clear it.
  wait_text("[aria-label='Next action']", "Choose the models for this project");
  EXPECT_NE(text("[aria-label=Checks]").find(remedy), std::string::npos);
  shot("6-installed");

  // ---------------------------------------------------------------- the server, by its name
  click_button(*desktop_, *window, "Stop server");
  wait_text(".activity-panel", "LM Studio server stopped.");
  EXPECT_EQ(count("Stopping lmstudio server\u2026"), 0);
  EXPECT_NE(text(".activity-panel").find("Stopping LM Studio server\u2026"), std::string::npos);
  press("Start server");
  wait_text(".activity-panel", "LM Studio server started successfully.");

  // ---------------------------------------------------------------- a second project, once the tools are in
  open_project(portal);
  const Json first_height = height();
  press("Set up this project");
  EXPECT_EQ(height(), first_height);
  press("Continue");
  wait_text(".dialog.wizard", "Choose the models first");
  EXPECT_EQ(height(), first_height);
  const std::string wizard = text(".dialog.wizard");
  EXPECT_NE(wizard.find("korvane.toml and opencode.json are already in this folder: opening the project wrote them."),
            std::string::npos)
      << wizard;
  EXPECT_EQ(wizard.find("Two local files"), std::string::npos) << wizard;
  // The tour was passed: it reads done, not up next.
  EXPECT_EQ(desktop_->eval("return document.querySelectorAll('.wizard-step-state')[0].textContent;"), "Done");
  // A click beside the dialog (a second click that missed a button) keeps it.
  run_for_output({"xdotool", "mousemove", "--window", std::to_string(*window), "20", "600", "click", "1"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(desktop_->eval("return document.querySelector('[aria-label=\"Project setup\"]') !== null;"), true);
  shot("4-wizard-connect");
  press("Choose models");
  decline_measurement();
  desktop_->wait_until("return document.querySelector('[role=tab][aria-selected=true]')?.textContent.startsWith('Model combinations') === true;");

  // ---------------------------------------------------------------- the model library
  tab("Model library");
  wait_text("[aria-label='Downloaded in LM Studio']", "coder");
  const std::string library = text(".environment-page");
  EXPECT_EQ(library.find("In a combination"), std::string::npos) << library;
  EXPECT_EQ(desktop_->eval("return document.querySelector('.library-model .badge')?.textContent;"), "Loaded");
  EXPECT_NE(library.find("Optional: browse models on the model hub"), std::string::npos) << library;
  EXPECT_EQ(library.find("browse models in a terminal"), std::string::npos) << library;
  shot("7-library");

  // ---------------------------------------------------------------- the combinations, the measurement and its chart
  tab("Model combinations");
  wait_text(".combo-count", "0 models selected \u00b7 1 loaded now");
  EXPECT_NE(text(".combinations").find("No combination saved yet"), std::string::npos);
  shot("8-combinations");
  press("New combination");
  press("Use coder as Primary");
  desktop_->eval("const input = document.querySelector('[role=dialog] input'); "
                 "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Coder'); "
                 "input.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  press("Save combination", "document.querySelector('[role=dialog]')");
  // The set loads and is measured; away from the panel the frame says so.
  desktop_->wait_until("return document.querySelector('.calibration-running') !== null;", 120s);
  desktop_->eval("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.includes('Settings')).click(); "
                 "return true;");
  wait_for_sample();
  EXPECT_NE(text(".calibration-notice").find("Stop calibration"), std::string::npos);
  shot("9-measuring-elsewhere");
  desktop_->eval("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.includes('Environment')).click(); "
                 "return true;");
  desktop_->wait_until("return document.querySelector('.throughput-axis') !== null;", 240s);
  EXPECT_EQ(desktop_->eval("return [...document.querySelectorAll('.throughput-tick')].length;"), 3);
  // The columns take the card's width, not a strip of it.
  EXPECT_EQ(desktop_->eval("const slide = document.querySelector('.throughput-slide').getBoundingClientRect().width; "
                           "const columns = [...document.querySelectorAll('.throughput-slide:first-child .throughput-column')]"
                           ".reduce((sum, c) => sum + c.getBoundingClientRect().width, 0); return columns > slide * 0.6;"),
            true);
  desktop_->eval("document.querySelector('.throughput').scrollIntoView({ block: 'center', behavior: 'instant' }); return true;");
  shot("10-chart");
  click_button(*desktop_, *window, "Show report");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (opened().find("/calibration/") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(opened().find(".korvane/calibration/"), std::string::npos) << opened();
  // The pointer rests on the button, whose tooltip names the report; the
  // view changes under it, and the tooltip goes with the button.
  run_for_output({"xdotool", "mousemove_relative", "--", "1", "0"});
  wait_for_popups(true);
  // Saving the combination is what connected OpenCode, as the remedy said.
  tab("Setup");
  wait_for_popups(false);
  desktop_->wait_until("return ![...document.querySelectorAll('.check-row')].some((r) => r.textContent.includes('OpenCode \u2192 LM Studio'));");

  // ---------------------------------------------------------------- a task retried, in the inspector
  std::ofstream(portal / "korvane.toml", std::ios::app) << "\n[project]\ntest_command = [\"sh\", \"-c\", \"! grep -rqs broken src\"]\n";
  desktop_->eval("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.includes('Untitled work')).click(); "
                 "return true;");
  desktop_->wait_until("return document.getElementById('development-goal') !== null;");
  desktop_->eval("const field = document.getElementById('development-goal'); "
                 "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, " + quoted(goal) + "); "
                 "field.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  press("Generate plan");
  press("Start run");
  const std::string row = ".task-row[data-task-id=beta]";
  const std::string status = "[...document.querySelectorAll('" + row + " .badge')].map((b) => b.textContent.trim())";
  desktop_->wait_until("return document.querySelector('" + row + "') !== null;", 120s);
  desktop_->eval("document.querySelector('" + row + "').click(); return true;");
  desktop_->wait_until("return document.querySelector('.inspector') !== null;");
  press("Validation");
  // The second attempt runs, held by the gate: the first one's verdict is
  // not shown as its own.
  wait_text(".inspector", "The previous attempt's validation failed.", 180s);
  EXPECT_NE(text(".inspector").find("Validation pending"), std::string::npos) << text(".inspector");
  EXPECT_EQ(text(".inspector").find("Validation failed"), std::string::npos) << text(".inspector");
  shot("11-inspector-retry");
  std::ofstream(gate) << "open\n";
  desktop_->wait_until("return " + status + ".includes('failed');", 180s);
  press("Overview");
  wait_text(".inspector", "Not reviewed");
  EXPECT_EQ(text(".inspector").find("Pending validation"), std::string::npos) << text(".inspector");
  shot("12-inspector-failed");

  desktop_->eval("setTimeout(() => window.__KORVANE_IPC__.invoke('exit_app'), 100); return true;");
  EXPECT_EQ(desktop_->wait(), 0);
}

}  // namespace
}  // namespace korvane::shell::testing
