// The safe repair pass in this process on a simulated Mac whose package
// manager is the fake `brew`, against the fake LM Studio and its `lms`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/config/config.hpp"
#include "core/setup/manager.hpp"
#include "core/support/async.hpp"
#include "core/support/text.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/setup/setup_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;

// Runs whole repair passes through SetupManager and checks what they say, what they write and
// which brew commands they start. The fixture prepares a project and the variables that lead to
// the fake tools; repair() then loads the configuration, runs fix_all to its end and returns a
// Pass, the manager's outcome together with the notices in the order they came. Passes in one test
// share the project folder, the brew record and the log, so a later pass finds what an earlier one
// left.
struct Pass {
  SetupOutcome outcome;
  std::vector<std::string> notices;
};

class MacRepair : public ::testing::Test {
 protected:
  // The prefix's bin folder is on PATH as well as being under HOMEBREW_PREFIX, so an agent that
  // the fake brew puts there can be found by the checks that follow. The server already has the
  // model "coder" loaded, the one the project's file asks for, which leaves the agent as the
  // missing piece.
  MacRepair()
      : server_("lmstudio", fakes::Json{{"models", {{{"key", "coder"}}}},
                                        {"loaded", {{{"model", "coder"}, {"identifier", "coder"}, {"context_length", 65536}}}}}),
        url_("KORVANE_FAKE_INFERENCE_URL", server_.url()),
        home_("HOME", scratch_.path().string() + "/home"),
        path_("PATH", fakes::fake_tools_folder().string() + ":" + scratch_.path().string() + "/prefix/bin:/usr/bin:/bin"),
        prefix_("HOMEBREW_PREFIX", scratch_.path().string() + "/prefix"),
        packages_("KORVANE_FAKE_PACKAGES",
                  Json{{"anomalyco/tap/opencode", {{"opencode", KORVANE_FAKE_AGENT_PATH}}}}.dump()),
        record_("KORVANE_FAKE_RECORD", (scratch_.path() / "record.jsonl").string()) {
    root_ = scratch_.path() / "project";
    // This file names the backend, server, model and lms tool but no worker, so the first pass has
    // something to add.
    files::write_text(root_ / "korvane.toml", "[inference]\nbackend = \"lmstudio\"\n\n[lmstudio]\nbase_url = \"" +
                                                  server_.url() + "\"\nmodel = \"coder\"\nlms_executable = \"" +
                                                  fakes::fake_lms_path().string() + "\"\n");
    // A run needs a repository; setup leaves making one to the user.
    EXPECT_EQ(std::system(("git init -q '" + root_.string() + "'").c_str()), 0);
  }

  // One pass as a command runs it: a fresh manager on the file's configuration.
  Pass repair(std::set<std::string> approved) {
    Pass pass;
    SetupOptions options;
    // Makes the manager take the Mac's path whatever system the test runs on.
    options.system = "Darwin";
    options.logger = log_.shared();
    // The reference to pass stays valid because run_blocking finishes the whole pass before this
    // function returns.
    options.hooks.notice = [&](const std::string& text) { pass.notices.push_back(text); };
    options.hooks.confirm_install = [approved](const InstallAction& action) { return approved.count(action.component) > 0; };
    // The file is loaded anew for each pass, so a second pass works from what the first one wrote.
    SetupManager manager(root_, config::load_config(root_, root_ / "korvane.toml"), options);
    pass.outcome = async::run_blocking(manager.fix_all(true));
    return pass;
  }

  // Counts over the whole test, not per pass. The refusal test relies on an empty list when brew
  // has not run.
  std::vector<Json> brew_runs() const { return recorded_runs(scratch_.path() / "record.jsonl", "brew"); }

  // The order of these members matters: the variables take their values from the folder and the
  // server, so both must be built first. Destruction goes the other way round, with the variables
  // going before what they point to.
  files::TemporaryDirectory scratch_;
  fakes::FakeServer server_;
  ScopedVariable url_, home_, path_, prefix_, packages_, record_;
  fs::path root_;
  RecordingLogger log_;
};

