// The agent file the writers produce, read by the real coding agent: its
// model listing must show the merged catalogue.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/config_files/configuration.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"
#include "tests/fakes/harness.hpp"

namespace korvane::config_files {
namespace {

using namespace std::chrono_literals;

// The merge runs on a file that already lists one model, then the agent is asked for its list.
// Three names have to come back: the kept one and the two merged ones.
TEST(AgentFile, TheAgentListsTheMergedModelsOfAJsoncFile) {
  const std::string agent = fakes::opencode_path().string();
  if (::access(agent.c_str(), X_OK) != 0) GTEST_SKIP() << "the pinned opencode is not installed";

  files::TemporaryDirectory dir;
  const fs::path project = dir.path() / "project";
  // The comment and the trailing commas make this invalid as strict JSON, so the merge has to read
  // JSONC. The model already listed shows whether merging adds to the map or replaces it.
  files::write_text(project / "opencode.jsonc",
                    "{\n"
                    "  // kept by hand\n"
                    "  \"$schema\": \"https://opencode.ai/config.json\",\n"
                    "  \"provider\": {\n"
                    "    \"ollama\": {\"models\": {\"zz-korvane/kept\": {\"name\": \"zz-korvane/kept\"},},},\n"
                    "  },\n"
                    "}\n");
  const AgentFileWrite written = merge_opencode_models_config(
      project, "opencode", {"zz-korvane/ünï-model", "zz-korvane/qwen3:8b"}, "http://127.0.0.1:9", "ollama");
  // The existing .jsonc file must be the one updated, not a new opencode.json beside it.
  ASSERT_EQ(written.path, project / "opencode.jsonc");

  const process::Completed listing = async::run_blocking([&]() -> Task<process::Completed> {
    process::Options options;
    options.argv = {agent, "models", "ollama"};
    options.working_directory = project;
    // The agent reads no configuration of this machine's user.
    const fs::path home = dir.path() / "home";
    // The XDG variables are set along with HOME because a value inherited from the user's session
    // would take precedence over the folders derived from HOME.
    options.environment = {{"HOME", home.string()},
                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                           {"XDG_CACHE_HOME", (home / ".cache").string()},
                           {"XDG_STATE_HOME", (home / ".local" / "state").string()},
                           {"OPENCODE_CONFIG", std::nullopt},
                           {"OPENCODE_CONFIG_CONTENT", std::nullopt}};
    auto child = process::Process::start(co_await asio::this_coro::executor, std::move(options));
    // A guard against a hung agent, not a measurement.
    auto done = co_await async::with_timeout(process::communicate(child), 180s);
    // On a timeout there is no result to dereference. The made-up status of -1 fails the status
    // assertion below, which then prints this text as the reason.
    if (!done) {
      co_await child.stop(2s);
      co_return process::Completed{-1, "", "the agent did not finish"};
    }
    co_return *done;
  }());
  ASSERT_EQ(listing.status, 0) << listing.err;
  // Whole words are compared, so a longer model name that merely starts with a wanted one does not
  // count. The agent puts the provider in front: "zz-korvane/kept" is listed as
  // "ollama/zz-korvane/kept". The colon and the non-ASCII letters must come through unchanged.
  const std::vector<std::string> lines = text::split_whitespace(listing.out);
  for (const char* model : {"ollama/zz-korvane/kept", "ollama/zz-korvane/ünï-model", "ollama/zz-korvane/qwen3:8b"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), model), lines.end()) << model << " missing from:\n"
                                                                          << listing.out;
  }
}

}  // namespace
}  // namespace korvane::config_files
