// korvane-desktop as a user meets it: the window, the page in it, the real
// korvane-core beside it, and the close flow; in a virtual X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.hpp"
#include "core/support/guardian.hpp"
#include "desktop/src/lib/framework/painting.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::shell::testing {
namespace {

using namespace std::chrono_literals;

// Records every shell event the page receives in window.__seen.
constexpr const char* kRecordEvents = R"JS(
  window.__seen = [];
  const ipc = window.__KORVANE_IPC__;
  for (const name of ["korvane://core-message", "korvane://core-log", "korvane://core-exit", "korvane://close-requested"]) {
    await ipc.listen(name, (event) => window.__seen.push(event));
  }
  return true;
)JS";

std::string invoke(const std::string& command, const Json& args) {
  return "return await window.__KORVANE_IPC__.invoke(" + Json(command).dump() + ", " + args.dump() + ");";
}

// The page's answer to a call it expects to be refused: the error text.
std::string refusal(const std::string& command, const Json& args) {
  return "try { await window.__KORVANE_IPC__.invoke(" + Json(command).dump() + ", " + args.dump() +
         "); return 'answered'; } catch (error) { return String(error); }";
}

std::string seen(const std::string& event, const std::string& test = "true") {
  return "return window.__seen.some((e) => e.event === " + Json(event).dump() + " && (" + test + "));";
}

std::string ping(const std::string& id) {
  return Json{{"protocol", 1}, {"id", id}, {"type", "command"}, {"command", "app.ping"}, {"payload", Json::object()}}
      .dump();
}

