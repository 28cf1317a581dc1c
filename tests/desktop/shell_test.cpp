// The shell's logic without a window: the core's termination on real process
// trees, child listing, reveal targets, the page's JSON, update signatures,
// releases and package installation, and the embedded configuration.
#include <gtest/gtest.h>
#include <signal.h>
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
  // group, and a grandchild there too, then writes their ids and `ready`.
  std::unique_ptr<CoreInput> start(bool ignore_sigterm) {
    const std::string script = std::string(ignore_sigterm ? "trap '' TERM\n" : "") +
                               "setsid sleep 1000 & echo $!\n"
                               "sleep 1000 & echo $!\n"
                               "bash -c 'sleep 1000 & echo $!; wait' &\n"
                               "echo $!\n"
                               "read -r _\n";
    auto core = std::make_unique<CoreInput>();
    core->child = std::make_shared<ChildProcess>(ChildProcess::spawn(
        {.argv = {"bash", "-c", script}, .set_environment = {}, .own_process_group = true, .pipe_stdin = true,
         .pipe_stdout = true}));
    core->pid = static_cast<std::uint32_t>(core->child->pid());
    std::string out;
    char buffer[256];
    while (std::count(out.begin(), out.end(), '\n') < 4) {
      const ssize_t got = ::read(core->child->stdout_fd(), buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    pids_ = parse_process_ids(out);
    EXPECT_EQ(pids_.size(), 4u);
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
  const auto encode = [](const std::string& plain) {
    Folder folder;
    std::ofstream(folder.path / "f", std::ios::binary) << plain;
    return base64_file(folder.path / "f");
  };
  auto altered_comment = text;
  altered_comment.replace(altered_comment.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  const struct {
    std::string name, key, signature, data, error;
  } cases[] = {
      {"altered data", key, signature, data + "!", "The update's signature does not match its content."},
      {"another key", base64_file(fixtures / "other.pub"), signature, data,
       "The update was signed with another key than the configured one."},
      {"altered trusted comment", key, encode(altered_comment), data,
       "The update signature's trusted comment has been altered."},
      {"not a signature", key, encode("hello"), data, "The update signature is not a minisign signature."},
      {"not base64", key, "%%%", data, "The update signature is not valid base64."},
      {"not a key", encode("untrusted comment: x\nAAAA\n"), signature, data,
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

TEST(Versions, CompareNumericallyWithPrereleasesFirst) {
  const struct {
    const char *left, *right;
    int order;
  } cases[] = {{"0.8.10", "0.8.9", 1}, {"0.8.10", "0.8.10", 0}, {"v0.9.0", "0.8.10", 1}, {"1.0.0-beta", "1.0.0", -1},
               {"1.0", "1.0.0", 0},    {"1.0.0+build", "1.0.0", 0}, {"1.0.0-alpha", "1.0.0-beta", -1}};
  for (const auto& test : cases) EXPECT_EQ(compare_versions(test.left, test.right), test.order) << test.left;
  EXPECT_THROW(compare_versions("latest", "1.0.0"), std::runtime_error);
  EXPECT_THROW(compare_versions("1..2", "1.0.0"), std::runtime_error);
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
  ASSERT_TRUE(context.updater);
  EXPECT_TRUE(context.updater->endpoints.at(0).starts_with("https://"));
  EXPECT_TRUE(context.updater->endpoints.at(0).ends_with("/downloads/latest.json"));
  const std::string& policy = context.content_security_policy;
  EXPECT_NE(policy.find("default-src 'self' korvane:"), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(context.find_asset("/"), &assets[0]);
  EXPECT_EQ(context.find_asset("/missing.js"), nullptr);
}

}  // namespace
}  // namespace korvane::shell
