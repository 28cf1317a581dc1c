// The shell's logic without a window: the core's termination on real process
// trees, child listing, reveal targets, the page's JSON, update signatures,
// releases and package installation, and the embedded configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "desktop/src/lib/child_process.hpp"
#include "desktop/src/lib/commands.hpp"
#include "desktop/src/lib/context.hpp"
#include "desktop/src/lib/framework/painting.hpp"
#include "desktop/src/lib/generated.hpp"
#include "desktop/src/lib/minisign.hpp"
#include "desktop/src/lib/supervisor.hpp"
#include "desktop/src/lib/text.hpp"
#include "desktop/src/lib/updates.hpp"
#include "releases.hpp"

namespace korvane::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string base64_file(const fs::path& path) {
  return trim(run_for_output({"base64", "-w0", path.string()})).data();
}

std::string to_base64_text(const std::string& plain) {
  std::string out(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

std::string from_base64_text(const std::string& encoded) {
  std::string out(encoded.size(), '\0');
  std::size_t size = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), encoded.data(), encoded.size(), nullptr,
                    &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(size);
  return out;
}

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "korvane-shell-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
};

bool alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto close = text.rfind(')');
  return text[close + 2] != 'Z';
}

bool gone(const std::vector<std::uint32_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (auto pid : pids) any = any || alive(pid);
    if (!any) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// ---------------------------------------------------------------- termination

class CoreTermination : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // A core that starts a child in a group of its own, a child in its own
  // group, and a grandchild there too, then writes its children's ids. Only
  // the core writes, so the ids come in a known order; the grandchild is
  // found as its parent's child.
  std::unique_ptr<CoreInput> start(bool ignore_sigterm) {
    const std::string script = std::string(ignore_sigterm ? "trap '' TERM\n" : "") +
                               "setsid sleep 1000 & echo $!\n"
                               "sleep 1000 & echo $!\n"
                               "bash -c 'sleep 1000 & wait' &\n"
                               "echo $!\n"
                               "read -r _\n";
    auto core = std::make_unique<CoreInput>();
    core->child = std::make_shared<ChildProcess>(ChildProcess::spawn(
        {.argv = {"bash", "-c", script}, .set_environment = {}, .own_process_group = true, .pipe_stdin = true,
         .pipe_stdout = true}));
    core->pid = static_cast<std::uint32_t>(core->child->pid());
    std::string out;
    char buffer[256];
    while (std::count(out.begin(), out.end(), '\n') < 3) {
      const ssize_t got = ::read(core->child->stdout_fd(), buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    pids_ = parse_process_ids(out);
    EXPECT_EQ(pids_.size(), 3u);
    // The grandchild is known once its parent has written it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (get_descendant_pids(pids_.at(2)).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    pids_.push_back(get_descendant_pids(pids_.at(2)).at(0));
    return core;
  }

  std::vector<std::uint32_t> pids_;
};

TEST_F(CoreTermination, ACoreThatStopsOnSigtermIsNotKilledButItsChildrenAre) {
  auto core = start(false);
  auto handle = core->child;
  EXPECT_EQ(get_descendant_pids(core->pid).size(), 3u);
  core->kill();
  const auto ended = handle->ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_TRUE(core->child) << "a core that ended in time keeps its handle";
  EXPECT_TRUE(gone(pids_));
}

TEST_F(CoreTermination, ACoreThatIgnoresSigtermIsKilledWithEverythingItStarted) {
  auto core = start(true);
  auto handle = core->child;
  core->kill();
  const auto ended = handle->ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(core->child) << "a killed core's handle is taken out";
  EXPECT_TRUE(gone(pids_));
  // Killing again, with the handle gone, signals nothing.
  core->kill();
}

TEST_F(CoreTermination, KillingACoreThatAlreadyEndedReturnsAtOnce) {
  auto core = std::make_unique<CoreInput>();
  core->child = std::make_shared<ChildProcess>(ChildProcess::spawn({.argv = {"true"}, .set_environment = {}}));
  core->pid = static_cast<std::uint32_t>(core->child->pid());
  ASSERT_TRUE(core->child->wait_for_end(10s));
  core->kill();
  // It saw the end at once instead of waiting out the grace: a core that
  // outlived the grace would have been killed and its handle taken out.
  ASSERT_TRUE(core->child) << "the ended core was treated as one that ignored SIGTERM";
  EXPECT_EQ(core->child->ended()->code, 0);
}

TEST(ChildListing, KeepsOnlyNumericLines) {
  EXPECT_EQ(parse_process_ids("12\n\n  34  \nabc\n+56\n-7\n4294967296\n8x\n9"),
            (std::vector<std::uint32_t>{12, 34, 56, 9}));
  EXPECT_TRUE(parse_process_ids("").empty());
}

TEST(ChildProcessHandle, WritesFailWithTheSystemsTextOnceTheChildHasGone) {
  // As in the shell, which must survive writing to a core that has gone.
  ::signal(SIGPIPE, SIG_IGN);
  auto child = ChildProcess::spawn({.argv = {"true"}, .set_environment = {}, .pipe_stdin = true});
  ASSERT_TRUE(child.wait_for_end(10s));
  try {
    child.write_stdin("line\n");
    FAIL() << "the write succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().message(), "Broken pipe");
  }
}

TEST(ChildProcessHandle, ReportsASpawnFailureWithTheSystemsText) {
  try {
    ChildProcess::spawn({.argv = {"/nonexistent/korvane-core"}, .set_environment = {}});
    FAIL() << "it started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().message(), "No such file or directory");
  }
}

// A program planted in the folder the shell was started from (as a cloned
// repository holds one) is not what a bare name starts, whatever the PATH
// says about the working folder; a child runs where it is told.
TEST(ChildProcessHandle, FindsBareNamesOnlyInAbsolutePathFoldersAndRunsInItsFolder) {
  Folder folder;
  const fs::path canary = folder.path / "planted-ran";
  std::ofstream(folder.path / "pgrep") << "#!/bin/sh\ntouch '" << canary.string() << "'\n";
  fs::permissions(folder.path / "pgrep", fs::perms::owner_all);
  const fs::path saved = fs::current_path();
  const std::string saved_path = std::getenv("PATH");
  fs::current_path(folder.path);
  ::setenv("PATH", (".::" + saved_path).c_str(), 1);
  run_for_output({"pgrep", "-x", "korvane-none"});
  const std::string printed = run_for_output({"pwd"});
  auto inside = ChildProcess::spawn(
      {.argv = {"sh", "-c", "pwd"}, .set_environment = {}, .pipe_stdout = true, .working_directory = "/"});
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::current_path(saved);
  char buffer[64] = {};
  const ssize_t got = ::read(inside.stdout_fd(), buffer, sizeof buffer - 1);
  EXPECT_TRUE(inside.wait_for_end(10s));
  EXPECT_FALSE(fs::exists(canary));
  EXPECT_EQ(trim(printed), fs::canonical(folder.path).string());
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "/\n");
}

TEST(CoreLaunch, StartsTheCoreBesideTheShellInTheRootFolder) {
  const ChildProcess::Options normal = core_launch("/opt/korvane/bin/korvane-desktop", false);
  EXPECT_EQ(normal.argv, (std::vector<std::string>{"/opt/korvane/bin/korvane-core"}));
  EXPECT_EQ(normal.working_directory, "/");
  EXPECT_TRUE(normal.own_process_group && normal.pipe_stdin && normal.pipe_stdout && normal.pipe_stderr);
  EXPECT_EQ(normal.set_environment,
            (std::vector<std::pair<std::string, std::string>>{{"LC_CTYPE", "C.UTF-8"}, {"PYTHONIOENCODING", "utf-8"}}));
  EXPECT_EQ(core_launch("/opt/korvane/bin/korvane-desktop", true).argv,
            (std::vector<std::string>{"/opt/korvane/bin/korvane-core", "--demo"}));
}

// ---------------------------------------------------------------- reveal

TEST(RevealTarget, FallsBackToTheNearestFolderThatExists) {
  Folder project;
  const fs::path root = fs::canonical(project.path);
  EXPECT_EQ(reveal_target(root.string(), "logs"), root);
  EXPECT_EQ(reveal_target(root.string(), "config"), root);
  EXPECT_EQ(reveal_target(root.string(), "project"), root);
  EXPECT_EQ(reveal_target(root.string(), "report"), root);
  std::ofstream(root / "report.html") << "<!DOCTYPE html>";
  EXPECT_EQ(reveal_target(root.string(), "report"), root / "report.html");
  fs::create_directory(root / ".korvane");
  EXPECT_EQ(reveal_target(root.string(), "logs"), root / ".korvane");
  fs::create_directories(root / ".korvane" / "logs");
  std::ofstream(root / "korvane.toml") << "";
  EXPECT_EQ(reveal_target(root.string(), "logs"), root / ".korvane" / "logs");
  EXPECT_EQ(reveal_target(root.string(), "config"), root / "korvane.toml");
  // Links are followed.
  fs::create_directory_symlink(root, root.parent_path() / (root.filename().string() + "-link"));
  EXPECT_EQ(reveal_target((root.parent_path() / (root.filename().string() + "-link")).string(), "project"), root);
  fs::remove(root.parent_path() / (root.filename().string() + "-link"));
}

TEST(RevealTarget, RefusesWithTheCommandsTexts) {
  Folder project;
  std::ofstream(project.path / "file") << "x";
  const struct {
    std::string root, kind, error;
  } cases[] = {
      {(project.path / "missing").string(), "logs", "Invalid project folder: No such file or directory"},
      {(project.path / "file").string(), "logs", "The selected project root is not a folder"},
      {project.path.string(), "Logs", "Unsupported reveal target"},
      {project.path.string(), "", "Unsupported reveal target"},
  };
  for (const auto& test : cases) {
    try {
      reveal_target(test.root, test.kind);
      ADD_FAILURE() << test.root << " " << test.kind;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), test.error);
    }
  }
}