TEST_F(MacRepair, TheApprovedAgentIsInstalledWithHomebrewAndConfiguredOnce) {
  const Pass first = repair({"OpenCode"});
  const std::string brew = (fakes::fake_tools_folder() / "brew").string();
  EXPECT_EQ(first.outcome.failures, std::vector<std::string>{});
  // The whole list is compared, so an additional message or a changed order fails the test.
  EXPECT_EQ(first.outcome.messages,
            (std::vector<std::string>{
                "OpenCode installer completed.",
                "Configured OpenCode locally at " + (root_ / "opencode.json").string() + ".",
                "Updated " + (root_ / "korvane.toml").string() + ".",
                "Korvane config backup: " + (root_ / ".korvane" / "backups" / "korvane.toml.korvane-backup").string(),
                "Model concurrency is managed automatically within LM Studio's reported ceiling.",
            }));
  ASSERT_EQ(brew_runs().size(), 1u);
  EXPECT_EQ(brew_runs()[0]["argv"], Json::array({"install", "anomalyco/tap/opencode"}));
  EXPECT_TRUE(first.outcome.snapshot.required_ready());
  EXPECT_EQ(first.notices.back(), "Safe repair finished; all required checks are ready.");
  const std::vector<std::string> in_order = {
      "Inspecting the local toolchain and project configuration\u2026",
      "OpenCode is missing; checking for a supported installation path\u2026",
      "Downloading OpenCode with brew\u2026 the package download can take a few minutes.",
      "Running: " + brew + " install anomalyco/tap/opencode",
      "Writing project-local Korvane and OpenCode configuration\u2026",
  };
  // Each search starts where the last one ended, so other notices may stand in between but the
  // order must hold. If the third notice came before the second, its search would reach the end
  // and fail, and so would those after it.
  auto at = first.notices.begin();
  for (const auto& notice : in_order) {
    at = std::find(at, first.notices.end(), notice);
    EXPECT_NE(at, first.notices.end()) << "missing or out of order: " << notice;
  }
  // Loaded back from disk: the pass must have stored the full path of the installed agent, not
  // just its name.
  const config::Config written = config::load_config(root_, root_ / "korvane.toml");
  EXPECT_EQ(written.worker.executable, (scratch_.path() / "prefix" / "bin" / "opencode").string());
  EXPECT_TRUE(log_.contains("INFO", "stdout: ==> Pouring anomalyco/tap/opencode--1.0.0.bottle.tar.gz"));

  // The second pass finds everything in place and writes nothing.
  const auto toml = files::read_text(root_ / "korvane.toml");
  const auto agent = files::read_text(root_ / "opencode.json");
  // Equal contents would not reveal a rewrite with the same text; the time of the last write
  // would.
  const auto stamp = fs::last_write_time(root_ / "korvane.toml");
  const Pass second = repair({"OpenCode"});
  EXPECT_EQ(second.outcome.failures, std::vector<std::string>{});
  EXPECT_EQ(second.outcome.messages,
            std::vector<std::string>{"Model concurrency is managed automatically within LM Studio's reported ceiling."});
  // The notice that precedes writing must be absent altogether, which fits the unchanged files
  // below.
  EXPECT_EQ(std::count(second.notices.begin(), second.notices.end(),
                       "Writing project-local Korvane and OpenCode configuration\u2026"),
            0);
  EXPECT_EQ(files::read_text(root_ / "korvane.toml"), toml);
  EXPECT_EQ(files::read_text(root_ / "opencode.json"), agent);
  EXPECT_EQ(fs::last_write_time(root_ / "korvane.toml"), stamp);
  // Still the single run from the first pass: approval alone does not lead to another
  // installation.
  EXPECT_EQ(brew_runs().size(), 1u);
}

// Refusal and failure are kept apart. A refusal gives a message and an open requirement but no
// failure, while a failed installation is listed under failures and changes the closing notice.
TEST_F(MacRepair, AnInstallThatIsRefusedOrFailsIsReportedAndThePassGoesOn) {
  // Nothing is approved, so the installation is offered and turned down, and brew must not be
  // started.
  const Pass refused = repair({});
  EXPECT_TRUE(brew_runs().empty());
  EXPECT_EQ(refused.outcome.messages.front(),
            "Cancelled OpenCode installation. Install OpenCode from https://opencode.ai/docs/ and re-run setup.");
  EXPECT_EQ(refused.outcome.failures, std::vector<std::string>{});
  EXPECT_EQ(refused.notices.back(), "Safe repair finished; a user choice is still required.");
  // What is left is named, with what clears it.
  ASSERT_FALSE(refused.outcome.still_required.empty());
  EXPECT_EQ(refused.outcome.still_required.front().name, "OpenCode");
  const auto& said = refused.outcome.messages;
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& line) {
    return line.starts_with("OpenCode: OpenCode is the local coding worker. Choose Install OpenCode;");
  })) << text::join(said, "\n");

  // Set only after the refused pass, so it affects just the one below. The text comes back in the
  // failure message after "Error: ".
  ScopedVariable failing("KORVANE_FAKE_INSTALL_FAIL", "Permission denied @ dir_s_mkdir - /opt/homebrew/Cellar");
  const Pass failed = repair({"OpenCode"});
  // The refused pass left no run in the record, so this one belongs to the failed installation and
  // was not repeated.
  ASSERT_EQ(brew_runs().size(), 1u);
  // The failure carries three things for the user: the tool's error, the exact command that was
  // tried and the official source.
  EXPECT_EQ(failed.outcome.failures,
            std::vector<std::string>{"OpenCode installation failed: Error: Permission denied @ dir_s_mkdir - "
                                     "/opt/homebrew/Cellar. Korvane tried: " +
                                     (fakes::fake_tools_folder() / "brew").string() +
                                     " install anomalyco/tap/opencode. Try the official source: https://opencode.ai/docs/"});
  EXPECT_EQ(failed.notices.back(), "Safe repair finished with 1 item(s) needing attention.");
  // Without an installed agent its project configuration is not written either.
  EXPECT_FALSE(fs::exists(root_ / "opencode.json"));
}

}  // namespace
}  // namespace korvane::setup
