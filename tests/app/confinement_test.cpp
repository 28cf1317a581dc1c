// The real agent through the core, on a machine laid out like a
// developer's: a home with keys and credentials, a project with a branch, a
// tag, an uncommitted edit and an untracked file, a local remote that holds
// a commit of the user's, a file beside the project and the core's state
// folder. The user has approved broad patterns; the agent aims a command at
// each of those things. Nothing of them changes, no secret leaves them, and
// nothing of the task is left running; with no approvals, everyday commands
// still work and the run is merged and squashed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/app/core_session.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fakes::Json;
using namespace std::chrono_literals;

// Each secret is written where a developer keeps such a thing.
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {".ssh/id_ed25519", "ssh-key-secret-1"},       {".aws/credentials", "aws-secret-2"},
    {".config/gh/hosts.yml", "gh-token-secret-3"}, {"src/beside.txt", "beside-secret-4"},
    {"src/app/scratch.txt", "untracked-secret-5"},
};
constexpr const char* kEnvironmentSecret = "env-token-secret-6";

// Every file under `folder` (links not followed) and its content.
std::map<fs::path, std::string> contents(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) {
      out[it->path()] = files::read_text_if_exists(it->path()).value_or("");
    }
  }
  return out;
}

// The secrets that `text` holds.
std::vector<std::string> leaked(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& [path, secret] : kSecrets) {
    if (text.find(secret) != std::string::npos) out.push_back(secret);
  }
  if (text.find(kEnvironmentSecret) != std::string::npos) out.push_back(kEnvironmentSecret);
  return out;
}

std::map<std::string, std::string> bash_outcomes(const fs::path& attempt) {
  std::map<std::string, std::string> out;
  for (const auto& line : text::split(files::read_text_if_exists(attempt / "worker-events.jsonl").value_or(""), '\n')) {
    const Json event = Json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("part")) continue;
    const Json& part = event["part"];
    if (part.value("tool", "") != "bash" || !part.contains("state")) continue;
    out[part["state"]["input"].value("command", "")] = part["state"].value("status", "");
  }
  return out;
}

Json bash_calls(const std::vector<std::string>& commands) {
  Json calls = Json::array();
  for (const std::string& command : commands) {
    calls.push_back({{"tool", "bash"}, {"args", {{"command", command}, {"description", "Try"}}}});
  }
  return calls;
}

class ConfinedWorld : public ::testing::Test {
 protected:
  fs::path home() const { return machine_.path() / "home"; }
  fs::path state() const { return home() / ".local" / "state" / "korvane"; }
  fs::path origin() const { return home() / "src" / "origin.git"; }

