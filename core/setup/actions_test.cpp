/*
 * Checks which install command each builder gives for an operating system and a set of package
 * managers. Nothing is installed or fetched: the builders get a made-up PATH lookup, or take only
 * the system name, and the tests compare the InstallAction they return. One table-driven test
 * covers the choices, a second the remote-script limits and the environment settings, a third the
 * quoting of displayed commands. The second test changes the process environment and puts it back
 * before it asserts.
 */
#include "core/setup/actions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace korvane::setup {
namespace {

// A PATH lookup that finds exactly the named programs, under /found/bin.
Which finding(std::set<std::string> programs) {
  // The set is moved into the lambda, so the lookup owns its names and can outlive this call. The
  // path it gives back is visible in the expected commands: OpenCode through Homebrew expects
  // "/found/bin/brew", while Git through Homebrew expects the bare "brew".
  return [programs = std::move(programs)](const std::string& name) -> std::optional<std::string> {
    if (programs.count(name)) return "/found/bin/" + name;
    return std::nullopt;
  };
}

// One row of the table, filled by position, so the order of the fields matters. A row that expects
// no action stops after `command` and leaves the last two fields empty.
struct ActionCase {
  std::string title;
  // A function rather than a ready action, so the builder runs inside the loop, where the row's
  // title is already attached to a failure.
  std::function<std::optional<InstallAction>()> build;
  // nullopt: the builder gives no action.
  std::optional<std::vector<std::string>> command;
  // Compared in full, so a row that expects an action has to name its component.
  std::string component = {};
  // Only the beginning of the source is compared. Left empty it matches every source, since the
  // first zero characters of a string are "".
  std::string source_start = {};
};

// Rows that offer several programs at once pin the order of preference. With npm, scoop, choco and
// winget all found, OpenCode on Windows must pick winget; with npm and scoop it must pick scoop.
TEST(InstallActions, EachBuilderPicksTheCommandOfItsSystemAndPackageManagers) {
  // Some rows offer a program that must not be used: curl alone on Windows gives no OpenCode
  // action, and brew on Linux gives no Git or llama.cpp action. The vLLM row without any python
  // still expects a command, with the bare name "python".
  const std::vector<ActionCase> cases = {
      {"OpenCode on Linux with npm", [] { return opencode_install_action("Linux", finding({"npm", "curl"})); },
       std::vector<std::string>{"npm", "install", "-g", "opencode-ai"}, "OpenCode",
       "https://www.npmjs.com/package/opencode-ai"},
      {"OpenCode on Linux with only curl", [] { return opencode_install_action("Linux", finding({"curl"})); },
       std::vector<std::string>{"bash", "https://opencode.ai/install", "--no-modify-path"}, "OpenCode",
       "https://opencode.ai/install"},
      {"OpenCode on Linux with neither", [] { return opencode_install_action("Linux", finding({})); }, std::nullopt},
      {"OpenCode on macOS with Homebrew", [] { return opencode_install_action("Darwin", finding({"brew", "npm"})); },
       std::vector<std::string>{"/found/bin/brew", "install", "anomalyco/tap/opencode"}, "OpenCode",
       "https://opencode.ai/docs"},
      {"OpenCode on macOS without Homebrew falls back to npm",
       [] { return opencode_install_action("Darwin", finding({"npm"})); },
       std::vector<std::string>{"npm", "install", "-g", "opencode-ai"}, "OpenCode"},
      {"OpenCode on macOS with only curl", [] { return opencode_install_action("Darwin", finding({"curl"})); },
       std::vector<std::string>{"bash", "https://opencode.ai/install", "--no-modify-path"}, "OpenCode"},
      {"OpenCode on Windows prefers winget",
       [] { return opencode_install_action("Windows", finding({"npm", "scoop", "choco", "winget"})); },
       std::vector<std::string>{"winget", "install", "--id", "SST.opencode", "-e", "--source", "winget"}, "OpenCode"},
      {"OpenCode on Windows with scoop and npm", [] { return opencode_install_action("Windows", finding({"npm", "scoop"})); },
       std::vector<std::string>{"scoop", "install", "opencode"}, "OpenCode"},
      {"OpenCode on Windows with nothing", [] { return opencode_install_action("Windows", finding({"curl"})); },
       std::nullopt},
      {"Git on macOS with Homebrew", [] { return git_install_action("Darwin", finding({"brew"})); },
       std::vector<std::string>{"brew", "install", "git"}, "Git", "https://git-scm.com/download/mac"},
      {"Git on macOS without Homebrew", [] { return git_install_action("Darwin", finding({"npm"})); }, std::nullopt},
      {"Git on Windows with choco", [] { return git_install_action("Windows", finding({"choco", "scoop"})); },
       std::vector<std::string>{"choco", "install", "git", "-y"}, "Git", "https://git-scm.com/download/win"},
      {"Git on Linux", [] { return git_install_action("Linux", finding({"brew", "winget"})); }, std::nullopt},
      {"llama.cpp on Windows with winget", [] { return llamacpp_install_action("Windows", finding({"winget", "choco"})); },
       std::vector<std::string>{"winget", "install", "--id", "ggml.llamacpp", "-e", "--source", "winget"}, "llama.cpp"},
      {"llama.cpp on Windows with choco", [] { return llamacpp_install_action("Windows", finding({"choco"})); },
       std::vector<std::string>{"choco", "install", "llama.cpp", "-y"}, "llama.cpp"},
      {"llama.cpp on Linux", [] { return llamacpp_install_action("Linux", finding({"brew"})); }, std::nullopt},
      {"vLLM with python3", [] { return vllm_install_action("Linux", finding({"python3", "python"})); },
       std::vector<std::string>{"/found/bin/python3", "-m", "pip", "install", "vllm"}, "vLLM", "https://docs.vllm.ai"},
      {"vLLM without any python", [] { return vllm_install_action("Windows", finding({})); },
       std::vector<std::string>{"python", "-m", "pip", "install", "vllm"}, "vLLM"},
      {"Ollama on macOS", [] { return ollama_install_action("Darwin"); },
       std::vector<std::string>{"sh", "https://ollama.com/install.sh"}, "Ollama", "https://ollama.com/download"},
      {"Ollama on Windows", [] { return ollama_install_action("Windows"); },
       std::vector<std::string>{"powershell", "https://ollama.com/install.ps1"}, "Ollama",
       "https://ollama.com/download/windows"},
      {"Ollama on Linux", [] { return ollama_install_action("Linux"); }, std::nullopt},
      {"llmster on Linux", [] { return llmster_install_action("Linux"); },
       std::vector<std::string>{"bash", "https://lmstudio.ai/install.sh"}, "LM Studio llmster",
       "https://lmstudio.ai/install.sh"},
      {"llmster on Windows", [] { return lms_install_action("Windows"); },
       std::vector<std::string>{"powershell", "https://lmstudio.ai/install.ps1"}, "LM Studio llmster"},
      {"LM Studio Desktop on macOS", [] { return lmstudio_desktop_install_action("Darwin", finding({"brew"})); },
       std::vector<std::string>{"/found/bin/brew", "install", "--cask", "lm-studio"}, "LM Studio Desktop"},
      {"LM Studio Desktop on Linux", [] { return lmstudio_desktop_install_action("Linux", finding({"brew"})); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto action = c.build();
    // An ASSERT, not an EXPECT: on a mismatch the test ends here, so the lines below never read an
    // action or an expected command that is absent.
    ASSERT_EQ(action.has_value(), c.command.has_value());
    // Here both sides agree, so no action means that none was expected and the row is done.
    if (!action) continue;
    EXPECT_EQ(action->command, *c.command);
    EXPECT_EQ(action->component, c.component);
    EXPECT_EQ(action->source.substr(0, c.source_start.size()), c.source_start);
    EXPECT_FALSE(action->explanation.empty());
    if (action->remote_script()) {
      // The consent and the progress card name what will run.
      EXPECT_NE(action->display_command.find(action->remote->url), std::string::npos) << action->display_command;
      EXPECT_NE(action->display_command.find(action->component), std::string::npos) << action->display_command;
    } else {
      // A package-manager command is displayed exactly as it is run, apart from the quotes
      // format_command adds.
      EXPECT_EQ(action->display_command, format_command(action->command));
    }
  }
}

// The first half pins the values of OpenCode's script, the second shows that environment variables
// replace the address, digest and package id the builders would otherwise use.
TEST(InstallActions, OpenCodesScriptIsFetchedWithItsOwnLimitsAndTheSettingsApply) {
  const auto script = opencode_install_action("Linux", finding({"curl"}));
  ASSERT_TRUE(script && script->remote);
  EXPECT_EQ(script->remote->connect_limit, std::chrono::seconds(15));
  EXPECT_EQ(script->remote->retries, 3);
  EXPECT_EQ(script->remote->arguments, std::vector<std::string>{"--no-modify-path"});
  EXPECT_EQ(script->remote->expected_sha256, "");

  ::setenv("KORVANE_LMSTUDIO_INSTALL_SCRIPT", "https://mirror.example.invalid/lms.sh", 1);
  ::setenv("KORVANE_LMSTUDIO_INSTALL_SCRIPT_SHA256", "ab12", 1);
  ::setenv("KORVANE_LLAMACPP_WINGET_ID", "Example.LlamaCpp", 1);
  // Both builders have to run between the setenv and unsetenv calls. The variables are removed
  // before the first assertion on these results, because a failing ASSERT leaves the test at once
  // and would carry them into later tests.
  const auto lms = llmster_install_action("Darwin");
  const auto llama = llamacpp_install_action("Windows", finding({"winget"}));
  ::unsetenv("KORVANE_LMSTUDIO_INSTALL_SCRIPT");
  ::unsetenv("KORVANE_LMSTUDIO_INSTALL_SCRIPT_SHA256");
  ::unsetenv("KORVANE_LLAMACPP_WINGET_ID");
  ASSERT_TRUE(lms && lms->remote && llama);
  EXPECT_EQ(lms->remote->url, "https://mirror.example.invalid/lms.sh");
  EXPECT_EQ(lms->remote->expected_sha256, "ab12");
  EXPECT_EQ(lms->display_command, "LM Studio llmster installer script https://mirror.example.invalid/lms.sh, run by bash");
  // Index 3 is the value after "--id" in: winget, install, --id, id.
  EXPECT_EQ(llama->command[3], "Example.LlamaCpp");
}

TEST(FormatCommand, QuotesOnlyItemsHoldingWhiteSpace) {
  EXPECT_EQ(format_command({"open", "-a", "/Applications/LM Studio.app"}), "open -a \"/Applications/LM Studio.app\"");
  // A tab counts as white space and brings quotes; an apostrophe alone does not.
  EXPECT_EQ(format_command({"say", "tab\there", "it's"}), "say \"tab\there\" it's");
  EXPECT_EQ(format_command({}), "");
}

}  // namespace
}  // namespace korvane::setup
