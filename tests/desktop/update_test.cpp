// The self-update as a user meets it in the real window under a virtual X
// display: the Updates panel checks a release feed served over HTTPS on
// 127.0.0.1 (a certificate only this test trusts) whose packages are signed
// with this test's key, asks before it installs, and installs into the
// folder the shell runs from; what is not a newer release signed with the
// configured key, its signature naming the version offered, is refused with
// its sentence, and nothing is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "releases.hpp"

namespace korvane::shell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kArtifacts = KORVANE_ARTIFACTS;
const std::string kPackagePath = "/downloads/korvane-linux.tar.gz";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file's identity: an installation puts a new file in place.
ino_t inode(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 ? facts.st_ino : 0;
}

// The state the Updates panel shows: [status, message, the button's text].
constexpr const char* kPanel =
    "const status = document.querySelector('[aria-label=\"Update status\"]');"
    "const button = [...document.querySelectorAll('.settings-panel[aria-label=\"Updates\"] button')].pop();"
    "return status ? [status.dataset.status, status.textContent, button.textContent.trim()] : null;";

std::string panel_shows(const std::string& status, const std::string& message) {
  return "const status = document.querySelector('[aria-label=\"Update status\"]'); return status?.dataset.status === " +
         Json(status).dump() + " && status.textContent === " + Json(message).dump() + ";";
}

class UpdaterWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    // The shell and its core run from a folder of the test's, which the
    // update replaces them in.
    install_ = home_.path() / "install";
    fs::create_directories(install_);
    const fs::path built = KORVANE_DESKTOP_BINARY;
    fs::copy_file(built, install_ / "korvane-desktop");
    fs::copy_file(built.parent_path() / "korvane-core", install_ / "korvane-core");
    certificates_ = std::make_unique<Certificates>(Certificates::make(home_.path()));
    feed_ = std::make_unique<ReleaseFeed>(*certificates_);
    package_ = package_archive({{"korvane-desktop", "#!/bin/sh\necho 'korvane-desktop 0.9.0'\n"},
                                {"korvane-core", "#!/bin/sh\necho 'korvane-core 0.9.0'\n"}});
    feed_->serve(kPackagePath, package_);
  }

  void TearDown() override {
    if (HasFailure() && desktop_) {
      std::cerr << "korvane-desktop log:\n" << desktop_->log();
      try {
        std::cerr << "the Updates panel: " << desktop_->eval(kPanel, 5s).dump() << "\n";
      } catch (const std::exception& error) {
        std::cerr << "the page does not answer: " << error.what() << "\n";
      }
      screenshot(kArtifacts / "update-failure.png");
    }
    feed_->release();
    desktop_.reset();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void offer(const std::string& version, const std::string& signature) {
    feed_->serve("/downloads/latest.json", release_manifest(version, feed_->url(kPackagePath), signature));
  }

  // The shell from the test's folder, on the test's feed and key, with
  // automatic updates as given, showing the settings page.
  void start(bool automatic_updates) {
    desktop_ = std::make_unique<DesktopRun>(
        install_ / "korvane-desktop", home_.path() / "home",
        std::vector<std::pair<std::string, std::string>>{
            {"KORVANE_UPDATE_ENDPOINT", feed_->url("/downloads/latest.json")},
            {"KORVANE_UPDATE_PUBLIC_KEY", key_.public_key()},
            {"KORVANE_UPDATE_CA_FILE", certificates_->ca.string()}});
    desktop_->wait_until("return document.readyState === 'complete' && typeof window.__KORVANE_IPC__ === 'object';");
    // The first-launch guide has been seen: it would cover the window otherwise.
    desktop_->eval("localStorage.setItem('korvane-first-launch-seen', '1'); localStorage.setItem("
                   "'korvane-automatic-updates', '" +
                   std::string(automatic_updates ? "on" : "off") +
                   "'); window.__reloading = true; setTimeout(() => location.reload(), 50); return true;");
    // The page after the reload: the old one had the mark.
    desktop_->wait_until("return !window.__reloading && document.body.innerText.includes('Open a project to begin');");
    window_ = find_window("Korvane").value_or(0);
    ASSERT_NE(window_, 0u);
    click_button(*desktop_, window_, "Settings");
    desktop_->wait_until("return document.querySelector('[aria-label=\"Update status\"]') !== null;");
    // The panel in view before anything is pictured: the first picture
    // after a long scroll can come before the web view has drawn it.
    desktop_->eval("document.querySelector('.settings-panel[aria-label=\"Updates\"]').scrollIntoView({block: 'center', "
                   "behavior: 'instant'}); return true;");
    settle_frame();
  }

  // The native confirmation's window, once it is shown.
  unsigned long confirmation() {
    std::optional<unsigned long> found;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(found = find_window("Korvane update")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!found) throw std::runtime_error("no confirmation was shown");
    return *found;
  }

  // Answers the native confirmation from the keyboard: its Cancel button has
  // the focus, so agreeing moves on to OK and presses it.
  void answer(unsigned long dialog, bool agree) {
    std::vector<std::string> keys = {"xdotool", "windowfocus", "--sync", std::to_string(dialog), "key"};
    if (agree) {
      keys.insert(keys.end(), {"Tab", "space"});
    } else {
      keys.push_back("Escape");
    }
    run_for_output(keys);
  }

  void settle_frame() {
    desktop_->eval("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return true;");
  }

  void expect_nothing_installed() {
    EXPECT_EQ(inode(install_ / "korvane-desktop"), desktop_inode_);
    EXPECT_EQ(inode(install_ / "korvane-core"), core_inode_);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 2);
  }

  void exit_app() {
    desktop_->eval("setTimeout(() => window.__KORVANE_IPC__.invoke('exit_app'), 100); return true;");
    EXPECT_EQ(desktop_->wait(), 0);
  }

  TemporaryFolder home_;
  fs::path install_;
  SigningKey key_;
  std::unique_ptr<Certificates> certificates_;
  std::unique_ptr<ReleaseFeed> feed_;
  std::string package_;
  std::unique_ptr<DesktopRun> desktop_;
  unsigned long window_ = 0;
  ino_t desktop_inode_ = 0, core_inode_ = 0;
};