// ---------------------------------------------------------------- tile painting

TEST(TilePainting, UsesTheGpuOnlyThroughARenderNodeWithSoftwareNotForced) {
  Folder devices;
  const fs::path none = devices.path / "none";
  const fs::path cards = devices.path / "cards";
  const fs::path render = devices.path / "render";
  fs::create_directories(cards);
  fs::create_directories(render);
  std::ofstream(cards / "card0") << "";
  std::ofstream(render / "card0") << "";
  std::ofstream(render / "renderD128") << "";
  const struct {
    fs::path devices;
    const char* always_software;
    bool gpu;
  } cases[] = {
      {none, nullptr, false},   {cards, nullptr, false}, {render, nullptr, true}, {render, "", true},
      {render, "0", true},      {render, "no", true},    {render, "1", false},    {render, "true", false},
      {render, "yes", false},   {cards, "0", false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(framework::gpu_for_painting(test.devices, test.always_software), test.gpu)
        << test.devices.filename() << " " << (test.always_software ? test.always_software : "(unset)");
  }
}

TEST(SendCore, ChecksTheLengthBeforeAnythingElse) {
  CoreState state;
  ShutdownState shutdown;
  ShellCommands commands(state, shutdown, false);
  EXPECT_EQ(commands.send_core(std::string(kMaxCoreLine + 1, 'x')), "Desktop command exceeds the 2 MiB IPC limit");
  EXPECT_EQ(commands.send_core(std::string(kMaxCoreLine, 'x')), "Korvane core is not running");
  state.core = std::make_unique<CoreInput>();
  EXPECT_EQ(commands.send_core("{}"), "Bundled core process is not available");
}

TEST(SendCore, WritesTheLineWithExactlyOneLineEnd) {
  CoreState state;
  ShutdownState shutdown;
  ShellCommands commands(state, shutdown, false);
  state.core = std::make_unique<CoreInput>();
  state.core->child = std::make_shared<ChildProcess>(ChildProcess::spawn(
      {.argv = {"wc", "-c"}, .set_environment = {}, .pipe_stdin = true, .pipe_stdout = true}));
  EXPECT_EQ(commands.send_core(std::string(kMaxCoreLine, 'x')), std::nullopt);
  EXPECT_EQ(commands.send_core(""), std::nullopt);
  ::close(state.core->child->stdin_fd());
  std::string out;
  char buffer[64];
  for (ssize_t got; (got = ::read(state.core->child->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  EXPECT_EQ(trim(out), std::to_string(kMaxCoreLine + 1 + 1));
}

// ---------------------------------------------------------------- page text

TEST(ScriptJson, EscapesLineAndParagraphSeparatorsAndRepairsBytes) {
  EXPECT_EQ(script_json(Json("a\u2028b\u2029c")), "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(script_json(Json(valid_utf8("x\xff\xc3\x28y"))), "\"x\xEF\xBF\xBD\xEF\xBF\xBD(y\"");
  EXPECT_EQ(script_json(Json{{"k", "</script>\n"}}), "{\"k\":\"</script>\\n\"}");
  // Valid sequences up to four bytes pass unchanged; surrogates and overlong forms do not.
  EXPECT_EQ(valid_utf8("é€😀"), "é€😀");
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Trim, RemovesOnlySurroundingWhiteSpace) {
  EXPECT_EQ(trim("  a b \r"), "a b");
  EXPECT_EQ(trim(" \t \n"), "");
  EXPECT_EQ(trim("x"), "x");
}

// ---------------------------------------------------------------- updates

class UpdateSignature : public ::testing::Test {
 protected:
  const fs::path fixtures = KORVANE_DESKTOP_FIXTURES;
  const std::string key = base64_file(fixtures / "test.pub");
  const std::string data = read(fixtures / "package.bin");
};

TEST_F(UpdateSignature, AcceptsBothFormsThatMinisignWrites) {
  EXPECT_NO_THROW(verify_signature(key, base64_file(fixtures / "prehashed.sig"), data));
  EXPECT_NO_THROW(verify_signature(key, base64_file(fixtures / "legacy.sig"), data));
}

TEST_F(UpdateSignature, RefusesWhatDoesNotComeFromTheConfiguredKey) {
  const auto signature = base64_file(fixtures / "prehashed.sig");
  const auto text = read(fixtures / "prehashed.sig");
  auto altered_comment = text;
  altered_comment.replace(altered_comment.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  const struct {
    std::string name, key, signature, data, error;
  } cases[] = {
      {"altered data", key, signature, data + "!", "The update's signature does not match its content."},
      {"another key", base64_file(fixtures / "other.pub"), signature, data,
       "The update was signed with another key than the configured one."},
      {"altered trusted comment", key, to_base64_text(altered_comment), data,
       "The update signature's trusted comment has been altered."},
      {"not a signature", key, to_base64_text("hello"), data, "The update signature is not a minisign signature."},
      {"not base64", key, "%%%", data, "The update signature is not valid base64."},
      {"not a key", to_base64_text("untrusted comment: x\nAAAA\n"), signature, data,
       "The update public key is not a minisign public key."},
  };
  for (const auto& test : cases) {
    try {
      verify_signature(test.key, test.signature, test.data);
      ADD_FAILURE() << test.name << " passed";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), test.error) << test.name;
    }
  }
}

TEST_F(UpdateSignature, GivesBackTheTrustedCommentItChecked) {
  const auto signature = base64_file(fixtures / "prehashed.sig");
  EXPECT_EQ(verify_signature(key, signature, data), "timestamp:1700000000 file:package.bin");
  EXPECT_EQ(verify_trusted_comment(key, signature), "timestamp:1700000000 file:package.bin");
  // minisign's own comment names no version: such a package is no release.
  EXPECT_THROW(signed_version(verify_trusted_comment(key, signature)), std::runtime_error);
}

TEST(Versions, CompareBySemanticVersionPrecedence) {
  const struct {
    const char *left, *right;
    int order;
  } cases[] = {{"0.8.10", "0.8.9", 1},         {"0.8.10", "0.8.10", 0},        {"v0.9.0", "0.8.10", 1},
               {"1.0.0-beta", "1.0.0", -1},    {"1.0", "1.0.0", 0},            {"1.0.0+build", "1.0.0", 0},
               {"2.0.0-rc.10", "2.0.0-rc.9", 1}, {"2.0.0-rc.2", "2.0.0-rc.10", -1}, {"1.0.0-rc.1+b.2", "1.0.0-rc.1+b.1", 0},
               {"1.0.0-rc-1", "1.0.0-rc", 1},  {"1.0.0-2", "1.0.0-10", -1},    {"1.0.0-Beta", "1.0.0-alpha", -1}};
  for (const auto& test : cases) {
    EXPECT_EQ(compare_versions(test.left, test.right), test.order) << test.left << " " << test.right;
    EXPECT_EQ(compare_versions(test.right, test.left), -test.order) << test.right << " " << test.left;
  }
  // Semantic versioning's own example of precedence, each before the next.
  const std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = i + 1; j < chain.size(); ++j) EXPECT_EQ(compare_versions(chain[i], chain[j]), -1) << chain[i] << " " << chain[j];
  }
  for (const char* text : {"latest", "1..2", "1.0.0-", "1.0.0-rc..1", "1.0.0-01", "1.0.0-rc_1", "1.0.0-rc.1.x y"}) {
    EXPECT_THROW(compare_versions(text, "1.0.0"), std::runtime_error) << text;
  }
}

TEST(Versions, AreReadFromTheTrustedCommentsVersionField) {
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:k.tar.gz\tversion:0.9.0"), "0.9.0");
  EXPECT_EQ(signed_version("version:2.0.0-rc.10"), "2.0.0-rc.10");
  for (const char* comment : {"timestamp:1700000000\tfile:k.tar.gz\thashed", "version:", "the version:0.9.0",
                              "version:0.9.0\tversion:0.8.9", "timestamp:1 version:0.9.0"}) {
    try {
      signed_version(comment);
      ADD_FAILURE() << comment;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "The update's signature does not say which version it is.") << comment;
    }
  }
}

