// The catalogue check with the real coding agent against the fake LM Studio.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/setup/manager.hpp"
#include "core/support/async.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/setup/setup_fixture.hpp"

namespace korvane::setup {
namespace {

TEST(CatalogueCheck, TheAgentListsTheSelectedModelAndTheCheckFailsWhenItDoesNot) {
  const std::string agent = fakes::opencode_path().string();
  if (::access(agent.c_str(), X_OK) != 0) GTEST_SKIP() << "the pinned opencode is not installed";
  fakes::FakeServer server("lmstudio", fakes::Json{{"models", {{{"key", "coder"}}}},
                                                   {"loaded", {{{"model", "coder"}, {"identifier", "coder-1"}}}}});
  fakes::AgentHome home;
  // The runner's children get the core's environment: an isolated, offline
  // home for the agent, and no configuration but the check's own file.
  std::vector<std::unique_ptr<ScopedVariable>> variables;
  for (const auto& [name, value] : home.environment(fakes::Json::object())) {
    variables.push_back(std::make_unique<ScopedVariable>(
        name, name == "OPENCODE_CONFIG_CONTENT" ? std::nullopt : value));
  }
  files::TemporaryDirectory root;
  config::Config config;
  config.lmstudio.base_url = server.url();
  config.lmstudio.model = "coder";
  config.worker.executable = agent;
  RecordingLogger log;
  SetupOptions options;
  options.logger = log.shared();
  SetupManager manager(root.path(), config, options);

  const SmokeResult listed = async::run_blocking(manager.smoke_test());
  EXPECT_TRUE(listed.success) << log.all();
  EXPECT_EQ(listed.detail, "OpenCode recognizes the selected project-local LM Studio model.");
  EXPECT_GT(listed.latency_seconds, 0.0);
  EXPECT_TRUE(log.contains("INFO", "running: " + agent + " models korvane"));
  EXPECT_TRUE(log.contains("INFO", "stdout: korvane/coder-1"));

  // An agent configuration that hides the provider: the model is not listed.
  ScopedVariable hidden("OPENCODE_CONFIG_CONTENT", R"({"disabled_providers":["korvane"]})");
  const SmokeResult unlisted = async::run_blocking(manager.smoke_test());
  EXPECT_FALSE(unlisted.success);
  EXPECT_EQ(unlisted.detail, "OpenCode model-catalog check failed with exit code 1; see the setup log.");

  // Without a ready model the agent is not even asked.
  DiagnosticSnapshot idle;
  idle.opencode_executable = agent;
  LocalModel downloaded;
  downloaded.key = "coder";
  idle.selected_model = downloaded;
  const SmokeResult refused = async::run_blocking(manager.smoke_test(idle));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.latency_seconds, 0.0);
  EXPECT_EQ(refused.detail, "OpenCode and an inference-ready model are required.");
}

}  // namespace
}  // namespace korvane::setup