TEST_F(UpdaterWindow, ANewerSignedReleaseIsInstalledIntoTheShellsFolderOnceTheUserAgrees) {
  offer("0.9.0", key_.sign(package_, "0.9.0"));
  feed_->hold(kPackagePath);
  start(false);
  desktop_->wait_until(panel_shows("idle", "Check the signed release feed. Packages are verified before installation."));
  settle_frame();
  screenshot(kArtifacts / "update-idle.png");

  click_button(*desktop_, window_, "Check for updates");
  const unsigned long dialog = confirmation();
  desktop_->wait_until(panel_shows("available", "Version 0.9.0 is available."));
  settle_frame();
  screenshot(kArtifacts / "update-available.png");
  answer(dialog, true);

  // Held at the download: the panel says what it does, and cannot be asked again.
  desktop_->wait_until(panel_shows("installing", "Downloading and verifying Korvane 0.9.0…"));
  EXPECT_EQ(desktop_->eval(kPanel)[2], "Installing…");
  EXPECT_EQ(desktop_->eval("return [...document.querySelectorAll('.settings-panel[aria-label=\"Updates\"] button')].pop().disabled;"),
            true);
  settle_frame();
  screenshot(kArtifacts / "update-installing.png");
  feed_->release();

  desktop_->wait_until(panel_shows("installed", "Korvane 0.9.0 is installed. Restart the app to use it."));
  settle_frame();
  screenshot(kArtifacts / "update-installed.png");
  EXPECT_EQ(read(install_ / "korvane-desktop"), "#!/bin/sh\necho 'korvane-desktop 0.9.0'\n");
  EXPECT_EQ(read(install_ / "korvane-core"), "#!/bin/sh\necho 'korvane-core 0.9.0'\n");
  EXPECT_EQ(run_for_output({(install_ / "korvane-desktop").string()}), "korvane-desktop 0.9.0\n");
  // Nothing of the staging is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(install_), fs::directory_iterator()), 2);
  EXPECT_EQ(feed_->requests(kPackagePath), 1);
  // The running shell goes on as it was, and its log says whose packages it takes.
  EXPECT_EQ(desktop_->eval("return 1 + 1;"), 2);
  for (const std::string& note : std::vector<std::string>{"Update packages are checked with the key of KORVANE_UPDATE_PUBLIC_KEY",
                                 "Updates come from " + feed_->url("/downloads/latest.json"),
                                 "Update downloads trust only the certificates in " + certificates_->ca.string()}) {
    EXPECT_NE(desktop_->log().find("WARN korvane-desktop: " + note), std::string::npos) << note;
  }
  exit_app();
}