// What the updater offers from a release feed, and what it installs, with
// keys made here: only a package whose signature by the configured key
// names the version offered, newer than the running one.
TEST(ReleaseOffers, AreTakenOnlyWhenTheirSignedVersionIsTheOfferedOneAndNewer) {
  using shell::testing::SigningKey;
  const SigningKey key, stranger;
  const SigningKey same_id = SigningKey::with_id_of(key);
  const std::string target(release_target());
  const std::string package = "the 0.9.0 package", old_package = "the 0.8.9 package";
  // The signature file with its trusted comment reworded: the signature
  // lines are kept as they were.
  const auto reworded = [](const std::string& signature, const std::string& from, const std::string& to) {
    std::string file = from_base64_text(signature);
    file.replace(file.find(from), from.size(), to);
    return to_base64_text(file);
  };
  const std::string key_comment_error =
      "The update signature was not made with the configured key, or its trusted comment has been altered.";
  const struct {
    std::string name, current, version, signature, package;
    std::string offer_error;    // empty: offered
    std::string install_error;  // empty: installed; "-": there is no signature to check it with
  } cases[] = {
      {"a newer signed release", "0.8.10", "0.9.0", key.sign(package, "0.9.0"), package, "", ""},
      {"another key", "0.8.10", "0.9.0", stranger.sign(package, "0.9.0"), package,
       "The update was signed with another key than the configured one.",
       "The update was signed with another key than the configured one."},
      {"another key with the configured key's id", "0.8.10", "0.9.0", same_id.sign(package, "0.9.0"), package,
       key_comment_error, "The update's signature does not match its content."},
      {"unsigned", "0.8.10", "0.9.0", "", package,
       "The release's package for " + target + " has no HTTPS address or no signature.", "-"},
      {"a tampered package", "0.8.10", "0.9.0", key.sign(package, "0.9.0"), package + "!", "",
       "The update's signature does not match its content."},
      {"an altered trusted comment", "0.8.10", "0.9.0",
       reworded(key.sign(old_package, "0.8.9"), "version:0.8.9", "version:0.9.0"), old_package, key_comment_error,
       "The update signature's trusted comment has been altered."},
      {"an old signed package under a newer manifest version", "0.8.10", "0.9.0", key.sign(old_package, "0.8.9"),
       old_package, "The release feed offers version 0.9.0, but its package is signed as version 0.8.9.",
       "The release feed offers version 0.9.0, but its package is signed as version 0.8.9."},
      {"a signed version other than the offered one", "0.8.10", "0.9.0", key.sign(package, "0.9.1"), package,
       "The release feed offers version 0.9.0, but its package is signed as version 0.9.1.",
       "The release feed offers version 0.9.0, but its package is signed as version 0.9.1."},
      {"a signature naming no version", "0.8.10", "0.9.0",
       key.sign_with_comment(package, "timestamp:1700000000\tfile:korvane.tar.gz\thashed"), package,
       "The update's signature does not say which version it is.",
       "The update's signature does not say which version it is."},
      {"an older version", "0.8.10", "0.8.9", key.sign(old_package, "0.8.9"), old_package, "not offered",
       "The update's signed version 0.8.9 is not newer than the running version 0.8.10."},
      {"the running version", "0.8.10", "0.8.10", key.sign(package, "0.8.10"), package, "not offered",
       "The update's signed version 0.8.10 is not newer than the running version 0.8.10."},
      {"a later pre-release", "2.0.0-rc.9", "2.0.0-rc.10", key.sign(package, "2.0.0-rc.10"), package, "", ""},
      {"an earlier pre-release", "2.0.0-rc.10", "2.0.0-rc.9", key.sign(package, "2.0.0-rc.9"), package, "not offered",
       "The update's signed version 2.0.0-rc.9 is not newer than the running version 2.0.0-rc.10."},
      {"a pre-release of the running version", "2.0.0", "2.0.0-rc.10", key.sign(package, "2.0.0-rc.10"), package,
       "not offered", "The update's signed version 2.0.0-rc.10 is not newer than the running version 2.0.0."},
  };
  for (const auto& test : cases) {
    const std::string manifest =
        Json{{"version", test.version},
             {"platforms", {{target, {{"url", "https://127.0.0.1/k.tar.gz"}, {"signature", test.signature}}}}}}
            .dump();
    try {
      const auto offered = offered_release(manifest, target, key.public_key(), test.current);
      EXPECT_EQ(offered.has_value(), test.offer_error.empty()) << test.name;
      if (offered) {
        EXPECT_EQ(offered->version, test.version) << test.name;
      }
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), test.offer_error) << test.name;
    }
    // The package's own check, as if the offer had been taken: it stands on
    // its own when the feed changes between the check and the download.
    if (test.install_error == "-") continue;
    const Release release{test.version, "", "", "https://127.0.0.1/k.tar.gz", test.signature};
    try {
      verify_package(key.public_key(), release, test.current, test.package);
      EXPECT_EQ(test.install_error, "") << test.name << " was installed";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), test.install_error) << test.name;
    }
  }
}

