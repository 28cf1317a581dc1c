// The agent configuration document and the environment it travels in.
#include "core/agent/configuration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/agent/launch.hpp"
#include "core/security/commands.hpp"
#include "core/config_files/configuration.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"

namespace korvane::agent {
namespace {

// Lists the keys in iteration order, so comparing with a Keys list checks their order as well as
// their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Keys = std::vector<std::string>;

// Covers both shapes with a token, without one and with an empty one. The Ollama rows show that
// the last two differ: no token gives the fallback key "korvane-local", while an empty token gives
// no apiKey at all.
TEST(AgentConfig, ShapesFollowTheExecutableAndTheBackendToken) {
  struct Case {
    const char* name;
    std::string backend;
    std::optional<std::string> token;
    std::string executable;
    Json expected_provider;
  };
  const std::vector<Case> cases = {
      {"LM Studio with a token", "lmstudio", "secret-1", "opencode",
       {{"npm", "@ai-sdk/openai-compatible"},
        {"name", "LM Studio (Korvane)"},
        {"options", {{"baseURL", "http://127.0.0.1:1234/v1"}, {"apiKey", "{env:LM_API_TOKEN}"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}}}},
      {"LM Studio without a token", "lmstudio", std::nullopt, "opencode",
       {{"npm", "@ai-sdk/openai-compatible"},
        {"name", "LM Studio (Korvane)"},
        {"options", {{"baseURL", "http://127.0.0.1:1234/v1"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}}}},
      {"second shape with a token", "lmstudio", "secret-1", "/opt/bin/opencode2.exe",
       {{"package", "@opencode-ai/ai/providers/openai-compatible"},
        {"name", "LM Studio (Korvane)"},
        {"settings", {{"baseURL", "http://127.0.0.1:1234/v1"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}},
        {"env", {"LM_API_TOKEN"}}}},
      {"keyless Ollama", "ollama", std::nullopt, "opencode",
       {{"npm", "@ai-sdk/openai-compatible"},
        {"name", "Ollama (Korvane)"},
        {"options", {{"baseURL", "http://127.0.0.1:11434/v1"}, {"apiKey", "korvane-local"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}}}},
      {"keyless Ollama, second shape", "ollama", std::nullopt, "OpenCode2",
       {{"package", "@opencode-ai/ai/providers/openai-compatible"},
        {"name", "Ollama (Korvane)"},
        {"settings", {{"baseURL", "http://127.0.0.1:11434/v1"}, {"apiKey", "korvane-local"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}}}},
      {"Ollama with an empty token", "ollama", "", "opencode",
       {{"npm", "@ai-sdk/openai-compatible"},
        {"name", "Ollama (Korvane)"},
        {"options", {{"baseURL", "http://127.0.0.1:11434/v1"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}}}},
      {"vLLM with a token", "vllm", "secret-2", "opencode",
       {{"npm", "@ai-sdk/openai-compatible"},
        {"name", "vLLM (Korvane)"},
        {"options", {{"baseURL", "http://127.0.0.1:8000/v1"}, {"apiKey", "{env:VLLM_API_KEY}"}}},
        {"models", {{"qwen-a", {{"name", "qwen-a"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.inference.backend = *config::parse_backend(c.backend);
    config.lmstudio.base_url = "http://127.0.0.1:1234/";  // the trailing "/" is dropped
    // All three backends get the row's token, although only the one chosen above is used for the
    // connection.
    config.lmstudio.api_token = c.token;
    config.ollama.api_token = c.token;
    config.vllm.api_token = c.token;
    config.worker.executable = c.executable;
    const Json document = opencode_config(config, "qwen-a");
    // A shortcut for the table: a "2" occurs in an executable only where the second shape is
    // meant. A new row with a "2" elsewhere in its path would be judged wrongly here.
    const bool v2 = c.executable.find('2') != std::string::npos;
    // Exactly two keys: the document was built without `secure_worker`, so no permission entry may
    // appear.
    EXPECT_EQ(keys_of(document), (Keys{"$schema", v2 ? "providers" : "provider"}));
    EXPECT_EQ(document["$schema"], config_files::AGENT_CONFIG_SCHEMA);
    EXPECT_EQ(document[v2 ? "providers" : "provider"], (Json{{"korvane", c.expected_provider}}));
    // Key order is part of the document.
    EXPECT_EQ(keys_of(document[v2 ? "providers" : "provider"]["korvane"]), keys_of(c.expected_provider));
    // Whatever the shape, the token itself never enters the document.
    if (c.token && !c.token->empty()) {
      // Searching the serialised text finds the token wherever it might have been placed, in keys
      // as well as values.
      EXPECT_EQ(json::spaced(document).find(*c.token), std::string::npos);
      const auto environment = agent_environment(config, document);
      // The document comes first and the token variable second; the ASSERT protects the indexing
      // below.
      ASSERT_EQ(environment.size(), 2u);
      EXPECT_EQ(environment[1].second, *c.token);
      // Two names are enough, since the only Ollama row that has a token has an empty one and does
      // not get here.
      EXPECT_EQ(environment[1].first, c.backend == "vllm" ? "VLLM_API_KEY" : "LM_API_TOKEN");
    }
  }
}

TEST(AgentConfig, CatalogueAndWorkerPermissions) {
  config::Config config;
  // The model is given as "b" and appears again in the list, where "a" also occurs twice. Each
  // must be listed once, with "b" moved to the front.
  const Json plain = opencode_config(config, "b", std::vector<std::string>{"a", "b", "c", "a"});
  EXPECT_EQ(keys_of(plain["provider"]["korvane"]["models"]), (Keys{"b", "a", "c"}));

  const Json worker = opencode_config(config, "b", std::nullopt, true);
  EXPECT_EQ(keys_of(worker), (Keys{"$schema", "provider", "permission"}));
  EXPECT_EQ(worker["permission"], security::command_permission_config({}, false)["permission"]);
  // The line above compares the document with the function that supplied its rules, so it would
  // pass whatever they said. This one pins an actual value.
  EXPECT_EQ(worker["permission"]["external_directory"], "deny");

  config.worker.command_security.approved_commands = {"make deploy"};
  // The executable alone switches the shape, so the rules are now expected as a list under
  // "permissions".
  config.worker.executable = "opencode2";
  const Json v2 = opencode_config(config, "b", std::nullopt, true);
  EXPECT_EQ(keys_of(v2), (Keys{"$schema", "providers", "permissions"}));
  const Json& rules = v2["permissions"];
  EXPECT_EQ(rules, security::command_permission_config({"make deploy"}, true)["permissions"]);
  // Looks for the approved command by its literal text, independently of the comparison above.
  EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [](const Json& rule) {
    return rule["resource"] == "make deploy" && rule["effect"] == "allow";
  }));
}

TEST(AgentConfig, TravelsAsOneSpacedAsciiText) {
  config::Config config;
  // The accented letter is there to show that text outside ASCII is escaped in the variable.
  const Json document = opencode_config(config, "modèle");
  const auto environment = agent_environment(config, document);
  ASSERT_EQ(environment.size(), 1u);  // no token configured
  EXPECT_EQ(environment[0].first, "OPENCODE_CONFIG_CONTENT");
  const std::string& text = *environment[0].second;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Fixes the start of the text byte for byte: a blank after each colon and comma, and "$schema"
  // ahead of the provider.
  EXPECT_TRUE(text.starts_with(R"({"$schema": "https://opencode.ai/config.json", "provider": {"korvane": {)"));
  EXPECT_NE(text.find(R"("mod\u00e8le": {"name": "mod\u00e8le"})"), std::string::npos);
  // Escaping must lose nothing: parsing the text gives back an equal document.
  EXPECT_EQ(json::parse(text), document);
}

// The configuration travels in one environment variable, and Linux takes
// no single variable over 128 KiB ("NAME=value" and its NUL). The largest
// one a worker writes, with as many installed tools and links out of the
// worktree as it names, each at the longest it names, a long branch and a
// catalogue, leaves 8 KiB of that for the user's approvals (a hundred or
// so).
TEST(AgentConfig, TheLargestWorkerConfigurationFitsOneVariable) {
  namespace fs = std::filesystem;
  files::TemporaryDirectory root{"korvane-config-size-"};
  const fs::path worktree = root.path() / "wt";
  fs::create_directories(worktree / "node_modules" / ".bin");
  fs::create_directories(root.path() / "outside");
  for (int i = 0; i < 300; ++i) {
    // "tool-" and four digits make 9 characters. Two names in three get 23 more, which makes 32;
    // every third gets 60, which makes 69. That is 200 names at the longest length still named and
    // 100 beyond it.
    const std::string name = "tool-" + std::to_string(1000 + i) + std::string(i % 3 ? 23 : 60, 'x');
    files::write_text(worktree / "node_modules" / ".bin" / name, "");
  }
  fs::path deep = worktree;
  // Three nested folders of 28 characters give each link a long path: 86 characters below the
  // worktree, then "/link-100" and so on, 95 in all.
  for (int level = 0; level < 3; ++level) deep /= std::string(28, static_cast<char>('a' + level));
  fs::create_directories(deep);
  // 40 links are more than the 12 that get named, so the limit on their number is reached.
  for (int i = 0; i < 40; ++i) {
    fs::create_symlink(root.path() / "outside", deep / ("link-" + std::to_string(100 + i)));
  }
  const security::CommandContext task{worktree, std::string(200, 'b')};
  std::vector<std::string> catalogue;
  // Eight model names of 57 characters each: 16 for "publisher/model-", one digit and 40 of
  // padding.
  for (int i = 0; i < 8; ++i) catalogue.push_back("publisher/model-" + std::to_string(i) + std::string(40, 'm'));

  // Both shapes are measured, because the same rules take up a different number of bytes in each.
  for (const char* executable : {"opencode", "opencode2"}) {
    config::Config config;
    config.worker.executable = executable;
    const Json document = opencode_config(config, catalogue.front(), catalogue, true, task);
    const auto environment = agent_environment(config, document);
    // Counts what the kernel counts: the name, "=", the value and the closing NUL.
    const std::size_t bytes = environment[0].first.size() + 1 + environment[0].second->size() + 1;
    // With a limit of 128 KiB this allows 131072 - 8192 = 122880 bytes.
    EXPECT_LE(bytes, MAX_ARGUMENT_BYTES - 8 * 1024) << executable;
  }
  // The most it names: 200 tools of up to 32 characters, 12 links.
  config::Config config;
  // The second shape keeps its rules in a list of objects with fields such as "action" and
  // "resource", which can be counted one by one.
  config.worker.executable = "opencode2";
  // The rules are copied out of the document, which is a temporary and gone after this statement.
  const Json rules = opencode_config(config, catalogue.front(), catalogue, true, task)["permissions"];
  const auto count = [&rules](const std::function<bool(const Json&)>& which) {
    return std::count_if(rules.begin(), rules.end(), which);
  };
  // Just the 32-character names are left; the 100 longer ones get no rule.
  EXPECT_EQ(count([](const Json& r) { return r["resource"].get<std::string>().starts_with("npx tool-"); }), 200);
  // 24 read rules for 12 named links come to two for each link.
  EXPECT_EQ(count([](const Json& r) { return r["action"] == "read"; }), 24);
}

}  // namespace
}  // namespace korvane::agent
