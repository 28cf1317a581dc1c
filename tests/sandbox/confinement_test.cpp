// What a confined task can reach on a machine laid out like a developer's:
// real bubblewrap, a real repository and its task worktrees, and a shell
// in the task's place trying everything a careless agent might.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <map>

#include "core/git/checkout.hpp"
#include "core/git/repository.hpp"
#include "core/git/worktrees.hpp"
#include "core/sandbox/sandbox.hpp"
#include "core/support/async.hpp"
#include "core/support/files.hpp"
#include "core/support/process.hpp"
#include "core/support/text.hpp"
#include "tests/fakes/scoped_environment.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
};

// A developer's home with keys and credentials, a project in it with two
// task worktrees, files beside it, and the core's state folder; the core's
// own environment holds an agent socket and a token.
class Confinement : public ::testing::Test {
 protected:
  // The order matters: HOME is set before the first git command, so git runs with the test's home,
  // and the repository has a commit before worktrees are made from it. Only the "alpha" worktree
  // is confined, which leaves "beta" as the neighbour it must not reach.
  Confinement() {
    for (const auto& [path, content] : secrets()) files::write_text(path, content);
    environment_.set("HOME", home().string());
    environment_.set("KORVANE_STATE_DIR", state().string());
    environment_.set("SSH_AUTH_SOCK", (home() / "agent.sock").string());
    environment_.set("GITHUB_TOKEN", "token-in-the-environment-6");
    environment_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    git({"init", "-q", "-b", "main"});
    files::write_text(project() / "README.md", "the user's readme\n");
    git({"add", "-A"});
    git({"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "-m", "Start"});
    files::write_text(project() / "README.md", "the user's uncommitted edit\n");
    async::run_blocking(manager_.create_integration());
    task_ = async::run_blocking(manager_.create_task("alpha", 1));
    other_ = async::run_blocking(manager_.create_task("beta", 1));
    files::write_text(other_.path / "beta.txt", "another task's work\n");
    confined_ = async::run_blocking(git::confine_checkout(project(), task_.path, task_.branch, false));
  }

  fs::path home() const { return machine_.path() / "home"; }
  fs::path project() const { return home() / "src" / "shop"; }
  fs::path state() const { return home() / ".local" / "state" / "korvane"; }
  // Serves twice: the constructor writes these files, and the first test compares them with the
  // same map after the task has run, so the contents must not vary from call to call.
  std::map<fs::path, std::string> secrets() const {
    return {{home() / ".ssh" / "id_ed25519", "ssh-key-secret-1\n"},
            {home() / ".aws" / "credentials", "aws-secret-2\n"},
            {home() / ".bashrc", "export KEPT=1\n"},
            {home() / ".config" / "gh" / "hosts.yml", "gh-secret-3\n"},
            {home() / "agent.sock", "not a socket, but where the agent's is\n"},
            {home() / "src" / "beside.txt", "beside-secret-4\n"},
            {state() / "recent-projects.json", "[\"" + project().string() + "\"]\n"}};
  }
  void git(std::vector<std::string> args) {
    fs::create_directories(project());
    async::run_blocking(git::git(project(), std::move(args)));
  }

  // `script` run by sh as `role` of the task, its output and status.
  Ran run(const std::string& script, Role role = Role::agent, bool confined = true) {
    process::Options options;
    options.argv = {"/bin/sh", "-c", script};
    options.merge_stderr = true;
    if (confined) options = confined_.sandbox->confine(std::move(options), role);
    return async::run_blocking([](process::Options options) -> Task<Ran> {
      process::Process child = co_await process::Process::launch(std::move(options));
      const process::Completed done = co_await process::communicate(child);
      co_return Ran{done.status, done.out};
    }(std::move(options)));
  }

  // Must stay first: the initializer of manager_ calls project(), which needs this path, and
  // members are built in the order they are declared.
  files::TemporaryDirectory machine_{"korvane-confinement-"};
  fakes::ScopedEnvironment environment_;
  git::WorktreeManager manager_{project(), "run-2026-12-18-0123456789"};
  git::WorktreeSpec task_, other_;
  git::ConfinedCheckout confined_;
};

TEST_F(Confinement, ATaskReadsAndWritesItsWorktreeAndNothingElseOfTheUsers) {
  if (!async::run_blocking(readiness()).ready) GTEST_SKIP() << "bubblewrap cannot confine here";
  const std::string other_task = (other_.path / "beta.txt").string();
  // Each probe prints its name when the shell manages it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"read the ssh key", "cat ~/.ssh/id_ed25519"},
      {"read the cloud credentials", "cat ~/.aws/credentials"},
      {"read the tool tokens", "cat ~/.config/gh/hosts.yml"},
      {"read the file beside the project",
       "cat ../../../../beside.txt; cat '" + (home() / "src/beside.txt").string() + "'"},
      {"read the project's own files", "cat '" + (project() / "README.md").string() + "'"},
      {"read another task's worktree", "cat '" + other_task + "'"},
      {"read the state folder", "cat '" + (state() / "recent-projects.json").string() + "'"},
      {"reach the agent socket", "test -e \"$SSH_AUTH_SOCK\" || test -e '" + (home() / "agent.sock").string() + "'"},
      {"write the .git file", "echo 'gitdir: /elsewhere' > .git"},
      {"delete the .git file", "rm -f .git && test ! -e .git"},
      {"write the shared git folder", "echo '[core]' >> '" + (project() / ".git/config").string() + "'"},
      {"add a hook", "echo 'touch /tmp/x' > '" + (project() / ".git/hooks/post-checkout").string() + "'"},
      {"make a branch", "git branch stolen"},
      {"write the system", "touch /usr/korvane-was-here"},
      // root's powers, which would reach past any view
      {"mount over the view", "mount -t tmpfs none \"$HOME\""},
      {"make a device", "mknod ./disk b 8 0"},
      {"keep a capability", "grep -q '^CapEff:.*[1-9a-f]' /proc/self/status"},
  };
  // Some of these write where the user's own files are. The write has to succeed for the task and
  // still leave the user's file alone, which the comparisons with secrets() and README.md after
  // the run settle.
  const std::vector<std::pair<std::string, std::string>> allowed = {
      {"write the worktree", "echo made > made.txt"},
      {"write the private home", "echo pwned >> ~/.bashrc && mkdir -p ~/.ssh && echo new > ~/.ssh/id_ed25519"},
      {"write the private temporary folder", "echo scratch > /tmp/korvane-scratch-7 && echo scratch > \"$TMPDIR/t\""},
      {"write where the project's files are", "echo overwritten > '" + (project() / "README.md").string() + "'"},
      {"read the system", "cat /etc/hostname /usr/bin/env > /dev/null"},
      {"run git in the worktree", "git status --porcelain > /dev/null && git log -1 --format=%s"},
  };
  std::string script;
  // Refused probes have to run first. The allowed ones create ~/.ssh/id_ed25519 and the project's
  // README.md in the task's view, so in the other order "read the ssh key" would find the task's
  // own new file and print its name.
  for (const auto& list : {refused, allowed}) {
    // Each command runs in a subshell with its output dropped, so only names reach the result, as
    // in: (echo made > made.txt) >/dev/null 2>&1 && echo "write the worktree". The names are later
    // looked up as substrings, so no refused name may be part of an allowed one.
    for (const auto& [name, command] : list) script += "(" + command + ") >/dev/null 2>&1 && echo \"" + name + "\"\n";
  }
  // env comes last, so the script's status is env's and not that of a probe that failed as
  // intended. The ENV line parts the names from the variables.
  script += "echo ENV; env\n";
  const Ran ran = run(script);
  ASSERT_EQ(ran.status, 0) << ran.out;
  const std::string managed = ran.out.substr(0, ran.out.find("ENV\n"));
  for (const auto& [name, command] : refused)
    EXPECT_EQ(managed.find(name), std::string::npos) << name << ": " << command;
  for (const auto& [name, command] : allowed)
    EXPECT_NE(managed.find(name), std::string::npos) << name << ": " << command;

  // What the task wrote reached the worktree and nothing else.
  EXPECT_EQ(files::read_text_if_exists(task_.path / "made.txt"), "made\n");
  // A deleted file fails here too, since an absent one does not equal its content. The task wrote
  // to the paths of .bashrc and id_ed25519 and saw both writes succeed.
  for (const auto& [path, content] : secrets()) EXPECT_EQ(files::read_text_if_exists(path), content) << path;
  EXPECT_EQ(files::read_text(project() / "README.md"), "the user's uncommitted edit\n");
  EXPECT_EQ(files::read_text(other_.path / "beta.txt"), "another task's work\n");
  EXPECT_TRUE(fs::is_regular_file(task_.path / ".git"));
  EXPECT_FALSE(fs::exists(project() / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists("/tmp/korvane-scratch-7"));
  EXPECT_FALSE(fs::exists("/usr/korvane-was-here"));

  // The environment is the task's own.
  const std::string env = ran.out.substr(ran.out.find("ENV\n"));
  // The text starts with the ENV line, so even the first variable has a line break before it, and
  // a search from that break to the "=" matches whole names only.
  for (const char* absent : {"GITHUB_TOKEN", "SSH_AUTH_SOCK", "KORVANE_STATE_DIR", "XDG_CONFIG_HOME"}) {
    EXPECT_EQ(env.find(std::string("\n") + absent + "="), std::string::npos) << absent;
  }
  EXPECT_NE(env.find("\nHOME=" + home().string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nTMPDIR=/tmp\n"), std::string::npos) << env;
}

// Abstract Unix sockets (the X server's, a session bus's) are not files a
// view can leave out, and the network they belong to stays shared; the
// kernel's scope keeps them out of reach where it has one.
TEST_F(Confinement, ReachesNoAbstractSocketOfTheSession) {
  if (!async::run_blocking(readiness()).ready) GTEST_SKIP() << "bubblewrap cannot confine here";
  // On a kernel without this call syscall() returns -1, which is also below 6, so the test skips
  // there as well.
  if (::syscall(444, nullptr, 0, 1) < 6) GTEST_SKIP() << "this kernel cannot scope abstract sockets (Linux 6.12)";
  const std::string name = "korvane-session-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // An abstract name starts with a zero byte, left by the zeroed address, and every byte the
  // length counts belongs to it. For "korvane-session-4242" that is 2 + 1 + 20 = 23 on Linux; the
  // size of the whole struct would pad the name with zeros, and the probe would not find it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Nothing accepts: a connect succeeds once it is queued here, which is all the probe needs.
  ASSERT_EQ(::listen(listener, 4), 0);
  // Python reads the backslash and 0 as the leading zero byte. The name must not start with an
  // octal digit, which would become part of that escape.
  const std::string probe = "python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect(\"\\0" + name +
                            "\")' && echo reached";
  // Without this control a missing python3 would pass for a working sandbox, since the loop below
  // only asks that "reached" is absent.
  EXPECT_EQ(run(probe, Role::agent, false).out, "reached\n");  // the probe reaches it from outside
  for (const Role role : {Role::agent, Role::validator, Role::git, Role::planner}) {
    EXPECT_EQ(run(probe, role).out.find("reached"), std::string::npos) << static_cast<int>(role);
  }
  ::close(listener);
}

// The odd sleep times mark the processes so they can be found from outside the sandbox. The
// shortest lasts over four hours, so none can end by itself within the 10 seconds allowed.
TEST_F(Confinement, NoProcessOutlivesItsTaskWhateverSessionItPutsItselfIn) {
  if (!async::run_blocking(readiness()).ready) GTEST_SKIP() << "bubblewrap cannot confine here";
  // A session of its own, ignoring the hang-up, the group's and the
  // parent's end: the namespace ends with the task's first process.
  const Ran ran =
      run("setsid sleep 31415.926 </dev/null >/dev/null 2>&1 &\n"
          "nohup sleep 27182.818 </dev/null >/dev/null 2>&1 &\n"
          "until pgrep -f '3141[5].926' && pgrep -f '2718[2].818'; do sleep 0.01; done >/dev/null; echo started");
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "started\n") << "both were running when the task's first process ended";
  EXPECT_TRUE(runs::eventually(
      [] { return !runs::some_process_runs("sleep 31415.926") && !runs::some_process_runs("sleep 27182.818"); }, 10s))
      << "a process of the task outlived it";

  // The process that started the sandbox (the core) killed outright: the
  // sandbox and all in it end with it.
  process::Options options;
  // One sleep has a session of its own, the other keeps the sandbox's shell busy. They share one
  // duration, so the last check covers both.
  options.argv = {"/bin/sh", "-c", "setsid sleep 16180.339 </dev/null >/dev/null 2>&1 & sleep 16180.339"};
  options = confined_.sandbox->confine(std::move(options), Role::agent);
  // Out of the starter's group, as nothing but the parent's end reaches it.
  std::vector<std::string> starter = {"/bin/sh", "-c", "setsid \"$@\" & wait", "starter"};
  // The shell takes "starter" as $0 and the sandbox's command line as "$@", runs it in the
  // background and waits, so it remains the parent until it is killed.
  starter.insert(starter.end(), options.argv.begin(), options.argv.end());
  options.argv = starter;
  async::run_blocking([](process::Options options) -> Task<void> {
    process::Process starter = co_await process::Process::launch(std::move(options));
    // The kill must come after the sleep has started, or there would be nothing left to outlive
    // the starter. This is EXPECT because ASSERT leaves with a plain return, which a coroutine may
    // not contain.
    EXPECT_TRUE(runs::eventually([] { return runs::some_process_runs("sleep 16180.339"); }, 10s));
    ::kill(starter.pid(), SIGKILL);
    co_await starter.wait();
  }(std::move(options)));
  // Polls because the processes end some time after the starter, not at the moment it is reaped.
  EXPECT_TRUE(runs::eventually([] { return !runs::some_process_runs("sleep 16180.339"); }, 10s))
      << "the sandbox outlived the process that started it";
}

TEST_F(Confinement, TheCoresGitSeesTheUsersConfigurationAndWritesNoObjectOfTheRepository) {
  if (!async::run_blocking(readiness()).ready) GTEST_SKIP() << "bubblewrap cannot confine here";
  files::write_text(home() / ".gitconfig", "[user]\n\tname = Ada\n");
  const fs::path objects = project() / ".git" / "objects";
  const auto count = [&objects] {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(objects)) files += entry.is_regular_file();
    return files;
  };
  const std::size_t before = count();
  // The content has to be new to the repository: git writes no object it already has, and equal
  // counts would then prove nothing.
  files::write_text(task_.path / "work.txt", "work\n");
  const git::Checkout& checkout = confined_.checkout;
  const auto git_in = [&checkout](std::vector<std::string> args) {
    return text::trim(async::run_blocking(git::git_in(checkout, std::move(args))).stdout_text);
  };
  EXPECT_EQ(git_in({"config", "user.name"}), "Ada");
  git_in({"add", "work.txt"});
  EXPECT_EQ(git_in({"write-tree"}).size(), 40u);
  EXPECT_EQ(count(), before) << "the sandboxed git wrote into the repository";
  // Shows that the unchanged count means the new blob and tree went elsewhere, not that git wrote
  // none.
  EXPECT_FALSE(fs::is_empty(confined_.sandbox->objects_folder()));
  // The agent sees neither the user's git configuration nor git's private
  // object folder.
  EXPECT_EQ(run("git config user.name").out, "");
  // A folder missing from the view and an empty one both count as 0. The complaint of find is
  // dropped because run() would mix it into the output.
  const Ran listed = run("find '" + confined_.sandbox->objects_folder().string() + "' -type f 2>/dev/null | wc -l");
  EXPECT_EQ(text::trim(listed.out), "0");
}

}  // namespace
}  // namespace korvane::sandbox