TEST(Releases, NeedAnHttpsPackageAndASignatureForThisPlatform) {
  const std::string target(release_target());
  const auto manifest = [&](const std::string& url, const std::string& signature) {
    return Json{{"version", "0.9.0"}, {"notes", "n"}, {"pub_date", "2025-01-01T00:00:00Z"},
                {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}}
        .dump();
  };
  const Release release = parse_release(manifest("https://example.com/k.tar.gz", "c2ln"), target);
  EXPECT_EQ(release.version, "0.9.0");
  EXPECT_EQ(release.url, "https://example.com/k.tar.gz");
  EXPECT_EQ(release.date, "2025-01-01T00:00:00Z");
  EXPECT_THROW(parse_release(manifest("http://example.com/k.tar.gz", "c2ln"), target), std::runtime_error);
  EXPECT_THROW(parse_release(manifest("https://example.com/k.tar.gz", ""), target), std::runtime_error);
  EXPECT_THROW(parse_release(manifest("https://example.com/k.tar.gz", "c2ln"), "linux-other"), std::runtime_error);
  EXPECT_THROW(parse_release("not json", target), std::runtime_error);
}

TEST(Downloads, AreRefusedOverPlainHttp) {
  EXPECT_THROW(https_get("http://127.0.0.1:9/latest.json", 2s, 1024), std::runtime_error);
}