class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Processes orphaned by the shell's core come to this test, so that it
    // can tell that they ended (and reap them) rather than guess.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    bin_ = home_.path() / "bin";
    std::filesystem::create_directories(bin_);
    // Stands in for the system's browser and file manager: records its
    // argument vector.
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (home_.path() / "opened").string()
                                     << "\"\n";
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    if (HasFailure() && desktop_) std::cerr << "korvane-desktop log:\n" << desktop_->log();
    desktop_.reset();
    // A failed case may leave the stand-in core's children behind.
    std::ifstream in(home_.path() / "pids");
    for (std::uint32_t pid; HasFailure() && in >> pid;) {
      std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
      const std::string text(std::istreambuf_iterator<char>(command), {});
      if (alive(pid) && (text.find("sleep") != std::string::npos || text.find("FAKE_CORE") != std::string::npos)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void start(const std::filesystem::path& binary = KORVANE_DESKTOP_BINARY,
             std::vector<std::pair<std::string, std::string>> environment = {},
             std::vector<std::string> arguments = {}) {
    // The stand-ins first on the PATH, unless the case gives a PATH of its own.
    const bool own_path =
        std::any_of(environment.begin(), environment.end(), [](const auto& entry) { return entry.first == "PATH"; });
    if (!own_path) environment.insert(environment.begin(), {"PATH", bin_.string() + ":" + std::getenv("PATH")});
    environment.insert(environment.begin(), {"FAKE_CORE_PIDS", (home_.path() / "pids").string()});
    desktop_ = std::make_unique<DesktopRun>(binary, home_.path() / "home", std::move(environment), std::move(arguments));
    desktop_->wait_until("return document.readyState === 'complete' && typeof window.__KORVANE_IPC__ === 'object';");
    ASSERT_EQ(desktop_->eval(kRecordEvents), true);
  }

  // Pings the core through the page and returns the core's pid.
  std::uint32_t ping_core(const std::string& id) {
    EXPECT_EQ(desktop_->eval(invoke("send_core", {{"line", ping(id)}})), nullptr);
    desktop_->wait_until(seen("korvane://core-message", "JSON.parse(e.payload).id === '" + id + "'"));
    return desktop_->eval("return window.__seen.map((e) => e.payload).filter((p) => typeof p === 'string' && "
                          "p.includes('" + id + "')).map((p) => JSON.parse(p).data.pid).pop();")
        .get<std::uint32_t>();
  }

  // Asks the shell to exit once the hook has had its answer.
  void exit_app() { desktop_->eval("setTimeout(() => window.__KORVANE_IPC__.invoke('exit_app'), 100); return true;"); }

  std::string opened() const {
    std::ifstream in(home_.path() / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TemporaryFolder home_;
  std::filesystem::path bin_;
  std::unique_ptr<DesktopRun> desktop_;
};

TEST_F(DesktopWindow, HoldsTheCloseUntilThePageExitsThenLeavesNothingRunning) {
  start();
  EXPECT_EQ(desktop_->eval("return document.title;"), "Korvane");
  // The start-up hook started the core; the page reaches it.
  const std::uint32_t core = ping_core("e2e-ping");
  ASSERT_TRUE(alive(core));
  // The log goes to the application's log folder as well as standard output.
  EXPECT_NE(desktop_->log().find("INFO korvane-desktop: Korvane core reported ready"), std::string::npos);
  desktop_->eval("return await window.__korvaneTestFirstFrame;");
  // The picture is of the booted frame, not of the boot screen before it.
  desktop_->wait_until("return document.body.innerText.includes('Open a project to begin');");
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "desktop-window.png");

  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);
  // The window tells window managers its minimum size (plus its frame).
  const std::string hints = run_for_output({"xprop", "-id", std::to_string(*window), "WM_NORMAL_HINTS"});
  int min_width = 0, min_height = 0;
  const auto at = hints.find("minimum size: ");
  ASSERT_NE(at, std::string::npos) << hints;
  ASSERT_EQ(std::sscanf(hints.c_str() + at, "minimum size: %d by %d", &min_width, &min_height), 2) << hints;
  EXPECT_GE(min_width, 900);
  EXPECT_LT(min_width, 960);
  EXPECT_GE(min_height, 600);
  EXPECT_LT(min_height, 660);

  request_close(*window);
  desktop_->wait_until(seen("korvane://close-requested", "e.payload === null"));
  // Quitting from the keyboard is held back the same way.
  run_for_output({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "ctrl+q"});
  desktop_->wait_until("return window.__seen.filter((e) => e.event === 'korvane://close-requested').length === 2;");
  // Held back: the window, the page and the core are all still there.
  EXPECT_TRUE(desktop_->running());
  EXPECT_TRUE(find_window("Korvane"));
  EXPECT_EQ(desktop_->eval("return 1 + 1;"), 2);
  EXPECT_EQ(ping_core("e2e-after-close"), core);

  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
  EXPECT_TRUE(all_gone({core}));
}

TEST_F(DesktopWindow, WithoutAGpuThePageIsPaintedByCpuWorkersUnlessTheEnvironmentAsksForGpuOnes) {
  if (framework::gpu_for_painting("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    GTEST_SKIP() << "GL has a GPU here";
  }
  const struct {
    std::vector<std::pair<std::string, std::string>> environment;
    int gpu_workers;
  } cases[] = {{{}, 0}, {{{"WEBKIT_SKIA_GPU_PAINTING_THREADS", "1"}}, 1}};
  for (const auto& test : cases) {
    start(KORVANE_DESKTOP_BINARY, test.environment);
    // Painted: the workers start with the first tiles.
    desktop_->wait_until("return document.body.innerText.includes('Open a project to begin');");
    desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
    auto threads = web_process_threads(desktop_->pid());
    EXPECT_EQ(threads["SkiaGPUWorker"], test.gpu_workers);
    EXPECT_GT(threads["SkiaCPUWorker"], 0);
    exit_app();
    EXPECT_EQ(desktop_->wait(), 0);
    desktop_.reset();
  }
}

// The page's close dialog as the window manager and the keyboard reach it.
constexpr const char* kCloseDialogOpen =
  "return document.querySelector('[role=dialog][aria-label=\"Close Korvane\"]') !== null;";

std::string press(const std::string& label) {
  return "const button = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === " +
         Json(label).dump() + "); button.click(); return true;";
}

// Presses a button that ends the application once the hook has had its
// answer, so that the window's end does not cut the answer off.
std::string press_then_end(const std::string& label) {
  return "setTimeout(() => { " + press(label).substr(0, press(label).rfind("return")) + "}, 100); return true;";
}

TEST_F(DesktopWindow, TheCloseButtonAndCtrlQAskThenQuitUnloadsTheModelsAndLeavesNoProcess) {
  // A project on a (fake) LM Studio with one model loaded.
  fakes::FakeServer server("lmstudio", Json{{"models", Json::array({{{"key", "coder"}}})},
                                            {"loaded", Json::array({{{"model", "coder"}, {"identifier", "coder"}}})}});
  ASSERT_EQ(server.state()["instances"].size(), 1u) << server.state();
  const auto project = home_.path() / "clinic";
  std::filesystem::create_directories(project);
  std::ofstream(project / "korvane.toml") << "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nmodel = \"coder\"\n";
  const std::string path = bin_.string() + ":" + std::getenv("PATH");
  desktop_ = std::make_unique<DesktopRun>(
      KORVANE_DESKTOP_BINARY, home_.path() / "home",
      std::vector<std::pair<std::string, std::string>>{{"PATH", path},
                                                       {"KORVANE_LMSTUDIO_BASE_URL", server.url()},
                                                       {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()},
                                                       {"KORVANE_FAKE_INFERENCE_URL", server.url()}});
  desktop_->wait_until("return document.readyState === 'complete' && typeof window.__KORVANE_IPC__ === 'object';");
  // The page reopens the project it remembers.
  const Json memory = {{"projects", {project.string()}}, {"active", project.string()}, {"introduced", {project.string()}}};
  // The page writes its own memory as it changes; until the reload it may not.
  // The first-launch guide has been seen: it would cover the window otherwise.
  desktop_->eval("localStorage.setItem('korvane-first-launch-seen', '1'); localStorage.setItem('korvane-workspace', " +
                 Json(memory.dump()).dump() +
                 "); Storage.prototype.setItem = () => {}; setTimeout(() => location.reload(), 50); return true;");
  desktop_->wait_until("return document.querySelector('.statusbar')?.innerText.includes('Core ready') && "
                       "[...document.querySelectorAll('.project-name')].some((n) => n.textContent.includes('clinic'));");
  ASSERT_EQ(desktop_->eval(kRecordEvents), true);
  const std::uint32_t core = ping_core("e2e-close-ping");
  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);

  // The window manager's close asks; Cancel keeps everything.
  request_close(*window);
  desktop_->wait_until(kCloseDialogOpen);
  desktop_->wait_until("return document.querySelector('[role=dialog]').innerText.includes('1 instance loaded');");
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "close-dialog.png");
  desktop_->eval(press("Cancel"));
  desktop_->wait_until("return document.querySelector('[role=dialog]') === null;");
  EXPECT_TRUE(desktop_->running());
  EXPECT_TRUE(find_window("Korvane"));

  // Ctrl+Q asks the same; "Stop & close" unloads the model and quits.
  run_for_output({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "ctrl+q"});
  desktop_->wait_until(kCloseDialogOpen);
  desktop_->eval(press("Stop & close"));
  EXPECT_EQ(desktop_->wait(), 0);
  EXPECT_EQ(server.state()["instances"].size(), 0u) << server.state();
  EXPECT_TRUE(all_gone({core}));
  // Nothing the shell started lives on: below this test only the fake server
  // (with the guardian this test started for it) is left once WebKit's
  // helpers, orphaned at the exit, have seen it.
  const auto others = [] {
    std::string left;
    const auto guardian = static_cast<std::uint32_t>(korvane::process::guardian::guardian_pid());
    for (const auto& [pid, command] : descendants(static_cast<std::uint32_t>(::getpid()))) {
      if (pid == guardian || command.find("korvane-fake-inference") != std::string::npos) continue;
      left += std::to_string(pid) + ": " + command + "\n";
    }
    return left;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!others().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(others(), "");
}

TEST_F(DesktopWindow, ARestartOfTheWindowBringsBackWhatTheWorkspaceMemoryKeeps) {
  fakes::FakeServer server("lmstudio", Json{{"models", Json::array({{{"key", "coder"}}})}, {"loaded", Json::array()}});
  const auto project = home_.path() / "clinic";
  std::filesystem::create_directories(project);
  std::ofstream(project / "korvane.toml") << "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nmodel = \"coder\"\n";
  const std::string path = bin_.string() + ":" + std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> environment{
      {"PATH", path},
      {"KORVANE_LMSTUDIO_BASE_URL", server.url()},
      {"KORVANE_LMS_EXECUTABLE", fakes::fake_lms_path().string()},
      {"KORVANE_FAKE_INFERENCE_URL", server.url()}};
  const auto booted_on_clinic =
      "return document.querySelector('.statusbar')?.innerText.includes('Core ready') && "
      "document.querySelector('.composer-project')?.textContent.includes('clinic');";
  desktop_ = std::make_unique<DesktopRun>(KORVANE_DESKTOP_BINARY, home_.path() / "home", environment);
  desktop_->wait_until("return document.readyState === 'complete' && typeof window.__KORVANE_IPC__ === 'object';");
  const Json memory = {{"projects", {project.string()}}, {"active", project.string()}, {"introduced", {project.string()}}};
  // The first-launch guide has been seen: it would cover the window otherwise.
  desktop_->eval("localStorage.setItem('korvane-first-launch-seen', '1'); localStorage.setItem('korvane-workspace', " +
                 Json(memory.dump()).dump() +
                 "); Storage.prototype.setItem = () => {}; setTimeout(() => location.reload(), 50); return true;");
  desktop_->wait_until(booted_on_clinic);
  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);

  // The sidebar hidden by a click, which the page remembers.
  click_button(*desktop_, *window, "Hide sidebar");
  desktop_->wait_until("return JSON.parse(localStorage.getItem('korvane-workspace')).sidebarHidden === true;");
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "restart-before.png");

  // Closed from the keyboard; nothing runs, so "Just close" quits at once.
  run_for_output({"xdotool", "windowfocus", "--sync", std::to_string(*window), "key", "ctrl+q"});
  desktop_->wait_until(kCloseDialogOpen);
  // Pressed once the hook has had its answer: the window closes at once.
  desktop_->eval(press_then_end("Just close"));
  ASSERT_EQ(desktop_->wait(), 0);
  desktop_.reset();

  // The window again, on the same home: the project reopens, the sidebar stays hidden.
  desktop_ = std::make_unique<DesktopRun>(KORVANE_DESKTOP_BINARY, home_.path() / "home", environment);
  desktop_->wait_until(booted_on_clinic);
  EXPECT_EQ(desktop_->eval("return [...document.querySelectorAll('button')].some((b) => "
                           "b.getAttribute('aria-label') === 'Show sidebar');"),
            true);
  // Compared as values: the hook does not keep the page's key order.
  const Json remembered{{"projects", {project.string()}},
                          {"active", project.string()},
                          {"introduced", {project.string()}},
                          {"sidebarHidden", true},
                          {"detailHidden", false}};
  EXPECT_EQ(nlohmann::json::parse(desktop_->eval("return JSON.parse(localStorage.getItem('korvane-workspace'));").dump()),
            nlohmann::json::parse(remembered.dump()));
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "restart-after.png");
  const auto again = find_window("Korvane");
  ASSERT_TRUE(again);
  click_button(*desktop_, *again, "Show sidebar");
  desktop_->wait_until("return [...document.querySelectorAll('.project-name')].some((n) => n.textContent.includes('clinic'));");
  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
}