TEST_F(UpdaterWindow, WhatIsNotANewerReleaseSignedWithTheKeyIsRefusedWithItsSentence) {
  const SigningKey stranger;
  desktop_inode_ = inode(install_ / "korvane-desktop");
  core_inode_ = inode(install_ / "korvane-core");
  const struct {
    std::string name, version, signature;
    bool asks, agree;
    std::string status, message;
  } cases[] = {
      {"update-not-newer", "0.8.10", key_.sign(package_, "0.8.10"), false, false, "current", "Korvane is up to date."},
      {"update-older", "0.8.9", key_.sign(package_, "0.8.9"), false, false, "current", "Korvane is up to date."},
      {"update-badly-signed", "0.9.1", key_.sign(package_ + "altered", "0.9.1"), true, true, "error",
       "Update check failed: The update's signature does not match its content."},
      {"update-other-key", "0.9.2", stranger.sign(package_, "0.9.2"), false, false, "error",
       "Update check failed: The update was signed with another key than the configured one."},
      // An older package, signed in its day, offered as a newer release.
      {"update-rolled-back", "0.9.4", key_.sign(package_, "0.8.9"), false, false, "error",
       "Update check failed: The release feed offers version 0.9.4, but its package is signed as version 0.8.9."},
      {"update-declined", "0.9.3", key_.sign(package_, "0.9.3"), true, false, "available", "Version 0.9.3 is available."},
  };
  offer("0.8.10", key_.sign(package_, "0.8.10"));
  start(false);
  int downloads = 0;
  for (const auto& test : cases) {
    offer(test.version, test.signature);
    click_button(*desktop_, window_, "Check for updates");
    if (test.asks) {
      const unsigned long dialog = confirmation();
      answer(dialog, test.agree);
      if (test.agree) ++downloads;
    }
    desktop_->wait_until(panel_shows(test.status, test.message));
    EXPECT_EQ(desktop_->eval(kPanel)[2], "Check for updates") << test.name;
    EXPECT_FALSE(find_window("Korvane update")) << test.name;
    settle_frame();
    screenshot(kArtifacts / (test.name + ".png"));
    EXPECT_EQ(feed_->requests(kPackagePath), downloads) << test.name;
    expect_nothing_installed();
  }
  // Refusals go to the Updates panel, not to the banner.
  EXPECT_EQ(desktop_->eval("return document.querySelector('[role=alert]')?.textContent ?? null;"), nullptr);
  exit_app();
}

TEST_F(UpdaterWindow, QuittingDuringTheDownloadEndsTheShellAndInstallsNothing) {
  desktop_inode_ = inode(install_ / "korvane-desktop");
  core_inode_ = inode(install_ / "korvane-core");
  offer("0.9.0", key_.sign(package_, "0.9.0"));
  feed_->hold(kPackagePath);
  start(false);
  click_button(*desktop_, window_, "Check for updates");
  answer(confirmation(), true);
  desktop_->wait_until(panel_shows("installing", "Downloading and verifying Korvane 0.9.0…"));
  // The panel says so as the shell starts the download, before its request
  // reaches the feed.
  ASSERT_TRUE(feed_->wait_for_requests(kPackagePath, 1, std::chrono::seconds(60)));
  ASSERT_EQ(feed_->requests(kPackagePath), 1);
  exit_app();
  // The package the server sends after the end finds no one to install it.
  feed_->release();
  expect_nothing_installed();
}

TEST_F(UpdaterWindow, AnAutomaticCheckInstallsWithoutAsking) {
  offer("0.9.0", key_.sign(package_, "0.9.0"));
  start(true);
  // A question would hold the flow at "available"; none is answered here.
  desktop_->wait_until(panel_shows("installed", "Korvane 0.9.0 is installed. Restart the app to use it."));
  EXPECT_EQ(read(install_ / "korvane-core"), "#!/bin/sh\necho 'korvane-core 0.9.0'\n");
  EXPECT_EQ(feed_->requests(kPackagePath), 1);
  exit_app();
}

}  // namespace
}  // namespace korvane::shell::testing