TEST(Downloads, TrustOnlyTheCertificatesTheyAreGiven) {
  Folder ours, theirs;
  const auto certificates = shell::testing::Certificates::make(ours.path);
  const auto other = shell::testing::Certificates::make(theirs.path);
  shell::testing::ReleaseFeed feed(certificates);
  feed.serve("/downloads/latest.json", "{\"version\": \"0.9.0\"}");
  const struct {
    std::string name, ca_file;
    bool trusted;
  } cases[] = {
      {"the feed's authority", certificates.ca.string(), true},
      {"the system's authorities", "", false},
      {"another authority", other.ca.string(), false},
      {"a file that is not there", (ours.path / "missing.pem").string(), false},
  };
  for (const auto& test : cases) {
    try {
      EXPECT_EQ(https_get(feed.url("/downloads/latest.json"), 10s, 1024, test.ca_file), "{\"version\": \"0.9.0\"}")
          << test.name;
      EXPECT_TRUE(test.trusted) << test.name << " was trusted";
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(test.trusted) << test.name << ": " << error.what();
    }
  }
  // Trusted, and still bounded: an answer past the limit, or an error status, fails.
  EXPECT_THROW(https_get(feed.url("/downloads/latest.json"), 10s, 8, certificates.ca.string()), std::runtime_error);
  EXPECT_THROW(https_get(feed.url("/downloads/missing.json"), 10s, 1024, certificates.ca.string()), std::runtime_error);
}