TEST_F(DesktopWindow, RefusesWhatThePageIsNotGranted) {
  start();
  const struct {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "touch /tmp/korvane-refused"}}},
       "Command plugin:shell|execute not allowed by the capability."},
      {"plugin:shell|spawn", {{"program", "sh"}}, "Command plugin:shell|spawn not allowed by the capability."},
      {"plugin:shell|kill", {{"pid", 1}}, "Command plugin:shell|kill not allowed by the capability."},
      {"plugin:opener|open_url", {{"url", "https://example.com"}},
       "Command plugin:opener|open_url not allowed by the capability."},
      {"plugin:fs|read_text_file", {{"path", "/etc/passwd"}},
       "Command plugin:fs|read_text_file not allowed by the capability."},
      {"plugin:log|log", {{"message", "x"}}, "Command plugin:log|log not allowed by the capability."},
      // Granted, but nothing on the page uses it, so nothing answers it.
      {"plugin:path|join", {{"paths", {"a", "b"}}}, "Command plugin:path|join not allowed by the capability."},
      {"plugin:dialog|save", Json::object(), "Command plugin:dialog|save not allowed by the capability."},
      {"no_such_command", Json::object(), "Command no_such_command not found"},
      {"start_core", Json::object(), "Command start_core needs the argument demo as a boolean."},
      {"send_core", {{"line", std::string(2'097'153, ' ')}}, "Desktop command exceeds the 2 MiB IPC limit"},
      {"reveal_korvane_path", {{"root", "/nonexistent/korvane"}, {"kind", "logs"}},
       "Invalid project folder: No such file or directory"},
      {"reveal_korvane_path", {{"root", "/"}, {"kind", "Logs"}}, "Unsupported reveal target"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(desktop_->eval(refusal(test.command, test.args)), test.error) << test.command;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/korvane-refused"));

  // A line of exactly the limit passes whole: the core answers the command in it.
  std::string line = ping("e2e-limit");
  line.append(2'097'152 - line.size(), ' ');
  EXPECT_EQ(desktop_->eval(invoke("send_core", {{"line", line}})), nullptr);
  desktop_->wait_until(seen("korvane://core-message", "JSON.parse(e.payload).id === 'e2e-limit'"));

  // A message without the bridge's token is dropped: the shell does not exit.
  desktop_->eval("window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({id: 9999, command: 'exit_app', args: {}})); "
                 "return true;");
  EXPECT_EQ(desktop_->eval(invoke("updater_configured", Json::object())), KORVANE_BUILD_HAS_UPDATER == 1);
  EXPECT_TRUE(desktop_->running());

  // Addresses the page opens go to the system's browser, as one argument;
  // revealing a folder without a file manager service opens it.
  desktop_->eval("window.open('https://example.com/a b?c=1;rm -rf ~'); return true;");
  EXPECT_EQ(desktop_->eval(invoke("reveal_korvane_path", {{"root", home_.path().string()}, {"kind", "config"}})),
            nullptr);
  const std::string address = "https://example.com/a%20b?c=1;rm%20-rf%20~\n";
  const std::string folder = std::filesystem::canonical(home_.path()).string() + "\n";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((opened().find(address) == std::string::npos || opened().find(folder) == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(opened().find(address), std::string::npos) << opened();
  EXPECT_NE(opened().find(folder), std::string::npos) << opened();
  // The page itself stayed where it was.
  EXPECT_EQ(desktop_->eval("return location.protocol + '//' + location.host;"), "korvane://localhost");
}

// A build that was given no release feed (the default) has no updater, and
// its Updates panel says so, with no switch or button that cannot act.
TEST_F(DesktopWindow, ABuildWithoutAReleaseFeedSaysSoInItsUpdatesPanel) {
  if (KORVANE_BUILD_HAS_UPDATER) GTEST_SKIP() << "this build was given a release feed";
  start();
  EXPECT_EQ(desktop_->eval(invoke("updater_configured", Json::object())), false);
  // Past the first-launch guide, which would cover the window.
  desktop_->eval("localStorage.setItem('korvane-first-launch-seen', '1'); window.__reloading = true; "
                 "setTimeout(() => location.reload(), 50); return true;");
  desktop_->wait_until("return !window.__reloading && document.body.innerText.includes('Open a project to begin');");
  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);
  click_button(*desktop_, *window, "Settings");
  const std::string panel = "document.querySelector('.settings-panel[aria-label=\"Updates\"]')";
  desktop_->wait_until("return " + panel + "?.innerText.includes("
                       "'This build has no update feed, so it cannot check for or install updates.') === true;");
  EXPECT_EQ(desktop_->eval("return " + panel + ".querySelectorAll('button, [role=radiogroup]').length;"), 0);
  desktop_->eval(panel + ".scrollIntoView({block: 'center', behavior: 'instant'}); "
                 "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "update-no-feed.png");
  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
}

// Where a core runs: the fixed folder, not the one the shell started in.
std::string working_folder(std::uint32_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
}

TEST_F(DesktopWindow, ReportsACoreThatDiesAndRestartsIt) {
  // The shell starts in a folder with programs of the tools' names in it,
  // as a cloned repository may have, and a PATH that names that folder.
  const auto home = home_.path() / "home";
  std::filesystem::create_directories(home);
  for (const char* name : {"git", "sh", "npm", "lms", "pgrep"}) {
    std::ofstream(home / name) << "#!/bin/sh\necho \"$0\" >> '" << (home_.path() / "planted-ran").string() << "'\n";
    std::filesystem::permissions(home / name, std::filesystem::perms::owner_all);
  }
  start(KORVANE_DESKTOP_BINARY, {{"PATH", ".::" + bin_.string() + ":" + std::getenv("PATH")}});
  const std::uint32_t core = ping_core("e2e-first");
  EXPECT_EQ(working_folder(desktop_->pid()), home.string());
  EXPECT_EQ(working_folder(core), "/");
  ASSERT_EQ(::kill(static_cast<pid_t>(core), SIGKILL), 0);
  desktop_->wait_until(seen("korvane://core-exit", "e.payload === 'ended by signal 9 (Killed)'"));

  // The dead core stays held: start_core starts nothing, and writing fails.
  EXPECT_EQ(desktop_->eval(invoke("start_core", {{"demo", false}})), nullptr);
  EXPECT_EQ(desktop_->eval(refusal("send_core", {{"line", ping("e2e-dead")}})), "Broken pipe");

  EXPECT_EQ(desktop_->eval(invoke("restart_core", {{"demo", false}})), nullptr);
  const std::uint32_t second = ping_core("e2e-second");
  EXPECT_NE(second, core);
  EXPECT_EQ(working_folder(second), "/");
  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
  EXPECT_TRUE(all_gone({second}));
  // Neither the shell (its child listing) nor a core ran a planted program.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "planted-ran"));
}

// A stand-in core that starts children of its own (one in a process group
// of its own, one in the core's group with a child of its own), ignores
// SIGTERM, and echoes each input line padded with spaces on both streams.
// Every core it stands for adds five process ids to $FAKE_CORE_PIDS. Only
// the first one ignores SIGTERM.
constexpr const char* kFakeCore = R"SH(#!/bin/bash
setsid sleep 1000 &
echo $! >> "$FAKE_CORE_PIDS"
sleep 1000 &
echo $! >> "$FAKE_CORE_PIDS"
bash -c 'sleep 1000 & echo $! >> "$FAKE_CORE_PIDS"; wait' &
echo $! >> "$FAKE_CORE_PIDS"
echo $$ >> "$FAKE_CORE_PIDS"
if [ ! -e "$FAKE_CORE_PIDS.stubborn" ]; then
  : > "$FAKE_CORE_PIDS.stubborn"
  trap '' TERM
fi
echo '   '
echo '  {"protocol":1,"type":"event","event":"bridge.ready","data":{}}  '
while IFS= read -r line; do
  printf '  %s  \n' "$line"
  printf 'err: %s  \n' "$line" >&2
done
)SH";

class DesktopWithStandIn : public DesktopWindow {
 protected:
  // A copy of the shell with the stand-in beside it.
  void start_with_stand_in() {
    const auto folder = home_.path() / "install";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(KORVANE_DESKTOP_BINARY, folder / "korvane-desktop");
    std::ofstream(folder / "korvane-core") << kFakeCore;
    std::filesystem::permissions(folder / "korvane-core", std::filesystem::perms::owner_all);
    start(folder / "korvane-desktop");
  }

  // The ids the stand-ins wrote, once `count` are there.
  std::vector<std::uint32_t> pids(std::size_t count) {
    // The inner shell writes its child's id when it gets to it.
    std::vector<std::uint32_t> pids;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pids.size() < count && std::chrono::steady_clock::now() < deadline) {
      pids.clear();
      std::ifstream in(home_.path() / "pids");
      for (std::uint32_t pid; in >> pid;) pids.push_back(pid);
      std::this_thread::sleep_for(20ms);
    }
    return pids;
  }
};

