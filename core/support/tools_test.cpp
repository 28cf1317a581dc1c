// The tool locator and the command runner, with real files and processes.
#include "core/support/tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"

namespace korvane::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs each test with a home folder and a PATH of its own.
class ToolLocator : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    fs::create_directories(home_.path() / "path");
    ::setenv("PATH", (home_.path() / "path").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  fs::path make_tool(const fs::path& relative, bool executable) {
    const fs::path path = home_.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho tool\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  files::TemporaryDirectory home_;
  std::string saved_home_, saved_path_;
};

TEST_F(ToolLocator, FindsToolsByNamePathAndInstallLocation) {
  const fs::path direct = make_tool("tools/my-tool", true);
  const fs::path on_path = make_tool("path/git", true);
  const fs::path opencode = make_tool(".opencode/bin/opencode", true);
  make_tool(".ollama/bin/ollama", false);  // not executable: skipped

  EXPECT_EQ(resolve_executable(direct.string()), direct.string());
  EXPECT_EQ(resolve_executable("~/tools/my-tool"), direct.string());
  EXPECT_EQ(resolve_executable("git"), on_path.string());
  EXPECT_EQ(resolve_executable("opencode"), opencode.string());
  EXPECT_EQ(resolve_executable("opencode2"), opencode.string());
  EXPECT_EQ(resolve_executable("ollama"), "ollama");
  EXPECT_EQ(resolve_executable("OLLAMA.EXE"), "OLLAMA.EXE");
  EXPECT_EQ(resolve_executable(""), "");
  EXPECT_EQ(normalize_subprocess_command({"opencode", "run", "x"}),
            (std::vector<std::string>{opencode.string(), "run", "x"}));
  EXPECT_TRUE(normalize_subprocess_command({}).empty());
}

// A cloned repository's programs, in the folder the core was started from
// and in PATH entries that stand for it: never what a bare name finds.
TEST_F(ToolLocator, ABareNameNeverFindsAProgramOfTheWorkingFolder) {
  const fs::path repository = home_.path() / "clone";
  for (const char* name : {"git", "sh", "npm", "lms", "tools/git"}) make_tool(fs::path("clone") / name, true);
  const fs::path real_git = make_tool("path/git", true);
  const fs::path saved = fs::current_path();
  fs::current_path(repository);
  struct Back {
    fs::path folder;
    ~Back() { fs::current_path(folder); }
  } back{saved};

  const std::string absolute = (home_.path() / "path").string();
  for (const std::string& path : {absolute, ".:" + absolute, ":" + absolute, absolute + ":", "tools:" + absolute,
                                  "./:" + absolute, "clone/..:" + absolute}) {
    SCOPED_TRACE(path);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(resolve_executable("git"), real_git.string());
    EXPECT_EQ(resolve_executable("npm"), "npm");
    EXPECT_EQ(normalize_subprocess_command({"sh", "-c", "x"}).front(), "sh");
    EXPECT_EQ(process::find_on_path("lms", path.c_str()), "");
    EXPECT_THROW(async::run_blocking(run_command({"npm", "--version"})), NotFoundError);
  }
  // A name with a folder in it still names its own file.
  EXPECT_EQ(resolve_executable("./git"), "./git");
  EXPECT_EQ(resolve_executable("tools/git"), "tools/git");
}

TEST(ToolCandidates, OneTablePerSystemForEveryNameOfATool) {
  const Environment home{{"HOME", "/home/u"}};
  const auto linux_ollama = tool_candidates("ollama", "Linux", home);
  const auto mac_ollama = tool_candidates("/usr/local/bin/Ollama.EXE", "Darwin", home);
  EXPECT_EQ(linux_ollama.front(), "/home/u/.ollama/bin/ollama");
  EXPECT_EQ(linux_ollama.back(), "/var/lib/ollama/bin/ollama");  // Linux adds its own folders
  EXPECT_EQ(mac_ollama.size() + 3, linux_ollama.size());
  EXPECT_EQ(tool_candidates("llamacpp", "Linux", home), tool_candidates("llama-server", "Linux", home));
  EXPECT_EQ(tool_candidates("opencode2", "Darwin", home), tool_candidates("opencode", "Darwin", home));
  EXPECT_EQ(tool_candidates("lms", "Linux", home).front(), "/home/u/.cache/lm-studio/bin/lms");
  EXPECT_EQ(tool_candidates("git", "Windows", {{"ProgramFiles", "D:\\Apps"}}).front(), "D:\\Apps\\Git\\cmd\\git.exe");
  EXPECT_TRUE(tool_candidates("unknown-tool", "Linux", home).empty());
}

TEST(ExecutableStem, ComparesByLowerCaseNameWithoutExe) {
  EXPECT_EQ(executable_stem("C:\\Users\\dev\\Tools\\OpenCode2.EXE"), "opencode2");
  EXPECT_EQ(executable_stem("Ollama"), "ollama");
  EXPECT_EQ(executable_stem("/usr/local/bin/lms"), "lms");
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  const auto paren = content.rfind(')');
  return paren == std::string::npos || content.substr(paren + 2, 1) != "Z";
}

TEST(RunCommand, ReportsOutputsAndExitCode) {
  const auto result = async::run_blocking(run_command({"/bin/sh", "-c", "printf 'a\\377b'; echo e >&2; exit 4"}));
  EXPECT_EQ(result.returncode, 4);
  EXPECT_EQ(result.stdout_text, "a\xEF\xBF\xBD" "b");  // invalid byte replaced
  EXPECT_EQ(result.stderr_text, "e\n");
  const auto empty = async::run_blocking(run_command({}));
  EXPECT_EQ(empty.returncode, 0);
}

TEST(RunCommand, TimeOutKillsTheWholeGroupAndDropsOutput) {
  files::TemporaryDirectory folder;
  const fs::path pid_file = folder.path() / "pid";
  const auto result = async::run_blocking(run_command(
      {"/bin/sh", "-c", "echo early; sleep 60 & echo $! > " + pid_file.string() + "; sleep 60"}, 0.3));
  EXPECT_EQ(result.returncode, -1);
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text, "command timed out");
  const pid_t grandchild = std::stoi(files::read_text(pid_file));
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(RunCommand, MissingProgramIsAnError) {
  EXPECT_THROW(async::run_blocking(run_command({"korvane-no-such-tool", "--version"})), NotFoundError);
}

Task<void> discard(Task<CommandResult> task) { co_await std::move(task); }

Task<bool> run_with_limit(std::vector<std::string> args, std::chrono::milliseconds limit) {
  co_return co_await async::with_timeout(discard(run_command(std::move(args), 60)), limit);
}

TEST(RunCommand, CancellingTheCallerStopsTheChild) {
  files::TemporaryDirectory folder;
  const fs::path pid_file = folder.path() / "pid";
  std::vector<std::string> args = {"/bin/sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 60"};
  const bool finished = async::run_blocking(run_with_limit(std::move(args), 300ms));
  EXPECT_FALSE(finished);
  const pid_t child = std::stoi(files::read_text(pid_file));
  EXPECT_FALSE(alive(child));
}

}  // namespace
}  // namespace korvane::tools