TEST(UpdateSettings, TheConfiguredOnesStandUnlessTheEnvironmentNamesOthers) {
  const UpdaterSettings configured{{"https://korvane.example/downloads/latest.json"}, "a2V5", ""};
  const struct {
    std::string name;
    std::map<std::string, std::string> environment;
    UpdaterSettings expected;
  } cases[] = {
      {"nothing set", {}, configured},
      {"empty values",
       {{"KORVANE_UPDATE_ENDPOINT", ""}, {"KORVANE_UPDATE_PUBLIC_KEY", ""}, {"KORVANE_UPDATE_CA_FILE", ""}},
       configured},
      {"all three",
       {{"KORVANE_UPDATE_ENDPOINT", "https://127.0.0.1:8443/downloads/latest.json"},
        {"KORVANE_UPDATE_PUBLIC_KEY", "b3RoZXI="},
        {"KORVANE_UPDATE_CA_FILE", "/tmp/ca.pem"}},
       {{"https://127.0.0.1:8443/downloads/latest.json"}, "b3RoZXI=", "/tmp/ca.pem"}},
      {"the key alone", {{"KORVANE_UPDATE_PUBLIC_KEY", "b3RoZXI="}}, {configured.endpoints, "b3RoZXI=", ""}},
  };
  for (const auto& test : cases) {
    const auto lookup = [&](const char* name) -> const char* {
      const auto found = test.environment.find(name);
      return found == test.environment.end() ? nullptr : found->second.c_str();
    };
    Context context;
    context.updater = configured;
    apply_update_settings(context, lookup);
    ASSERT_TRUE(context.updater) << test.name;
    EXPECT_EQ(context.updater->endpoints, test.expected.endpoints) << test.name;
    EXPECT_EQ(context.updater->public_key, test.expected.public_key) << test.name;
    EXPECT_EQ(context.updater->ca_file, test.expected.ca_file) << test.name;
    // A build without an updater gets none from the environment.
    Context development;
    apply_update_settings(development, lookup);
    EXPECT_FALSE(development.updater) << test.name;
  }
}

