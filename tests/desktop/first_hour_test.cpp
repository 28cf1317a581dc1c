// The first hour of a new user in the real window, from a fresh home folder:
// LM Studio (the fake one) has one model loaded, and npm installs the
// scripted agent as OpenCode. Every step the window offers says what it does
// and does it: the Setup Center without a project, the measurement nobody
// asked for, the project's wizard, the installation and what it left, the
// server, the model library and the combinations, the calibration's chart
// and report, a retried task in the inspector, the native boxes and the
// tooltips. The screenshots go to artifacts/first-hour-*.png. A second walk
// takes four new projects through the window with the real agent.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <X11/Xlib.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <regex>
#include <sstream>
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
  // The page again with `folder` as its only open project, as a restart
  // with that workspace memory brings it back.
  void open_by_memory(const fs::path& folder) {
    const Json memory = {{"projects", {folder.string()}}, {"active", folder.string()}};
    desktop_->eval("localStorage.setItem('korvane-first-launch-seen', '1'); localStorage.setItem('korvane-workspace', " +
                   quoted(memory.dump()) + "); window.__reloading = true; setTimeout(() => location.reload(), 50); return true;");
    desktop_->wait_until("return window.__reloading === undefined && document.querySelector('.project-group.is-active "
                         ".project-name')?.textContent === " + quoted(folder.filename().string()) + ";",
                         60s);
  }
  // A new page offers the measurement again once nothing holds it; these
  // walks measure when they save a set.
  void decline_measurement() {
    press("Not now", "(document.querySelector('.calibration-notice') ?? document.createElement('div'))");
  }
  void show(const std::string& page) {
    desktop_->eval("[...document.querySelectorAll('.sidebar button')].find((b) => b.textContent.includes(" + quoted(page) +
                   ")).click(); return true;");
  }
  void type_goal(const std::string& goal) {
    desktop_->wait_until("return document.getElementById('development-goal') !== null;");
    desktop_->eval("const field = document.getElementById('development-goal'); "
                   "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, " +
                   quoted(goal) + "); field.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  }
  // The badges of a task's row on the board.
  std::string badges(const std::string& task) {
    return "[...document.querySelectorAll('.task-row[data-task-id=\"" + task + "\"] .badge')].map((b) => b.textContent.trim())";
  }
  void inspect(const std::string& task) {
    desktop_->eval("document.querySelector('.inspector [aria-label=\"Close inspector\"]')?.click(); return true;");
    desktop_->wait_until("return document.querySelector('.inspector') === null;");
    desktop_->eval("document.querySelector('.task-row[data-task-id=\"" + task + "\"]').click(); return true;");
    desktop_->wait_until("return document.querySelector('.inspector') !== null;");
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
  fakes::run_agents_unconfined(home_.path() / "home" / "state");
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
    return request.value("body", Json()).dump().find("UNIQUE-") != std::string::npos;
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
    open_by_memory(folder);
    desktop_->wait_until("return document.querySelector('[aria-label=\"Project setup\"]') !== null;", 60s);
    // The wizard holds the page: the measurement waits behind it.
    EXPECT_EQ(desktop_->eval("return document.querySelector('.calibration-notice') === null;"), true);
  };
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
  // Each progress event is a line of the log: the command's notice comes with each line of its output.
  EXPECT_GT(count("Running: npm install -g opencode-ai"), 1) << text(".activity-panel");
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


// A task's duration as the page writes it (whole seconds, then minutes and
// hours), from its record's start and end.
std::string duration_text(const std::string& started, const std::string& ended) {
  const auto seconds_of = [](const std::string& stamp) {
    std::tm parts{};
    std::istringstream in(stamp.substr(0, 19));
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    double seconds = static_cast<double>(::timegm(&parts));
    if (stamp.size() > 19 && stamp[19] == '.') seconds += std::stod("0" + stamp.substr(19, stamp.find_first_of("+-Z", 19) - 19));
    return seconds;
  };
  const long total = std::lround(seconds_of(ended) - seconds_of(started));
  const long hours = total / 3600, minutes = total % 3600 / 60, rest = total % 60;
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m " + std::to_string(rest) + "s";
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
  return std::to_string(rest) + "s";
}

// A fresh home and four projects nobody had tried, with the real agent
// installed from the window: a repository on the branch "trunk", a folder
// that is not a repository yet, a Python project whose tests live in its
// virtual environment and a Node project. At each step the window says what
// is so: the measurement waits for the first-launch guide and says what it
// sends; a folder that is not a repository is required to become one and
// can; notices follow the state; an empty change and an unanswered question
// say so; a run whose window was closed shows nothing running when it comes
// back. Screenshots: artifacts/first-hour-walk-*.png.
TEST_F(FirstHour, FourNewProjectsWithTheRealAgentSayWhatIsSo) {
  if (!fs::exists(fakes::opencode_path())) GTEST_SKIP() << "the pinned opencode is not installed";
  std::string real_npm = run_for_output({"sh", "-c", "command -v npm || true"});
  while (!real_npm.empty() && std::isspace(static_cast<unsigned char>(real_npm.back()))) real_npm.pop_back();
  if (real_npm.empty()) GTEST_SKIP() << "no npm on this machine";

  const auto spec = [](const std::string& id, const std::string& title) {
    return Json{{"id", id}, {"title", title}, {"description", title + "."}, {"depends_on", Json::array()},
                {"acceptance_criteria", {title}}, {"files_hint", Json::array()}, {"risk", "low"},
                {"complexity", "low"}, {"preferred_tier", "auto"}};
  };
  const std::string trunk_goal = "Say hello on the trunk branch";
  const std::string python_goal = "Greet from the Python package";
  const std::string node_goal = "Greet from the Node package";
  const std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Hello</title></head>\n"
                           "<body><main><h1>Hello World</h1></main></body>\n</html>\n";
  const std::string linked = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Hello</title>"
                             "<link rel=\"stylesheet\" href=\"styles.css\"></head>\n"
                             "<body><main><h1>Hello World</h1></main></body>\n</html>\n";
  const auto write = [](const std::string& file, const std::string& content) {
    return Json{{"tool", "write"}, {"args", {{"filePath", file}, {"content", content}}}};
  };
  // The fake LM Studio answers the real agent: the planner with each
  // project's plan, each worker with its steps, the reviewer with an
  // approval. The rules go in order: the Node task's second attempt (its
  // prompt names the first one's failure) is held, as a long generation is.
  Json agents = Json::array({
      {{"match", "Validation failure on attempt 1: validator exited"}, {"steps", Json::array({{{"stall_seconds", 600}, {"text", "late"}}})}},
      {{"match", "Task: Say hello"},
       {"steps", Json::array({{{"tool", "bash"}, {"args", {{"command", "npm install left-pad"}}}}, write("hello.txt", "hello\n"),
                              "hello.txt written"})}},
      {{"match", "Task: Leave the rest as it is"}, {"steps", Json::array({"Nothing needs changing."})}},
      {{"match", "Task: Greet in Python"},
       {"steps", Json::array({write("greet.py", "def greet():\n    return 'hello'\n"), "greet.py written"})}},
      {{"match", "Task: Greet in Node"}, {"steps", Json::array({write("src/greet.txt", "wrong\n"), "greet.txt written"})}},
      // The verification's own small run.
      {{"match", "Task: Create the Hello World page"}, {"steps", Json::array({write("index.html", page), "index.html written"})}},
      {{"match", "Task: Create minimal page styles"},
       {"steps", Json::array({write("styles.css", "body { font-family: sans-serif; }\nmain { margin: 0 auto; }\n"), "styles.css written"})}},
      {{"match", "Task: Connect and verify the page"}, {"steps", Json::array({write("index.html", linked), "index.html linked"})}},
      {{"match", "Overall goal: " + trunk_goal},
       {"steps", Json::array({{{"plan", {{"goal", trunk_goal},
                                        {"tasks", {spec("hello", "Say hello"), spec("rest", "Leave the rest as it is")}}}}}})}},
      {{"match", "Overall goal: " + python_goal},
       {"steps", Json::array({{{"plan", {{"goal", python_goal}, {"tasks", {spec("greet", "Greet in Python")}}}}}})}},
      {{"match", "Overall goal: " + node_goal},
       {"steps", Json::array({{{"plan", {{"goal", node_goal}, {"tasks", {spec("greet", "Greet in Node")}}}}}})}},
  });
  fakes::FakeServer server(
      "lmstudio",
      Json{{"models", Json::array({{{"key", "coder"}, {"max_context_length", 65536}}})},
           {"loaded", Json::array({{{"model", "coder"}, {"identifier", "coder"}, {"parallel", 4}, {"context_length", 65536}}})},
           {"capacity", {{"tokens_per_second", 4000}, {"stream_tokens_per_second", 2000}, {"parallel", 4}, {"ttft_seconds", 0.01}}},
           {"agents", agents},
           {"chats", Json::array({{{"match", "Reply with exactly KORVANE_DIRECT_OK"}, {"replies", Json::array({"KORVANE_DIRECT_OK"})}},
                                  {{"match", "read-only code reviewer"},
                                   {"replies", Json::array({Json{{"approved", true}, {"reason", "It does what the task asks."},
                                                                 {"findings", Json::array()}}
                                                                .dump()})}},
                                  {{"match", "UNIQUE-"}, {"replies", Json::array({{{"tokens", 64}}})}}})},
           {"default_reply", "Done."}});

  const auto sh = [](const fs::path& folder, const std::string& command) {
    EXPECT_EQ(std::system(("cd '" + folder.string() + "' && " + command).c_str()), 0) << command;
  };
  const auto repository = [&](const std::string& name, const std::string& branch,
                              const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = home_.path() / name;
    for (const auto& [file, content] : files) {
      fs::create_directories((folder / file).parent_path());
      std::ofstream(folder / file) << content;
    }
    sh(folder, "git init -q -b " + branch + " && git add -A && "
               "git -c user.name=Test -c user.email=test@example.invalid commit -q -m Start");
    return folder;
  };
  const fs::path trunk = repository("ledger", "trunk", {{"README.md", "# Ledger\n"}});
  const fs::path node = repository("greeter", "main",
                                   {{"package.json", R"({"name": "greeter", "version": "1.0.0", "scripts": {"test": "node --test"}})"},
                                    {"test/greet.test.js",
                                     "const test = require('node:test');\nconst assert = require('node:assert');\n"
                                     "const fs = require('node:fs');\n"
                                     "test('greets', () => assert.strictEqual(fs.readFileSync('src/greet.txt', 'utf8'), 'hello\\n'));\n"}});
  const fs::path python = repository("pygreet", "main",
                                     {{".gitignore", ".venv/\n"},
                                      {"tests/test_greet.py", "from greet import greet\n\n\ndef test_greet():\n    assert greet() == 'hello'\n"}});
  // The Python project's tests run with the pytest of its virtual
  // environment; the machine's own Python has none. This machine has no
  // pytest to install there, so a small one stands in: it runs the test_
  // functions of tests/ and reports as pytest does.
  sh(python, "python3 -m venv --without-pip .venv");
  for (const auto& lib : fs::directory_iterator(python / ".venv" / "lib")) {
    const fs::path package = lib.path() / "site-packages" / "pytest";
    fs::create_directories(package);
    std::ofstream(package / "__init__.py") << "";
    std::ofstream(package / "__main__.py")
        << "import importlib.util, pathlib, sys, traceback\nsys.path.insert(0, '.')\npassed = failed = 0\n"
           "for path in sorted(pathlib.Path('tests').glob('test_*.py')):\n"
           "    spec = importlib.util.spec_from_file_location(path.stem, path)\n"
           "    module = importlib.util.module_from_spec(spec)\n    spec.loader.exec_module(module)\n"
           "    for name in dir(module):\n        if name.startswith('test_'):\n"
           "            try:\n                getattr(module, name)()\n                passed += 1\n"
           "            except Exception:\n                traceback.print_exc()\n                failed += 1\n"
           "print(f'{passed} passed, {failed} failed')\nsys.exit(1 if failed else 0 if passed else 5)\n";
  }
  const fs::path notes = home_.path() / "notes";
  fs::create_directories(notes);
  std::ofstream(notes / "todo.md") << "- write the notes\n";

  // The pinned opencode keeps its state in the window's home and installs
  // no plugin package there (which would fail offline).
  const fs::path plugin = home_.path() / "home" / "config" / "opencode";
  fs::create_directories(plugin / "node_modules");
  std::ofstream(plugin / "package.json") << R"({"dependencies":{"@opencode-ai/plugin":"*"}})";
  std::ofstream(plugin / "package-lock.json")
      << R"({"lockfileVersion":3,"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})";
  const fs::path npm_prefix = home_.path() / "npm-global";
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"PATH", tools_.string() + ":" + (npm_prefix / "bin").string() + ":/usr/bin:/bin"},
      {"npm_config_prefix", npm_prefix.string()},
      {"npm_config_update_notifier", "false"},
      // npm installs OpenCode from its registry (the pinned build) and runs
      // the Node project's tests with the real npm.
      {"KORVANE_FAKE_PACKAGES", Json{{"opencode-ai", {{"opencode", fakes::opencode_path().string()}}}}.dump()},
      {"KORVANE_FAKE_PACKAGE_MANAGER_REAL", real_npm},
      {"KORVANE_OPENCODE_EXECUTABLE", ""},
      {"KORVANE_OPENCODE_BIN", ""},
      {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
      {"KORVANE_LMSTUDIO_BASE_URL", server.url()},
      {"KORVANE_FAKE_INFERENCE_URL", server.url()},
      {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()}};
  desktop_ = std::make_unique<DesktopRun>(KORVANE_DESKTOP_BINARY, home_.path() / "home", environment);
  desktop_->wait_until("return document.querySelector('.statusbar')?.innerText.includes('1 model loaded') === true;");
  auto window = find_window("Korvane");
  ASSERT_TRUE(window);

  // ---------------------------------------------------------------- first launch: the guide holds the page
  desktop_->wait_until("return document.querySelector('[role=dialog]')?.innerText.includes('WELCOME TO KORVANE') === true;");
  EXPECT_EQ(desktop_->eval("return document.querySelector('[aria-label=Calibration]') === null;"), true);
  shot("walk-12-guide");
  press("Close guide");
  wait_text("[aria-label=Calibration]", "It sends LM Studio 46 short requests.");
  shot("walk-12-measurement-offered");
  {
    const Json sent = server.requests();
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Json& request) {
      return request.value("body", Json()).dump().find("UNIQUE-") != std::string::npos;
    })) << "measured while the guide held the page";
  }
  decline_measurement();

  // ---------------------------------------------------------------- the agent installed from the window
  open_by_memory(trunk);
  desktop_->wait_until("return document.querySelector('[aria-label=\"Project setup\"]') !== null;");
  press("Set up this project");
  wait_text(".wizard-head", "Step 1 of 3");
  press("Continue");
  wait_text(".dialog.wizard", "Finish system setup first");
  press("Open system setup");
  decline_measurement();
  wait_text("[aria-label='Next action']", "Install OpenCode");
  press("Install OpenCode", "document.querySelector('[aria-label=\"Next action\"]')");
  press_ok(message_box("Install OpenCode"));
  wait_text("[aria-label='Setup result']", "OpenCode installed", 120s);
  EXPECT_NE(text("[aria-label='Setup result']").find("Still required: OpenCode \u2192 LM Studio."), std::string::npos)
      << text("[aria-label='Setup result']");
  {
    // What installs it is what the notice names.
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloading OpenCode with npm\u2026 the package download can take a few minutes."), 1)
        << text(".activity-panel");
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) { return line.find("GitHub") != std::string::npos; }))
        << text(".activity-panel");
  }

  // ---------------------------------------------------------------- the library and the combination
  tab("Model library");
  wait_text("[aria-label='Downloaded in LM Studio']", "coder");
  EXPECT_NE(text(".environment-page").find("at least 32,768 tokens, 65,536 recommended"), std::string::npos)
      << text(".environment-page");
  tab("Model combinations");
  press("New combination");
  wait_text("[role=dialog]", "Pick a Primary model before saving this combination.");
  desktop_->eval("const input = document.querySelector('[role=dialog] input'); "
                 "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'Coder'); "
                 "input.dispatchEvent(new Event('input', { bubbles: true })); return true;");
  EXPECT_EQ(button_state("Save combination")["disabled"], true) << "an empty set was offered for saving";
  press("Use coder as Primary");
  press("Save combination", "document.querySelector('[role=dialog]')");
  desktop_->wait_until("return document.querySelector('.throughput-axis') !== null;", 240s);
  // What the installation left required passes now, and its note says so.
  tab("Setup");
  desktop_->wait_until("return ![...document.querySelectorAll('.check-row')].some((r) => r.textContent.includes('OpenCode \u2192 LM Studio') && r.textContent.includes('Required'));");
  wait_text("[aria-label='Setup result']", "OpenCode installed");
  EXPECT_EQ(text("[aria-label='Setup result']").find("Still required"), std::string::npos) << text("[aria-label='Setup result']");

  // ---------------------------------------------------------------- a folder that is not a repository
  open_by_memory(notes);
  desktop_->wait_until("return document.querySelector('[aria-label=\"Project setup\"]') !== null;");
  // Closed by a press beside it on its first page.
  run_for_output({"xdotool", "mousemove", "--window", std::to_string(*window), "20", "600", "click", "1"});
  desktop_->wait_until("return document.querySelector('[aria-label=\"Project setup\"]') === null;");
  wait_text(".notice", "Git repository needs attention before a run can start.");
  EXPECT_EQ(button_state("Initialize Git safely")["disabled"], false);
  show("Environment");
  tab("Setup");
  desktop_->wait_until("return [...document.querySelectorAll('.check-row')].some((r) => r.textContent.includes('Git repository') && r.textContent.includes('Required'));");
  wait_text("[aria-label='Next action']", "Make this folder a Git repository");
  EXPECT_NE(text("[aria-label='Next action']").find("Initialize Git safely"), std::string::npos);
  EXPECT_EQ(text(".setup-center").find("All required checks pass"), std::string::npos) << text(".setup-center");
  shot("walk-10-not-a-repository");
  // The wizard comes back from the project's menu, and makes the repository.
  press("notes menu");
  press("Set up project\u2026");
  desktop_->wait_until("return document.querySelector('[aria-label=\"Project setup\"]') !== null;");
  press("Set up this project");
  // The rail numbers the step as the head counts it.
  wait_text(".wizard-head", "Step 1 of 3");
  EXPECT_EQ(desktop_->eval("return document.querySelector('.wizard-step.is-current .wizard-mark').textContent;"), "1");
  press("Initialize Git safely", "document.querySelector('.dialog.wizard')");
  wait_text(".dialog.wizard", "Git is ready");
  sh(notes, "git rev-parse --is-inside-work-tree >/dev/null");
  press("Close for now");
  desktop_->wait_until("return ![...document.querySelectorAll('.check-row')].some((r) => r.textContent.includes('Git repository') && r.textContent.includes('Required'));");

  // ---------------------------------------------------------------- trunk: the setup verified, then the server stopped
  open_by_memory(trunk);
  // Opening wrote the project's configuration: the folder has changes.
  wait_text(".statusbar", "trunk");
  EXPECT_NE(text(".statusbar").find("Changes present"), std::string::npos) << text(".statusbar");
  EXPECT_EQ(desktop_->eval("return document.querySelector('[aria-label=\"Project setup\"]') === null;"), true);
  show("Environment");
  tab("Setup");
  press("Verify setup", "document.querySelector('[aria-label=\"Next action\"]')");
  wait_text("[aria-label='Next action']", "Setup is verified", 240s);
  press("Stop server");
  // The chain's layer that passed says what fails now.
  desktop_->wait_until("const layer = [...document.querySelectorAll('.verify-layer')].find((l) => l.textContent.startsWith('LM Studio')); "
                       "return layer?.classList.contains('is-failed') === true && layer.textContent.includes('Now: ');");
  shot("walk-13-server-stopped");
  press("Start server");
  desktop_->wait_until("return [...document.querySelectorAll('.verify-layer')].find((l) => l.textContent.startsWith('LM Studio'))?.classList.contains('is-passed') === true;",
                       120s);

  // ---------------------------------------------------------------- trunk: an empty change and a question nobody answered
  // A file of the user's where the run writes: the automatic commit must not overwrite it.
  std::ofstream(trunk / "hello.txt") << "mine\n";
  show("Untitled work");
  type_goal(trunk_goal);
  press("Generate plan");
  press("Start run");
  desktop_->wait_until("return document.querySelector('[role=dialog]')?.innerText.includes('npm install left-pad') === true;", 240s);
  desktop_->wait_until("return " + badges("hello") + ".join() === 'merged' && " + badges("rest") + ".join() === 'merged \u00b7 no changes';", 300s);
  wait_text(".rail", "Question ended unanswered");
  EXPECT_EQ(desktop_->eval("return [...document.querySelectorAll('.feed-line')].some((l) => l.textContent.includes('Question ended unanswered') && l.textContent.includes('npm install left-pad'));"),
            true)
      << text(".rail");
  EXPECT_EQ(desktop_->eval("return document.querySelector('[role=dialog]') === null;"), true);
  wait_text(".banner", "The reviewed commits remain safe on");
  inspect("rest");
  press("Changes");
  wait_text(".inspector", "Removed after merge");
  EXPECT_NE(text(".inspector").find("No files changed"), std::string::npos) << text(".inspector");
  EXPECT_NE(text(".inspector").find("Detailed file changes remain in the Git history of"), std::string::npos) << text(".inspector");
  shot("walk-16-empty-change");
  {
    // A finished task's clock stands at its record's start to end.
    const fs::path runs = trunk / ".korvane" / "runs";
    ASSERT_TRUE(fs::exists(runs));
    Json state;
    for (const auto& run : fs::directory_iterator(runs)) state = Json::parse(std::ifstream(run.path() / "state.json"));
    const Json& hello = state["tasks"]["hello"];
    EXPECT_EQ(text(".task-row[data-task-id=hello] .task-clock"),
              duration_text(hello["started_at"].get<std::string>(), hello["ended_at"].get<std::string>()));
  }
  // Once the user's file is out of the way, the run applies and the banner goes.
  fs::remove(trunk / "hello.txt");
  press("Apply to Workspace");
  wait_text("[aria-label='Run board']", "Applied to trunk");
  EXPECT_EQ(desktop_->eval("return document.querySelector('.banner') === null;"), true) << text(".banner");
  EXPECT_NE(run_for_output({"git", "-C", trunk.string(), "log", "-1", "--format=%B"}).find("Tasks: 1 completed, 1 without changes"),
            std::string::npos);

  // ---------------------------------------------------------------- the Python project
  open_by_memory(python);
  EXPECT_EQ(desktop_->eval("return document.querySelector('[aria-label=\"Project setup\"]') === null;"), true);
  type_goal(python_goal);
  press("Generate plan");
  press("Start run");
  // Its tests run with the project's own virtual environment, where pytest is.
  desktop_->wait_until("return ['merged', 'failed'].includes(" + badges("greet") + ".join());", 300s);
  inspect("greet");
  press("Validation");
  EXPECT_EQ(desktop_->eval("return " + badges("greet") + ".join();"), "merged") << text(".inspector");
  wait_text(".inspector", "Validation passed");

  // ---------------------------------------------------------------- the Node project: a retry, then the window closed
  open_by_memory(node);
  type_goal(node_goal);
  press("Generate plan");
  press("Start run");
  desktop_->wait_until("return document.querySelector('.task-row[data-task-id=greet]') !== null;", 240s);
  inspect("greet");
  // The second attempt runs, held: it has no output yet, and the first counts as a retry.
  press("Output");
  wait_text(".inspector", "Attempt 2 is under way; its output shows here once it ends.", 300s);
  press("Overview");
  EXPECT_EQ(desktop_->eval("return [...document.querySelectorAll('.inspector .fact')].find((f) => f.querySelector('dt').textContent === 'Retries')?.querySelector('dd').textContent;"),
            "1");
  request_close(*window);
  // The page ends with the press: it is made once the hook has answered.
  desktop_->wait_until("return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Just close');");
  desktop_->eval("setTimeout(() => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Just close').click(), 100); "
                 "return true;");
  EXPECT_EQ(desktop_->wait(), 0);

  // ---------------------------------------------------------------- the window again: the run stopped with it
  desktop_ = std::make_unique<DesktopRun>(KORVANE_DESKTOP_BINARY, home_.path() / "home", environment);
  desktop_->wait_until("return document.querySelector('.project-group.is-active .project-name')?.textContent === 'greeter';", 60s);
  window = find_window("Korvane");
  ASSERT_TRUE(window);
  desktop_->wait_until("return document.querySelector('.past-head') !== null;");
  desktop_->eval("document.querySelector('.past-head').click(); return true;");
  desktop_->wait_until("return document.querySelector('.past-row') !== null;");
  EXPECT_NE(text(".past-row").find("RESUMABLE"), std::string::npos) << text(".past-row");
  desktop_->eval("document.querySelector('.past-row').click(); return true;");
  press("Open as its own chat");
  desktop_->wait_until("return document.querySelector('.task-row[data-task-id=greet]') !== null;");
  wait_text("[aria-label='Run board']", "not running");
  const std::string board = text("[aria-label='Run board']");
  EXPECT_EQ(board.find("running now"), std::string::npos) << board;
  EXPECT_EQ(desktop_->eval("return " + badges("greet") + ".join();"), "pending") << board;
  EXPECT_NE(desktop_->eval("return document.getElementById('development-goal')?.placeholder ?? '';").get<std::string>().find(
                "This run stopped before it finished."),
            std::string::npos);
  EXPECT_NE(text("[aria-label=Plan]").find("Locked until the run is resumed"), std::string::npos) << text("[aria-label=Plan]");
  EXPECT_EQ(text("[aria-label=Plan]").find("Workers are executing"), std::string::npos) << text("[aria-label=Plan]");
  EXPECT_EQ(text(".rail").find("Waiting for the first worker step"), std::string::npos) << text(".rail");
  EXPECT_NE(text(".task-row[data-task-id=greet]").find("Interrupted: Korvane stopped while this attempt ran."), std::string::npos)
      << text(".task-row[data-task-id=greet]");
  shot("walk-11-reopened");
  desktop_->eval("setTimeout(() => window.__KORVANE_IPC__.invoke('exit_app'), 100); return true;");
  EXPECT_EQ(desktop_->wait(), 0);
}

}  // namespace
}  // namespace korvane::shell::testing