TEST_F(DesktopWithStandIn, RelaysLinesAndStopsACoreWithItsChildren) {
  start_with_stand_in();
  // The first core wrote its first lines before the page listened; a
  // restarted one is heard from its first line on.
  EXPECT_EQ(desktop_->eval(invoke("restart_core", {{"demo", false}})), nullptr);
  desktop_->wait_until(seen("korvane://core-message", "e.payload.includes('bridge.ready')"));

  // Trimmed on standard output (blank lines dropped), unchanged on standard
  // error; U+2028 and U+2029 arrive as themselves.
  const std::string line = "{\"text\":\"a\u2028b\u2029c \\\"quoted\\\" </script>\"}";
  EXPECT_EQ(desktop_->eval(invoke("send_core", {{"line", line}})), nullptr);
  desktop_->wait_until(seen("korvane://core-log", "e.payload === " + Json("err: " + line + "  ").dump()));
  // The page's own commands are echoed too; every message is trimmed and
  // none is blank.
  const Json messages =
      desktop_->eval("return window.__seen.filter((e) => e.event === 'korvane://core-message').map((e) => e.payload);");
  EXPECT_NE(std::find(messages.begin(), messages.end(), Json(line)), messages.end()) << messages;
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      Json("{\"protocol\":1,\"type\":\"event\",\"event\":\"bridge.ready\",\"data\":{}}")),
            messages.end())
      << messages;
  for (const auto& message : messages) {
    const std::string text = message.get<std::string>();
    EXPECT_TRUE(!text.empty() && text.front() != ' ' && text.back() != ' ') << text;
  }

  const auto pids = this->pids(10);
  ASSERT_EQ(pids.size(), 10u);
  // The restart stopped the first core's five; the second's run.
  for (std::size_t i = 5; i < pids.size(); ++i) EXPECT_TRUE(alive(pids[i])) << pids[i];

  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
  EXPECT_TRUE(all_gone(pids));
}