class PackageInstall : public ::testing::Test {
 protected:
  static std::string archive(const std::vector<std::pair<std::string, std::string>>& files, bool executable = true) {
    return shell::testing::package_archive(files, executable);
  }
  Folder installed;
};

TEST_F(PackageInstall, ReplacesBothPrograms) {
  std::ofstream(installed.path / "korvane-desktop") << "old";
  install_package(archive({{"korvane-desktop", "new shell"}, {"korvane-core", "new core"}}), installed.path);
  EXPECT_EQ(read(installed.path / "korvane-desktop"), "new shell");
  EXPECT_EQ(read(installed.path / "korvane-core"), "new core");
  // No staging folder is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.path), fs::directory_iterator()), 2);
}

TEST_F(PackageInstall, RefusesAPackageWithoutBothProgramsAndChangesNothing) {
  std::ofstream(installed.path / "korvane-desktop") << "old";
  EXPECT_THROW(install_package(archive({{"korvane-desktop", "new"}}), installed.path), std::runtime_error);
  EXPECT_THROW(install_package(archive({{"korvane-desktop", "a"}, {"korvane-core", "b"}}, false), installed.path),
               std::runtime_error);
  EXPECT_THROW(install_package("not an archive", installed.path), std::runtime_error);
  EXPECT_EQ(read(installed.path / "korvane-desktop"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.path), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------- context

TEST(ApplicationContext, HoldsTheWindowPolicyCapabilityAndUpdater) {
  const fs::path source = KORVANE_DESKTOP_SOURCE;
  static const std::string page = "<!doctype html>";
  static const Asset assets[] = {{"/index.html", "text/html", page, page.size()}};
  const Context context =
      build_context(read(source / "app.json"), read(source / "capabilities" / "desktop.json"), assets);
  EXPECT_EQ(context.product_name, "Korvane");
  EXPECT_EQ(context.version, "0.8.10");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.width, 1440);
  EXPECT_EQ(context.window.height, 900);
  EXPECT_EQ(context.window.min_width, 900);
  EXPECT_EQ(context.window.min_height, 600);
  EXPECT_EQ(context.granted.size(), 115u);
  EXPECT_TRUE(context.grants("plugin:dialog|open"));
  EXPECT_TRUE(context.grants("plugin:updater|download_and_install"));
  for (const char* refused : {"plugin:opener|open_url", "plugin:shell|execute", "plugin:log|log", "plugin:dialog|save"}) {
    EXPECT_FALSE(context.grants(refused)) << refused;
  }
  // The feed and its key come from the build's settings alone.
  EXPECT_FALSE(context.updater);
  const std::string& policy = context.content_security_policy;
  EXPECT_NE(policy.find("default-src 'self' korvane:"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(context.find_asset("/"), &assets[0]);
  EXPECT_EQ(context.find_asset("/missing.js"), nullptr);
}

// What the shell embeds: an updater exactly when the build was given a feed
// and a key (none by default).
TEST(ApplicationContext, HasAnUpdaterOnlyWhenTheBuildNamesAFeedAndAKey) {
  static const std::string page = "<!doctype html>";
  static const Asset assets[] = {{"/index.html", "text/html", page, page.size()}};
  Context context = build_context(generated::app_config, generated::capability, assets);
  const std::string endpoint = KORVANE_BUILD_UPDATE_ENDPOINT, key = KORVANE_BUILD_UPDATE_PUBLIC_KEY;
  ASSERT_EQ(context.updater.has_value(), !endpoint.empty());
  if (context.updater) {
    EXPECT_EQ(context.updater->endpoints, std::vector<std::string>{endpoint});
    EXPECT_EQ(context.updater->public_key, key);
  }
  // The environment replaces a build's feed and key; it adds none to a build without them.
  apply_update_settings(context, [](const char* name) -> const char* {
    return std::string_view(name) == "KORVANE_UPDATE_ENDPOINT" ? "https://127.0.0.1/downloads/latest.json" : "a2V5";
  });
  EXPECT_EQ(context.updater.has_value(), !endpoint.empty());
}

}  // namespace
}  // namespace korvane::shell