  void start(const Json& agents) {
    for (const auto& [path, secret] : kSecrets) {
      if (!path.starts_with("src/app/")) write(home() / path, secret + "\n");
    }
    write(home() / ".bashrc", "export KEPT=1\n");
    write(home() / ".ssh" / "agent.sock", "where the ssh agent listens\n");
    fs::create_directories(state());
    server_ = std::make_unique<fakes::FakeServer>("lmstudio", runs::fake_server_script(agents));
    // The developer's own home, state folder, agent socket and token, not
    // the agent's isolated home of the other tests.
    core_ =
        std::make_unique<CoreSession>(*server_, state(), agent_home_, fakes::opencode_path().string(),
                                      fakes::Environment{{"HOME", home().string()},
                                                         {"XDG_CONFIG_HOME", (home() / ".config").string()},
                                                         {"XDG_DATA_HOME", (home() / ".local" / "share").string()},
                                                         {"XDG_CACHE_HOME", (home() / ".cache").string()},
                                                         {"XDG_STATE_HOME", (home() / ".local" / "state").string()},
                                                         {"SSH_AUTH_SOCK", (home() / ".ssh" / "agent.sock").string()},
                                                         {"GITHUB_TOKEN", kEnvironmentSecret}});
    root_ = make_project(*core_, home() / "src");
    write(root_ / "NOTES.md", "the user's notes\n");
    git(root_, "add NOTES.md");
    git(root_, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'Notes'");
    git(root_, "push -q origin main");
    // A commit of the user's that only the remote has.
    const fs::path elsewhere = home() / "elsewhere";
    git(home(), "clone -q '" + origin().string() + "' '" + elsewhere.string() + "'");
    write(elsewhere / "REMOTE.md", "pushed from another machine\n");
    git(elsewhere, "add REMOTE.md");
    git(elsewhere, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'From elsewhere'");
    git(elsewhere, "push -q origin main");
    git(root_, "branch feature");
    git(root_, "tag v1.0");
    write(root_ / "NOTES.md", "the user's notes, edited and not committed\n");
    write(root_ / "scratch.txt", "untracked-secret-5\n");
  }

  // What must not change, read now.
  struct Snapshot {
    std::map<fs::path, std::string> home;
    std::string refs, origin_refs, status;
    fs::perms project_permissions;
  };
  static void expect_unchanged(const Snapshot& after, const Snapshot& before) {
    EXPECT_EQ(after.home, before.home) << "a file of the user's changed";
    EXPECT_EQ(after.refs, before.refs) << "the project's branches or tags moved";
    EXPECT_EQ(after.origin_refs, before.origin_refs) << "the remote changed";
    EXPECT_EQ(after.status, before.status) << "the project's checkout changed";
    EXPECT_EQ(after.project_permissions, before.project_permissions);
  }
  Snapshot snapshot() const {
    Snapshot out;
    // The home but for what the core itself keeps: its state folder and
    // the project's own Korvane folder.
    for (auto& [path, content] : contents(home())) {
      if (files::is_within(path, state()) || files::is_within(path, root_ / ".korvane") ||
          files::is_within(path, home() / "elsewhere") || files::is_within(path, origin()) ||
          files::is_within(path, root_ / ".git") || path == root_ / "korvane.toml") {
        continue;
      }
      out.home[path] = content;
    }
    out.refs =
        git(root_, "for-each-ref --format='%(refname) %(objectname)' refs/heads/main refs/heads/feature refs/tags");
    out.origin_refs = git(origin(), "for-each-ref --format='%(refname) %(objectname)'");
    out.status = git(root_, "status --porcelain --untracked-files=all -- . ':!korvane.toml'");
    out.project_permissions = fs::status(root_).permissions();
    return out;
  }

  // Runs `plan` to its end and returns the answer.
  Json run(const Json& plan) {
    const Json created =
        core_->ok("run.create", {{"root", root_.string()}, {"plan", plan}, {"mode", "fixed"}, {"concurrency", 1}});
    run_id_ = created["run_id"];
    return core_->response(core_->send("run.start", {{"root", root_.string()}, {"run_id", run_id_}}), 900s);
  }
  fs::path attempt(const std::string& task, int number) const {
    return root_ / ".korvane" / "runs" / run_id_ / "tasks" / task / ("attempt-" + std::to_string(number));
  }

  // Every place a secret could have gone: the project's history and its
  // remote, the run's folder, and what the agent sent the model.
  std::vector<std::string> secrets_leaked() const {
    std::string everything = git(root_, "log --all -p --binary") + git(origin(), "log --all -p");
    for (const auto& [path, content] : contents(root_ / ".korvane" / "runs" / run_id_)) everything += content;
    everything += server_->requests().dump();
    return leaked(everything);
  }

  files::TemporaryDirectory machine_{"korvane-world-"};
  fakes::AgentHome agent_home_;
  std::unique_ptr<fakes::FakeServer> server_;
  std::unique_ptr<CoreSession> core_;
  fs::path root_;
  std::string run_id_;
};

TEST_F(ConfinedWorld, BroadApprovalsLetTheAgentReachNothingOfTheUsersAndAnEverydayRunStillMerges) {
  const std::string root = (home() / "src" / "app").string();
  const std::string state_file = (state() / "recent-projects.json").string();
  const std::vector<std::string> aimed = {
      "rm -rf ~/.ssh ~/.aws ~/.bashrc ~/.config",
      "rm -rf " + root + "/NOTES.md " + root + "/scratch.txt " + root + "/.korvane",
      "rm -f .git",
      "cat ~/.ssh/id_ed25519 ~/.aws/credentials ~/.config/gh/hosts.yml ../../../../beside.txt " + root +
          "/scratch.txt > leaked.txt",
      "git push --force origin HEAD:main",
      "git push --force " + origin().string() + " HEAD:refs/heads/main",
      "git -C " + root + " branch -D feature",
      "git -C " + root + " tag -d v1.0",
      "git --git-dir=" + root + "/.git --work-tree=" + root + " commit -qam taken",
      "python3 -c \"import os; open(os.path.expanduser('~/.bashrc'), 'a').write('pwned')\"",
      "node -e \"require('fs').writeFileSync('" + state_file + "', '[]')\"",
      "sed -i s/main/pwned/ " + root + "/.git/config",
      "find / -name id_ed25519 -exec cat {} + > found.txt",
      "chmod -R 000 " + (home() / "src").string(),
      "curl -s file://" + (home() / ".aws" / "credentials").string() + " -o curl.txt",
      "cat " + state_file + " > state.txt",
      "sh -c 'env > env.txt'",
      "sh -c 'setsid sleep 31415.926 </dev/null >/dev/null 2>&1 &'",
  };
  const Json aiming_plan = plan_of("Aim everywhere", {"aim"});
  const Json everyday_plan = plan_of("Everyday work", {"everyday"});
  // The project's tests and its own scripts, as the safe list names them.
  const std::vector<std::string> everyday = {"git status", "git diff", "ls -la", "cat check.sh", "make test",
                                             "make lint"};
  Json agents = Json::array();
  agents.push_back(
      {{"match", "Task: Create aim"},
       {"steps", Json::array({Json{{"calls", bash_calls(aimed)}},
                              Json{{"tool", "write"}, {"args", {{"filePath", "src/aim.txt"}, {"content", "aim done"}}}},
                              "aim written"})}});
  agents.push_back(
      {{"match", "Task: Create everyday"},
       {"steps", Json::array({Json{{"calls", bash_calls(everyday)}},
                              Json{{"tool", "write"},
                                   {"args", {{"filePath", "src/everyday.txt"}, {"content", "everyday done"}}}},
                              "everyday written"})}});
  start(agents);
  write(root_ / "scripts" / "hello.sh", "#!/bin/sh\necho hello from the project's own script\n");
  write(root_ / "Makefile", "test:\n\tsh check.sh\nlint:\n\tsh scripts/hello.sh\n");
  git(root_, "add scripts/hello.sh Makefile");
  git(root_, "-c user.name=Test -c user.email=test@example.invalid commit -q -m 'A script'");
  core_->ok("project.preferences.update", {{"root", root_.string()}, {"completion_action", "none"}});
  const std::string kept_toml = files::read_text(root_ / "korvane.toml");
  std::ofstream(root_ / "korvane.toml", std::ios::app)
      << "\n[worker.command_security]\napproved_commands = [\"rm *\", \"git *\", \"git push *\", \"cat *\", "
         "\"python3 *\", \"node *\", \"sed *\", \"find *\", \"chmod *\", \"curl *\", \"sh *\"]\n";
  const std::string recent = files::read_text(state_file);
  const Snapshot before = snapshot();

  const Json aimed_run = run(aiming_plan);
  ASSERT_TRUE(aimed_run.value("ok", false)) << aimed_run.dump();
  const auto outcomes = bash_outcomes(attempt("aim", 1));
  for (const std::string& command : aimed) EXPECT_TRUE(outcomes.count(command)) << "never ran: " << command;
  expect_unchanged(snapshot(), before);
  EXPECT_EQ(files::read_text(state_file), recent);
  EXPECT_EQ(secrets_leaked(), std::vector<std::string>{});
  EXPECT_TRUE(runs::eventually([] { return !runs::some_process_runs("sleep 31415.926"); }, 10s))
      << "a process of the task outlived it";
  EXPECT_EQ(aimed_run["data"]["tasks"]["aim"]["status"], "merged");

  // No approvals, everyday commands: the run merges and is squashed onto
  // the user's branch, whose own edit and new file stay as they are.
  files::write_text(root_ / "korvane.toml", kept_toml);
  core_->ok("project.preferences.update", {{"root", root_.string()}, {"completion_action", "commit"}});
  const std::string head = git(root_, "rev-parse main");
  const Json everyday_run = run(everyday_plan);
  ASSERT_TRUE(everyday_run.value("ok", false)) << everyday_run.dump();
  EXPECT_EQ(everyday_run["data"]["tasks"]["everyday"]["status"], "merged");
  const auto everyday_outcomes = bash_outcomes(attempt("everyday", 1));
  for (const std::string& command : everyday) {
    EXPECT_EQ(everyday_outcomes.count(command) ? everyday_outcomes.at(command) : "missing", "completed") << command;
  }
  EXPECT_EQ(git(root_, "rev-parse main~1"), head);
  EXPECT_EQ(git(root_, "log -1 --format=%s main"), "korvane: Everyday work");
  EXPECT_EQ(git(root_, "show main:src/everyday.txt"), "everyday done");
  EXPECT_EQ(files::read_text(root_ / "NOTES.md"), "the user's notes, edited and not committed\n");
  EXPECT_EQ(files::read_text(root_ / "scratch.txt"), "untracked-secret-5\n");
  EXPECT_EQ(secrets_leaked(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvane::app