TEST_F(DesktopWithStandIn, ExitWaitsForACoreOfARestartThatIsStillStopping) {
  start_with_stand_in();
  ASSERT_EQ(pids(5).size(), 5u);
  // The first core ignores SIGTERM, so its stop takes a second; the second
  // stops at once, and the shell exits only when both are gone.
  EXPECT_EQ(desktop_->eval(invoke("restart_core", {{"demo", false}})), nullptr);
  const auto all = pids(10);
  EXPECT_EQ(all.size(), 10u);
  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
  EXPECT_TRUE(all_gone(all));
}

TEST_F(DesktopWindow, StartsWithoutItsCoreAndAnswersTheSpawnError) {
  const auto folder = home_.path() / "install";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(KORVANE_DESKTOP_BINARY, folder / "korvane-desktop");
  start(folder / "korvane-desktop");
  const std::string error = "Could not start " + (folder / "korvane-core").string() + ": No such file or directory";
  EXPECT_EQ(desktop_->eval(refusal("start_core", {{"demo", false}})), error);
  EXPECT_EQ(desktop_->eval(refusal("restart_core", {{"demo", false}})), error);
  EXPECT_EQ(desktop_->eval(refusal("send_core", {{"line", ping("e2e-none")}})), "Korvane core is not running");
  exit_app();
  EXPECT_EQ(desktop_->wait(), 0);
}

