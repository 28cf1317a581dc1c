#include "core/diagnostics/system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/tools.hpp"

namespace korvane::diagnostics {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body, bool executable = true) {
  fs::create_directories(path.parent_path());
  files::atomic_write(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::optional<std::string> nothing_on_path(const std::string&) { return std::nullopt; }

TEST(SystemDiagnostics, VersionTriesEachArgumentListAndFallsBack) {
  files::TemporaryDirectory folder;
  const SystemDiagnostics probe(folder.path(), config::Config{}, "Linux");
  const std::vector<std::vector<std::string>> three = {{"--version"}, {"version"}, {"--help"}};

  const fs::path second = folder.path() / "second";
  write_script(second, "[ \"$1\" = version ] || exit 2\nprintf '\\n  tool 2.1\\nbuilt today\\n'");
  EXPECT_EQ(async::run_blocking(probe.version(second.string(), three)), "tool 2.1");

  const fs::path on_stderr = folder.path() / "stderr";
  write_script(on_stderr, "echo 'tool 3' >&2");
  EXPECT_EQ(async::run_blocking(probe.version(on_stderr.string(), three)), "tool 3");

  const fs::path failing = folder.path() / "failing";
  write_script(failing, "exit 1");
  EXPECT_EQ(async::run_blocking(probe.version(failing.string(), three)), "available (version unavailable)");

  const fs::path silent = folder.path() / "silent";
  write_script(silent, "exit 0");
  EXPECT_EQ(async::run_blocking(probe.version(silent.string(), three)), "available (version unavailable)");

  EXPECT_EQ(async::run_blocking(probe.version((folder.path() / "missing").string(), three)), std::nullopt);
  // Present but not startable.
  const fs::path plain = folder.path() / "plain";
  write_script(plain, "exit 0", false);
  EXPECT_EQ(async::run_blocking(probe.version(plain.string(), three)), std::nullopt);
}

TEST(SystemDiagnostics, FindersTryThePathTheNameAndTheirOwnLists) {
  files::TemporaryDirectory home;
  const Environment environment = {{"HOME", home.path().string()}};
  // An empty home offers nothing (a system folder of this machine still may).
  const auto none_at_home = find_opencode_executable("opencode", "Linux", nothing_on_path, environment);
  EXPECT_FALSE(none_at_home && none_at_home->starts_with(home.path().string())) << *none_at_home;

  // A candidate without execute permission is skipped; the next one counts.
  write_script(home.path() / ".opencode/bin/opencode", "exit 0", false);
  write_script(home.path() / ".local/bin/opencode", "exit 0");
  EXPECT_EQ(find_opencode_executable("opencode", "Linux", nothing_on_path, environment),
            (home.path() / ".local/bin/opencode").string());

  // A configured path wins over the lists; "~" is the environment's HOME.
  write_script(home.path() / "tools/agent", "exit 0");
  EXPECT_EQ(find_opencode_executable("~/tools/agent", "Linux", nothing_on_path, environment),
            (home.path() / "tools/agent").string());

  // The PATH lookup comes first.
  const Which which = [](const std::string& name) -> std::optional<std::string> {
    if (name == "opencode2") return "/somewhere/opencode2";
    return std::nullopt;
  };
  EXPECT_EQ(find_opencode_executable("custom", "Linux", which, environment), "/somewhere/opencode2");

  // The doctor searches the launcher's own table, on every system in one order.
  const auto linux_list = tools::tool_candidates("opencode", "Linux", environment);
  EXPECT_EQ(linux_list.front(), (home.path() / ".opencode/bin/opencode").string());
  EXPECT_EQ(linux_list.back(), "/usr/bin/opencode");
  EXPECT_EQ(tools::tool_candidates("opencode", "Windows", {{"USERPROFILE", "C:\\Users\\u"}, {"APPDATA", "C:\\R"}}).front(),
            "C:\\R\\npm\\opencode.cmd");

  // lms needs only a regular file; with two installs the doctor names the one
  // a launch would start (the launcher tries ~/.cache/lm-studio first).
  write_script(home.path() / ".lmstudio/bin/lms", "exit 0");
  write_script(home.path() / ".cache/lm-studio/bin/lms", "exit 0", false);
  EXPECT_EQ(find_lms_executable("lms", "Linux", nothing_on_path, environment),
            (home.path() / ".cache/lm-studio/bin/lms").string());
  EXPECT_EQ(find_lmstudio_desktop("Linux", environment), std::nullopt);
  EXPECT_EQ(desktop_lms_candidates("/Applications/LM Studio.app", "Darwin"),
            std::vector<std::string>{"/Applications/LM Studio.app/Contents/Resources/app/.webpack/lms"});
  EXPECT_TRUE(desktop_lms_candidates("/opt/lmstudio", "Linux").empty());
}

TEST(SystemDiagnostics, ParsesModelListingsAndSelectsTheConfiguredModel) {
  const auto models = parse_local_models(R"({"models": [
      {"type": "embedding", "key": "embedder"},
      {"path": "publisher/coder-7b.gguf", "displayName": "Coder", "sizeBytes": 5000, "maxContextLength": 32768,
       "compatibilityType": "gguf", "size": 1.5},
      {"key": ""},
      "not an object"]})");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].key, "publisher/coder-7b.gguf");
  EXPECT_EQ(models[0].display_name, "Coder");
  EXPECT_EQ(models[0].size_bytes, 5000);
  EXPECT_EQ(models[0].max_context_length, 32768);
  EXPECT_EQ(models[0].format, "gguf");
  EXPECT_FALSE(models[0].ready());
  EXPECT_TRUE(parse_local_models("not json").empty());
  EXPECT_EQ(parse_local_models(R"([{"modelKey": "a"}])").size(), 1u);

