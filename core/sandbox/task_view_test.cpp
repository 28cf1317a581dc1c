// What each kind of task process sees, read from the view the way the
// kernel reads a mount table (the deepest mount over a path decides), on a
// made-up machine laid out in a temporary folder.
#include "core/sandbox/task_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/sandbox/bubblewrap.hpp"
#include "core/sandbox/seatbelt.hpp"
#include "core/support/files.hpp"

namespace korvane::sandbox {
namespace {

namespace fs = std::filesystem;

// What a process of `view` meets at `path`: the access of the last mount
// (in mount order) that holds it; nothing when no mount does. The made-up
// machine lies in the real /tmp, which every view covers with the private
// one, so that mount is left out here unless asked about itself.
std::optional<Access> access_at(const View& view, const fs::path& path) {
  // Each holding mount overwrites the one before, so the deepest decides. For the worktree's .git
  // file as the agent sees it, found goes from hidden (the project) to writable (the worktree) to
  // read-only (the file itself).
  std::optional<Access> found;
  for (const Mount& mount : in_mount_order(view.mounts)) {
    // Without this skip, a path that no other mount holds, such as the machine's srv, would count
    // as writable through the private /tmp instead of absent.
    if (mount.path == "/tmp" && path != "/tmp") continue;
    if (files::is_within(path, mount.path)) found = mount.access;
  }
  return found;
}

// Gives the value of the first entry with this name. The marker for a missing name keeps an unset
// variable apart from one set to an empty value.
std::string variable(const View& view, const std::string& name) {
  for (const auto& [key, value] : view.environment) {
    if (key == name) return value;
  }
  return "<unset>";
}

// GoogleTest builds a new fixture for each test, so a test may change place or host, as the one
// that clears remaps does, without touching the others.
class TaskView : public ::testing::Test {
 protected:
  // Lays out the folders and files first, then describes them in place and host, which the tests
  // hand to task_view. A path that a test asks about need not exist: srv and the worktree's
  // src/main.c are only looked up in the list of mounts.
  TaskView() {
    for (const char* folder :
         {"usr/bin", "etc", "home/ada/.ssh", "home/ada/.nvm/versions/node/v22/bin", "home/ada/.local/bin",
          "home/ada/.local/share/keyrings", "home/ada/.cargo/bin", "home/ada/.rustup", "home/ada/.korvane",
          "home/ada/src/shop/.git/worktrees/t1", "home/ada/src/shop/.korvane/worktrees/run-1/t1",
          "home/ada/src/shop/bin", "home/ada/src/shop/.venv/bin", "opt/agent/lib/node_modules/opencode-ai/bin",
          "private/home", "private/tmp", "private/objects"}) {
      fs::create_directories(at(folder));
    }
    // These need to be files, since the view mounts them one by one inside folders of other
    // access. They hold a placeholder, not real git pointers; the git folders are named in place
    // below.
    for (const char* file :
         {"home/ada/.gitconfig", "home/ada/src/shop/.git/worktrees/t1/commondir",
          "home/ada/src/shop/.git/worktrees/t1/gitdir", "home/ada/src/shop/.korvane/worktrees/run-1/t1/.git",
          "opt/agent/lib/node_modules/opencode-ai/bin/opencode"}) {
      files::write_text(at(file), "x\n");
    }
    // The nesting is the point of this layout: the worktree lies inside the project, and the
    // worktree's git folder inside the shared one, so each inner mount has to override the mount
    // of the folder around it.
    place.project = at("home/ada/src/shop");
    place.worktree = place.project / ".korvane/worktrees/run-1/t1";
    place.git_folder = place.project / ".git/worktrees/t1";
    place.common_git_folder = place.project / ".git";

    host.home = at("home/ada");
    // This is the .korvane folder of the home. The project has another of its own, which holds the
    // worktrees, and the table below checks both.
    host.state_folder = at("home/ada/.korvane");
    host.system_folders = {at("usr"), at("etc")};
    // One folder for each case of the PATH: a system folder, a versioned toolchain, a shared
    // folder of the home, cargo's bin, and a folder inside the project, which being on the PATH
    // must not open to the agent.
    host.path_folders = {at("usr/bin"), at("home/ada/.nvm/versions/node/v22/bin"), at("home/ada/.local/bin"),
                         at("home/ada/.cargo/bin"), at("home/ada/src/shop/bin")};
    // The program lies in a node_modules folder, so the outermost one, opt/agent/lib/node_modules,
    // is expected here and not the package's own folder.
    host.installation = installation_folders(at("opt/agent/lib/node_modules/opencode-ai/bin/opencode"));
    host.private_folder = at("private");
    // The PATH entry is not a list of folders and TMPDIR is not /tmp, so a view that copied either
    // from here instead of building its own value would fail the tests.
    host.variables = {{"PATH", "ignored: the host's PATH folders are used"},
                      {"LANG", "en_GB.UTF-8"},
                      {"LC_TIME", "C"},
                      {"HOME", host.home.string()},
                      {"TMPDIR", "/var/tmp/ada"},
                      {"SSH_AUTH_SOCK", "/run/user/1000/ssh"},
                      {"GITHUB_TOKEN", "ghp_secret"},
                      {"OPENAI_API_KEY", "sk-secret"},
                      {"KORVANE_STATE_DIR", "/somewhere"},
                      {"DISPLAY", ":0"},
                      {"OPENCODE_CONFIG_CONTENT", "{}"},
                      {"NVM_DIR", at("home/ada/.nvm").string()}};
  }