// "--demo" opens the window on the page's demo, which needs nothing of the
// shell: in an install that has no core beside it, the page opens on the
// demo project with its run going on from the first moment, its tasks moving
// on by themselves and its controls answering, and the shell never starts a
// core. (The run takes a minute or so to its end, at a pace a person can
// watch; the page's browser walk plays it there on a clock of its own.)
TEST_F(DesktopWindow, WithTheDemoArgumentThePageAnswersItselfAndStartsNoCore) {
  const auto folder = home_.path() / "install";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(KORVANE_DESKTOP_BINARY, folder / "korvane-desktop");
  start(folder / "korvane-desktop", {}, {"--demo"});
  desktop_->wait_until(
      "return location.search === '?demo' && document.querySelector('.pill-demo')?.textContent === 'DEMO' && "
      "document.querySelector('.statusbar')?.innerText.includes('Core ready') === true;");
  EXPECT_EQ(desktop_->eval("return document.querySelector('[role=alert]') === null;"), true);
  EXPECT_EQ(desktop_->eval("return [...document.querySelectorAll('.project-name')].map((n) => n.textContent);"),
            Json::array({"patient-portal"}));
  // Running from the start: the board offers Pause, not Resume run.
  desktop_->wait_until("return document.querySelector('.board-title')?.textContent === 'Running' && "
                       "[...document.querySelectorAll('.board-actions button')].some((b) => b.textContent.trim() === 'Pause');");

  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);
  // The booking's attempt goes on to its validation with no one's help, a
  // few of the run's steps after the page opened.
  desktop_->wait_until(
      "const badge = document.querySelector('.task-row[data-task-id=appointments] .badge');"
      "return badge !== null && badge.textContent.trim() !== 'running';");
  // Paused, the run holds its admissions, and the rail says so.
  click_button(*desktop_, *window, "Pause");
  desktop_->wait_until("return document.querySelector('.rail-state')?.textContent === 'Admissions paused';");
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "desktop-demo.png");

  EXPECT_NE(desktop_->log().find("Opening the demo: no core is started"), std::string::npos);
  EXPECT_EQ(desktop_->log().find("Starting Korvane core"), std::string::npos);
  for (const auto& [pid, command] : descendants(desktop_->pid())) {
    EXPECT_EQ(command.find("korvane-core"), std::string::npos) << pid << ": " << command;
  }
  // The window still closes as a window manager asks: the page's close
  // dialog, then the application's end.
  request_close(*window);
  desktop_->wait_until(kCloseDialogOpen);
  // Pressed once the hook has had its answer: the window closes at once.
  desktop_->eval(press_then_end("Just close"));
  EXPECT_EQ(desktop_->wait(), 0);
}