  LocalModel loaded;
  loaded.key = "ready";
  loaded.loaded = true;
  loaded.instance_id = "ready-1";
  const std::vector<LocalModel> both = {models[0], loaded};
  // A configured model is selected even when it is not loaded.
  EXPECT_EQ(select_local_model(both, "publisher/coder-7b.gguf")->key, "publisher/coder-7b.gguf");
  EXPECT_EQ(select_local_model(both, "ready-1")->key, "ready");
  EXPECT_EQ(select_local_model(both, "elsewhere"), std::nullopt);
  EXPECT_EQ(select_local_model(both, std::string()), std::nullopt);
  EXPECT_EQ(select_local_model(both, std::nullopt)->key, "ready");
}

TEST(SystemDiagnostics, AgentFileMustNameTheBackendAddressAndModel) {
  files::TemporaryDirectory root;
  const auto configured = [&](const std::string& executable, const std::optional<std::string>& model) {
    return opencode_provider_configured(root.path(), executable, model, "http://127.0.0.1:1234/", "lmstudio");
  };
  EXPECT_FALSE(configured("opencode", "coder"));

  files::atomic_write(root.path() / "opencode.json",
                      R"({"provider": {"lmstudio": {"options": {"baseURL": "http://127.0.0.1:9999/v1"},
                          "models": {"coder": {}}}}})");
  EXPECT_FALSE(configured("opencode", "coder"));  // another address

  // The .jsonc file settles what opencode.json does not.
  files::atomic_write(root.path() / "opencode.jsonc",
                      "{\n // the local server\n \"provider\": {\"lmstudio\": {\"options\": "
                      "{\"baseURL\": \"http://127.0.0.1:1234/v1\"}, \"models\": {\"coder\": {},},},},\n}");
  EXPECT_TRUE(configured("opencode", "coder"));
  EXPECT_TRUE(configured("opencode", std::nullopt));
  EXPECT_FALSE(configured("opencode", "other"));
  // The second shape is read for an "opencode2" agent.
  EXPECT_FALSE(configured("/usr/bin/opencode2", "coder"));
  files::atomic_write(root.path() / "opencode.json",
                      R"({"providers": {"lmstudio": {"settings": {"baseURL": "http://127.0.0.1:1234/v1"},
                          "models": {"coder": {}}}}})");
  EXPECT_TRUE(configured("/usr/bin/opencode2", "coder"));
}

TEST(SystemDiagnostics, NothingFoundIsNotReady) {
  DiagnosticSnapshot snapshot;
  snapshot.runtime_ready = true;
  EXPECT_FALSE(snapshot.required_ready());
  EXPECT_FALSE(snapshot.lmstudio_installed());
  const Json json = snapshot.to_json();
  EXPECT_EQ(json.size(), 28u);
  EXPECT_FALSE(json.contains("required_ready"));
  EXPECT_EQ(json.begin().key(), "operating_system");
  EXPECT_EQ(json["selected_model"], nullptr);
}

}  // namespace
}  // namespace korvane::diagnostics