  // The argument must not start with a slash: joining an absolute path would replace the temporary
  // folder and name a place on the real machine.
  fs::path at(const std::string& relative) const { return machine_.path() / relative; }

  files::TemporaryDirectory machine_{"korvane-view-"};
  TaskPlace place;
  Host host;
};

TEST_F(TaskView, EachRoleSeesOnlyWhatItsWorkNeeds) {
  using A = std::optional<Access>;
  // Absent and hidden are different results: absent means that no mount holds the path, hidden
  // that a mount puts something empty over it.
  const A absent = std::nullopt, ro = Access::read_only, rw = Access::writable, hidden = Access::hidden;
  // The rows below fill these members by position, so the order of the four roles here is the
  // order of the columns there.
  struct Case {
    std::string path;
    A agent, validator, git, planner;
  };
  // A row states the outcome of all mounts together, not one mount. The .gitconfig row is writable
  // for three roles because only the private home holds it, and read-only for git, which gets a
  // mount of the file itself. In the same way .venv is hidden from git because nothing reopens it
  // inside the hidden project.
  const std::vector<Case> cases = {
      {"usr/bin", ro, ro, ro, ro},
      {"etc", ro, ro, ro, ro},
      {"srv", absent, absent, absent, absent},
      // The home shown is the private one, whatever the user's holds.
      {"home/ada", rw, rw, rw, rw},
      {"home/ada/.ssh", rw, rw, rw, rw},
      {"home/ada/.gitconfig", rw, rw, ro, rw},
      {"home/ada/.korvane", hidden, hidden, hidden, hidden},
      // A toolchain on the PATH is shown whole; a shared folder only where
      // the PATH points; cargo's bin with rustup's toolchains.
      {"home/ada/.nvm/versions/node/v22/lib", ro, ro, ro, ro},
      {"home/ada/.local/bin", ro, ro, ro, ro},
      {"home/ada/.local/share/keyrings", rw, rw, rw, rw},
      {"home/ada/.cargo/bin", ro, ro, ro, ro},
      {"home/ada/.rustup", ro, ro, ro, ro},
      {"opt/agent/lib/node_modules", ro, absent, absent, ro},
      // The project: hidden but for the task's worktree and git's own folders.
      {"home/ada/src/shop", hidden, hidden, hidden, ro},
      {"home/ada/src/shop/bin", hidden, hidden, hidden, ro},
      {"home/ada/src/shop/.korvane", hidden, hidden, hidden, hidden},
      {"home/ada/src/shop/.venv/bin", ro, ro, hidden, ro},
      {"home/ada/src/shop/.git", ro, ro, ro, ro},
      {"home/ada/src/shop/.git/worktrees/t1", rw, rw, rw, ro},
      {"home/ada/src/shop/.git/worktrees/t1/gitdir", ro, ro, ro, ro},
      {"home/ada/src/shop/.git/worktrees/t1/commondir", ro, ro, ro, ro},
      {"home/ada/src/shop/.korvane/worktrees/run-1/t1", rw, rw, rw, hidden},
      {"home/ada/src/shop/.korvane/worktrees/run-1/t1/src/main.c", rw, rw, rw, hidden},
      {"home/ada/src/shop/.korvane/worktrees/run-1/t1/.git", ro, ro, ro, hidden},
      {"private/objects", absent, absent, rw, absent},
  };
  // Pairs each role with its column through a pointer to member, so one loop can check the whole
  // table.
  const std::vector<std::pair<Role, A Case::*>> roles = {{Role::agent, &Case::agent},
                                                         {Role::validator, &Case::validator},
                                                         {Role::git, &Case::git},
                                                         {Role::planner, &Case::planner}};
  for (const auto& [role, expected] : roles) {
    const View view = task_view(place, role, host);
    for (const Case& c : cases) {
      // The role is printed as its number in the enum, from 0 for the agent to 3 for the planner,
      // because a scoped enum has no text form of its own.
      EXPECT_EQ(access_at(view, at(c.path)), c.*expected) << c.path << " for role " << static_cast<int>(role);
    }
    // Here /tmp itself is asked about, so access_at does not skip its mount.
    EXPECT_EQ(access_at(view, "/tmp"), rw);
    EXPECT_EQ(access_at(view, "/dev"), Access::devices);
    EXPECT_EQ(access_at(view, "/proc"), Access::processes);
  }
}

TEST_F(TaskView, PrivateFoldersAreShownWhereTheUsersWouldBe) {
  const View view = task_view(place, Role::agent, host);
  // Unlike access_at, this wants a mount of exactly this path, not of a folder around it, and
  // gives the host folder behind it.
  auto source_of = [&](const fs::path& path) {
    for (const Mount& mount : view.mounts) {
      if (mount.path == path) return mount.host_path();
    }
    return fs::path("<not mounted>");
  };
  EXPECT_EQ(source_of(host.home), at("private/home"));
  EXPECT_EQ(source_of("/tmp"), at("private/tmp"));
  // HOME keeps the user's own path although another folder is shown there, so paths built from it
  // inside the sandbox lead to the private home.
  EXPECT_EQ(variable(view, "HOME"), host.home.string());
  EXPECT_EQ(variable(view, "TMPDIR"), "/tmp");
  EXPECT_EQ(view.working_directory, place.worktree);
  // The place still names a worktree here, so it is the role and not an empty worktree that makes
  // the planner start in the project.
  EXPECT_EQ(task_view(place, Role::planner, host).working_directory, place.project);

  // Where folders cannot be shown at another path, the private ones are
  // named as they are.
  host.remaps = false;
  const View unmapped = task_view(place, Role::agent, host);
  EXPECT_EQ(variable(unmapped, "HOME"), at("private/home").string());
  EXPECT_EQ(variable(unmapped, "TMPDIR"), at("private/tmp").string());
  // With no private folder shown over the user's home, nothing may be mounted there at all. In the
  // remapped view the same path was writable, but inside the private home.
  EXPECT_EQ(access_at(unmapped, host.home / ".ssh"), std::nullopt);
}

TEST_F(TaskView, TheEnvironmentIsRebuiltFromWhatATaskMayKnow) {
  const View agent = task_view(place, Role::agent, host);
  const View validator = task_view(place, Role::validator, host);
  for (const View* view : {&agent, &validator}) {
    // The fixture sets all five of these, so finding them unset shows that the view dropped them.
    for (const char* name : {"SSH_AUTH_SOCK", "GITHUB_TOKEN", "OPENAI_API_KEY", "KORVANE_STATE_DIR", "DISPLAY"}) {
      EXPECT_EQ(variable(*view, name), "<unset>") << name;
    }
    EXPECT_EQ(variable(*view, "LANG"), "en_GB.UTF-8");
    EXPECT_EQ(variable(*view, "LC_TIME"), "C");
    EXPECT_EQ(variable(*view, "NVM_DIR"), at("home/ada/.nvm").string());
    // The order must be kept, since it decides which program a name finds. The project's bin
    // folder stays in the list even though its content is hidden from both roles.
    std::string path;
    for (const fs::path& folder : host.path_folders) path += (path.empty() ? "" : ":") + folder.string();
    EXPECT_EQ(variable(*view, "PATH"), path);
  }
  EXPECT_EQ(variable(agent, "OPENCODE_CONFIG_CONTENT"), "{}");
  EXPECT_EQ(variable(validator, "OPENCODE_CONFIG_CONTENT"), "<unset>");
  const auto& env = agent.environment;
  // The core's environment has a HOME as well. A second entry would escape the checks made through
  // variable, which stops at the first, so the entries are counted.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& v) { return v.first == "HOME"; }), 1);
}

TEST(InstallationFolders, AreTheFoldersAnExecutableNeeds) {
  files::TemporaryDirectory folder;
  const fs::path root = folder.path();
  fs::create_directories(root / "npm/lib/node_modules/opencode-ai/bin");
  fs::create_directories(root / "npm/bin");
  fs::create_directories(root / "tools/bin");
  fs::create_directories(root / "loose");
  // A package manager's link to a link an installer keeps beside its
  // packages: each folder on the way must be there for the link to lead on.
  fs::create_directories(root / "prefix/bin");
  fs::create_directories(root / "tools/agent/node_modules/agent-linux/bin");
  files::write_text(root / "tools/agent/node_modules/agent-linux/bin/agent", "x");
  // A relative link is resolved from the folder that holds it, here tools/agent, so it leads to
  // the program written just above.
  fs::create_symlink("node_modules/agent-linux/bin/agent", root / "tools/agent/agent");
  // This makes a chain of two links. It gives prefix (above bin), then tools/agent (which holds
  // the second link), then the node_modules folder around the program.
  fs::create_symlink(root / "tools/agent/agent", root / "prefix/bin/agent");
  files::write_text(root / "npm/lib/node_modules/opencode-ai/bin/opencode", "x");
  fs::create_symlink(root / "npm/lib/node_modules/opencode-ai/bin/opencode", root / "npm/bin/opencode");
  files::write_text(root / "tools/bin/agent", "x");
  files::write_text(root / "loose/agent", "x");
  // The folders are compared in order, from the path as given to the program it ends at. A bare
  // name or an empty path names no folder and gives none.
  const std::vector<std::pair<fs::path, std::vector<fs::path>>> cases = {
      {root / "npm/bin/opencode", {root / "npm", root / "npm/lib/node_modules"}},
      {root / "tools/bin/agent", {root / "tools"}},
      {root / "loose/agent", {root / "loose"}},
      {root / "prefix/bin/agent", {root / "prefix", root / "tools/agent", root / "tools/agent/node_modules"}},
      {"opencode", {}},
      {"", {}},
  };
  for (const auto& [executable, expected] : cases) {
    EXPECT_EQ(installation_folders(executable), expected) << executable;
  }
}

TEST(MountOrder, HoldersComeFirstAndTheLastEntryOfAPathWins) {
  // /p is listed twice with different access, and the deepest path stands first, so both the
  // replacing and the sorting have something to do.
  const std::vector<Mount> given = {{"/p/w/.git", Access::read_only}, {"/p", Access::hidden},
                                    {"/p/w", Access::writable},       {"/a", Access::read_only},
                                    {"/p", Access::read_only},        {"/b", Access::writable}};
  // The kept /p also takes the place of its last entry: it comes after /a and before /b, where its
  // first entry would have put it ahead of /a.
  const std::vector<Mount> expected = {{"/a", Access::read_only},
                                       {"/p", Access::read_only},
                                       {"/b", Access::writable},
                                       {"/p/w", Access::writable},
                                       {"/p/w/.git", Access::read_only}};
  EXPECT_EQ(in_mount_order(given), expected);
}

TEST(Renderings, BubblewrapAndSeatbeltSayWhatTheViewSays) {
  files::TemporaryDirectory folder;
  // A mount does not say whether its path is a folder or a file, and the two are hidden
  // differently: a folder by an empty tmpfs, a file by /dev/null. Both are therefore made on disk.
  fs::create_directories(folder.path() / "state");
  files::write_text(folder.path() / "secret.txt", "x");
  View view;
  view.mounts = {{"/usr", Access::read_only},
                 {"/home/ada", Access::writable, "/private/home"},
                 {folder.path() / "state", Access::hidden},
                 {folder.path() / "secret.txt", Access::hidden},
                 {"/dev", Access::devices},
                 {"/proc", Access::processes}};
  view.working_directory = "/home/ada/w";
  // Arguments can be read in the process list, so the environment must not travel in them. The
  // value is searched for below.
  view.environment = {{"SECRET_IN_ENV", "never on the command line"}};

  const std::vector<std::string> expected = {"/usr/bin/bwrap",
                                             "--die-with-parent",
                                             "--unshare-pid",
                                             "--new-session",
                                             "--cap-drop",
                                             "ALL",
                                             "--ro-bind",
                                             "/usr",
                                             "/usr",
                                             "--dev",
                                             "/dev",
                                             "--proc",
                                             "/proc",
                                             "--bind",
                                             "/private/home",
                                             "/home/ada",
                                             "--tmpfs",
                                             (folder.path() / "state").string(),
                                             "--ro-bind",
                                             "/dev/null",
                                             (folder.path() / "secret.txt").string(),
                                             "--chdir",
                                             "/home/ada/w",
                                             "--",
                                             "make",
                                             "test"};
  const auto bwrap = bubblewrap_command("/usr/bin/bwrap", view, {"make", "test"});
  // The temporary folder's depth decides where its two entries come.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(bwrap), sorted(expected));
  // The end is checked in order because the double dash closes bubblewrap's own options; whatever
  // follows it is the command to run, even if it begins with a dash.
  EXPECT_EQ(std::vector<std::string>(bwrap.end() - 5, bwrap.end()),
            (std::vector<std::string>{"--chdir", "/home/ada/w", "--", "make", "test"}));
  EXPECT_EQ(std::find(bwrap.begin(), bwrap.end(), "never on the command line"), bwrap.end());
  // A set-user-ID bubblewrap drops the capabilities itself, and would refuse the request.
  const auto set_user_id = bubblewrap_command("/usr/bin/bwrap", view, {"make", "test"}, true);
  EXPECT_EQ(std::find(set_user_id.begin(), set_user_id.end(), "--cap-drop"), set_user_id.end());

  // Added only after the bubblewrap checks, whose expected list lacks it. The quotes must be
  // escaped, or they would end the string in the profile early.
  view.mounts.push_back({"/home/ada/\"odd\"", Access::read_only});
  const std::string profile = seatbelt_profile(view);
  // The writable home appears as /private/home, the host's folder, because a Seatbelt profile
  // rules over real paths and cannot show a folder elsewhere.
  for (const char* line :
       {"(deny default)", "(allow file-read* (subpath \"/usr\"))", "(deny file-write* (subpath \"/usr\"))",
        "(allow file-read* file-write* (subpath \"/private/home\"))",
        "(allow file-read* (subpath \"/home/ada/\\\"odd\\\"\"))"}) {
    EXPECT_NE(profile.find(line), std::string::npos) << line << "\n" << profile;
  }
  // The order follows the paths the process sees: /home/ada has three elements counting the root,
  // the quoted folder four.
  EXPECT_LT(profile.find("(subpath \"/private/home\")"), profile.find("\\\"odd\\\""))
      << "a deeper rule comes later, so it wins";
  const auto seatbelt = seatbelt_command(view, {"make"});
  EXPECT_EQ(seatbelt.front(), "/usr/bin/sandbox-exec");
  EXPECT_EQ(seatbelt.back(), "make");
}

}  // namespace
}  // namespace korvane::sandbox