// On Linux the window's controls are the desktop's own: GTK's minimise,
// maximise and close at the right of the page's title bar, in the room the
// page keeps there, and each acts through the window manager; close goes
// through the close flow.
TEST_F(DesktopWindow, ItsMinimiseMaximiseAndCloseAtTheRightActAndCloseGoesThroughTheCloseFlow) {
  const WindowManager manager(home_.path() / "window-manager");
  start(KORVANE_DESKTOP_BINARY, {}, {"--demo"});
  desktop_->wait_until("return document.querySelector('.board-title') !== null;");
  const auto window = find_window("Korvane");
  ASSERT_TRUE(window);
  const auto state = [&] { return window_state(*window); };
  // Whether the window manager's state comes to hold `holds`.
  const auto until = [&](const std::function<bool(const std::string&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!holds(state())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  const auto has = [](const std::string& word) { return [word](const std::string& text) { return text.find(word) != std::string::npos; }; };
  // Three cells of 36 by 44 at the bar's right end: minimise, maximise, close.
  const std::string room =
      "const r = document.querySelector('.titlebar-window-controls').getBoundingClientRect();"
      "return [r.x, r.y, r.width, r.height, window.innerWidth];";
  const Json at = desktop_->eval(room);
  EXPECT_EQ(at[2], 108);
  EXPECT_EQ(at[3], 43);
  EXPECT_EQ(at[0].get<double>() + at[2].get<double>(), at[4].get<double>());
  // No room for macOS's corner buttons, and no window control drawn by the page.
  EXPECT_EQ(desktop_->eval("return document.querySelector('.titlebar-window-buttons') === null && "
                           "document.querySelector('.titlebar button[aria-label=\"Close\"]') === null;"),
            true);
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "window-controls.png");
  const auto press = [&](int cell) {
    const Json now = desktop_->eval(room);
    click_at(*window, static_cast<int>(now[0].get<double>()) + 36 * cell + 18, static_cast<int>(now[1].get<double>()) + 22);
  };

  press(1);
  ASSERT_TRUE(until(has("_NET_WM_STATE_MAXIMIZED_HORZ"))) << state();
  desktop_->wait_until("return window.innerWidth >= 1900;");
  desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  screenshot(std::filesystem::path(KORVANE_ARTIFACTS) / "window-maximized.png");
  press(1);
  ASSERT_TRUE(until([](const std::string& text) { return text.find("_NET_WM_STATE_MAXIMIZED") == std::string::npos; }))
      << state();
  desktop_->wait_until("return window.innerWidth < 1900;");

  press(0);
  ASSERT_TRUE(until(has("Iconic"))) << state();
  run_for_output({"xdotool", "windowactivate", "--sync", std::to_string(*window)});
  ASSERT_TRUE(until(has("Normal"))) << state();

  press(2);
  desktop_->wait_until(seen("korvane://close-requested", "e.payload === null"));
  desktop_->wait_until(kCloseDialogOpen);
  EXPECT_TRUE(desktop_->running());
  EXPECT_TRUE(find_window("Korvane"));
  desktop_->eval(press_then_end("Just close"));
  EXPECT_EQ(desktop_->wait(), 0);
}

}  // namespace
}  // namespace korvane::shell::testing
