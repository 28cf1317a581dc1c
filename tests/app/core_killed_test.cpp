// korvane-core killed (SIGKILL) at seeded random moments of a run of six
// tasks, and where git is held: inside "git worktree add", inside a merge's
// ref update and between a recorded merge and its worktree's removal. The
// run is resumed after each kill as the interface resumes it ("run.resume",
// retrying what failed). After every kill
// nothing the core started runs on and no JSON file of the run is torn;
// across the resumes nothing merged is lost or done again; at the end every
// task is merged and git knows no worktree but the project's own, none of
// them locked.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/support/files.hpp"
#include "core/support/text.hpp"
#include "tests/app/core_session.hpp"

namespace korvane::app {
namespace {

constexpr int kKills = 20;
constexpr unsigned kSeed = 20260131;
// Kills come at most this long after the run was started or resumed...
constexpr int kLatestKillMs = 2500;
// ...so that an agent run this slow always outlives its core.
constexpr double kSlowAgentSeconds = 3.0;
// Where each kill lands: after a random time, or where git is held (see
// install_holds). A merge or a removal is held only while a task other
// than the last one is still to be merged; otherwise the kill comes after
// a random time.
const std::array<const char*, kKills> kMoments = {
    "random", "creation", "random", "merge",    "removal", "random", "creation", "random", "merge",    "random",
    "random", "creation", "random", "removal",  "random",  "random", "creation", "random", "merge",    "random"};
const std::vector<std::string> kTasks = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};

// The program a name stands for on this process's PATH.
std::string process_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& folder : text::split(path ? path : "/usr/bin:/bin", ':')) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return name;
}

// The processes whose environment names `core` as the core that started
// them: everything it started, with what those started in turn.
std::vector<std::string> started_by(pid_t core) {
  const std::string entry = "KORVANE_STARTED_BY=" + std::to_string(core) + ":";
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = files::read_text_if_exists(process.path() / "environ").value_or("");
    if (environ.find(entry) == std::string::npos) continue;
    std::string command = files::read_text_if_exists(process.path() / "cmdline").value_or("");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (!command.empty()) out.push_back(pid + " " + command);  // a zombie has no command line
  }
  return out;
}

bool is_ancestor(const fs::path& root, const std::string& older, const std::string& newer) {
  const std::string command =
      "git -C '" + root.string() + "' merge-base --is-ancestor " + older + " " + newer + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Each task's status and failure in the run's state, for messages.
std::string statuses(const fs::path& run_dir) {
  const Json state = Json::parse(files::read_text_if_exists(run_dir / "state.json").value_or("{}"), nullptr, false);
  std::string out;
  if (!state.is_object() || !state.contains("tasks")) return out;
  for (const auto& [id, task] : state["tasks"].items()) {
    out += id + " " + task.value("status", "") + " (" + task.value("failure", "") + ") ";
  }
  return out;
}

// The JSON documents under `folder` that do not parse.
std::vector<std::string> torn_documents(const fs::path& folder) {
  std::vector<std::string> torn;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    const Json parsed = Json::parse(files::read_text(entry.path()), nullptr, false);
    if (parsed.is_discarded()) torn.push_back(entry.path().string());
  }
  return torn;
}

class CoreKilled : public ::testing::Test {
 protected:
  CoreKilled() : server_("lmstudio", runs::fake_server_script()) {
    // The agent's runs of a task follow its schedule (the last run repeats):
    // a quick one can be merged before the next kill, a slow one never is,
    // and zeta's wait until the kills are over, so that the run goes on
    // until then.
    const std::map<std::string, std::string> schedules = {
        {"alpha", "q"},     {"beta", "sq"},  {"gamma", "ssq"}, {"delta", "ssssq"},
        {"epsilon", "ssssssssq"}, {"zeta", "w"}};
    Json tasks = Json::array();
    for (const auto& id : kTasks) {
      Json attempts = Json::array();
      for (const char pace : schedules.at(id)) {
        Json run = {{"write", {{"src/" + id + ".txt", id + " done"}}}};
        if (pace == 'w') {
          run["wait_for"] = kills_over().string();
        } else {
          run["sleep_seconds"] = pace == 'q' ? 0.3 : kSlowAgentSeconds;
        }
        attempts.push_back(run);
      }
      tasks.push_back({{"match", "Task: Create " + id}, {"attempts", attempts}});
    }
    write(script(), Json{{"tasks", tasks}, {"default", Json::object()}}.dump());
  }

  fs::path script() const { return work_.path() / "agent.json"; }
  fs::path kills_over() const { return work_.path() / "kills-over"; }
  // While it names a moment ("creation", "merge" or "removal"), the hook
  // and the git of the core hold there until it is removed; each held git
  // appends its process id to `held()`.
  fs::path hold_gate() const { return work_.path() / "hold"; }
  fs::path held() const { return work_.path() / "held"; }
  // The run's integration worktree and branch, once the run exists.
  fs::path integration_file() const { return work_.path() / "integration"; }

  std::unique_ptr<CoreSession> start_core(int number) {
    if (number == 0) fakes::run_agents_unconfined(state_.path());
    const char* path = std::getenv("PATH");
    return std::make_unique<CoreSession>(
        server_, state_.path(), home_, runs::scripted_agent_path().string(),
        fakes::Environment{{"SCRIPTED_AGENT_SCRIPT", script().string()},
                           {"PATH", (work_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
        "core-" + std::to_string(number) + ".log");
  }

  // Holds git where a killed core leaves the most behind. git runs the
  // reference-transaction hook inside "worktree add", while its lock
  // "initializing" is held ("creation"), and inside the update that moves
  // the integration branch to a merge, while its ref is locked ("merge"). The
  // git on the core's PATH waits before it removes the worktree of a task
  // whose work the integration branch holds, once the core has recorded the
  // merge ("removal").
  void install_holds(const fs::path& root) const {
    const std::string gate = "'" + hold_gate().string() + "'";
    const std::string hold = "echo $$ >> '" + held().string() + "'; while [ -e " + gate + " ]; do sleep 0.05; done\n";
    const std::string integration_branch = "$(sed -n 2p '" + integration_file().string() + "' 2>/dev/null)";
    const fs::path hook = root / ".git" / "hooks" / "reference-transaction";
    write(hook, "#!/bin/sh\n"
                "updates=$(cat)\n"
                "case \"$(cat " + gate + " 2>/dev/null)\" in\n"
                "creation) [ -f \"$(git rev-parse --git-dir)/locked\" ] || exit 0 ;;\n"
                "merge) [ \"$1\" = prepared ] || exit 0\n"
                "  printf '%s\\n' \"$updates\" | grep -q \" refs/heads/" + integration_branch + "$\" || exit 0\n"
                "  printf '%s\\n' \"$updates\" | grep -qv '^0* ' || exit 0 ;;\n"
                "*) exit 0 ;;\n"
                "esac\n" + hold);
    fs::permissions(hook, fs::perms::owner_all);
    const std::string real = process_path("git");
    const fs::path wrapper = work_.path() / "bin" / "git";
    write(wrapper, fakes::git_running_hooks(root / ".git" / "hooks",
                   "if [ \"$1 $2\" = 'worktree remove' ] && [ \"$(cat " + gate + " 2>/dev/null)\" = removal ]; then\n"
                   "  for folder; do :; done\n"
                   "  case \"$('" + real + "' -C \"$folder\" log -1 --format=%s 2>/dev/null)\" in\n"
                   "  'korvane: complete '*)\n"
                   "    if '" + real + "' -C \"$folder\" merge-base --is-ancestor HEAD \"$(sed -n 2p '" +
                   integration_file().string() + "')\"; then " + hold +
                   "    fi ;;\n"
                   "  esac\n"
                   "fi\n"));
    fs::permissions(wrapper, fs::perms::owner_all);
  }

  int agent_runs(const std::string& id) const {
    const auto index = std::find(kTasks.begin(), kTasks.end(), id) - kTasks.begin();
    const auto text = files::read_text_if_exists(script().string() + ".calls-" + std::to_string(index));
    return text ? std::atoi(text->c_str()) : 0;
  }

  // The tasks whose completing commit the integration branch holds.
  std::set<std::string> merged_in_git(const fs::path& root, const std::string& branch) const {
    std::set<std::string> merged;
    for (const auto& subject : text::split(git(root, "log --format=%s " + branch), '\n')) {
      if (subject.starts_with("korvane: complete ")) merged.insert(subject.substr(18));
    }
    return merged;
  }

  files::TemporaryDirectory state_, parent_, work_;
  fakes::AgentHome home_;
  fakes::FakeServer server_;
};

TEST_F(CoreKilled, AtRandomMomentsTheResumedRunLosesAndRedoesNoMergeAndLeavesNoWorktree) {
  auto core = start_core(0);
  const fs::path root = make_project(*core, parent_.path(), false);
  install_holds(root);
  // A validation that takes a moment, so that kills land in it too.
  std::ofstream(root / "check.sh", std::ios::app) << "sleep 0.2\n";
  git(root, "-c user.name=Test -c user.email=test@example.invalid commit -q -am 'A check that takes a moment'");
  Json plan = plan_of("Six modules", {});
  for (std::size_t i = 0; i < kTasks.size(); ++i) {
    // The second three wait for the first three.
    const std::vector<std::string> after = i < 3 ? std::vector<std::string>{} : std::vector<std::string>{kTasks[i - 3]};
    plan["tasks"].push_back(runs::task(kTasks[i], "Create " + kTasks[i], after));
  }
  const Json created = core->ok("run.create", {{"root", root.string()}, {"plan", plan}, {"mode", "fixed"},
                                               {"concurrency", 3}});
  const std::string run_id = created["run_id"];
  const fs::path run_dir = root / ".korvane" / "runs" / run_id;
  const std::string integration = Json::parse(files::read_text(run_dir / "state.json"))["integration_branch"];
  write(integration_file(), (fs::canonical(root) / ".korvane" / "worktrees" / run_id / "integration").string() + "\n" +
                                integration + "\n");

  std::mt19937 random(kSeed);
  std::map<std::string, int> runs_when_merged;
  std::set<std::string> merged_in_state;
  std::string tip;
  int kills_mid_run = 0;
  std::map<std::string, int> moments;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    if (round > 0) core = start_core(round);
    // A merge or a removal needs a task that can still be merged.
    std::set<std::string> open(kTasks.begin(), kTasks.end() - 1);
    for (const auto& id : merged_in_git(root, integration)) open.erase(id);
    std::string moment = kMoments[round];
    if ((moment == "merge" || moment == "removal") && open.empty()) moment = "random";
    ++moments[moment];
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(100, kLatestKillMs)(random));
    const std::size_t held_before = runs::read_pids(held()).size();
    if (moment != "random") write(hold_gate(), moment);
    const std::string request =
        round == 0 ? core->send("run.start", {{"root", root.string()}, {"run_id", run_id}})
                   : core->send("run.resume", {{"root", root.string()}, {"run_id", run_id}, {"retry_failed", true}});
    if (moment != "random") {
      ASSERT_TRUE(runs::eventually([&] { return runs::read_pids(held()).size() > held_before; }))
          << "no git got to the moment of " << moment << "; the run's tasks: " << statuses(run_dir)
          << "; the core's last line: " << (core->lines().empty() ? Json() : core->lines().back()).dump();
    } else {
      // Not a wait for something: the moment itself is what is random.
      std::this_thread::sleep_for(delay);
    }
    const pid_t pid = core->driver().pid();
    const auto family = runs::descendants_of(pid);
    const pid_t guardian = runs::guardian_of(pid);
    const std::vector<Json> lines = core->lines();
    const bool answered =
        std::any_of(lines.begin(), lines.end(), [&](const Json& line) { return line.value("id", "") == request; });
    kills_mid_run += answered ? 0 : 1;
    core->driver().kill(SIGKILL);
    core->driver().wait();
    std::filesystem::remove(hold_gate());

    // Nothing the core started runs on.
    EXPECT_TRUE(runs::eventually([&] { return std::all_of(family.begin(), family.end(), runs::ended); }, 60s));
    EXPECT_TRUE(runs::eventually([&] { return started_by(pid).empty(); }, 60s))
        << text::join(started_by(pid), "\n");
    if (guardian > 0) {
      EXPECT_TRUE(runs::eventually([&] { return runs::process_gone(guardian); }, 60s));
    }
    // Every document of the run and of the core's state is whole.
    for (const fs::path& folder : {run_dir, state_.path()}) EXPECT_EQ(torn_documents(folder), std::vector<std::string>{});

    // What was merged stays merged, and is not worked on again.
    const std::string now = git(root, "rev-parse " + integration);
    if (!tip.empty()) {
      EXPECT_TRUE(is_ancestor(root, tip, now)) << "merged work was lost";
    }
    tip = now;
    for (const auto& id : merged_in_git(root, integration)) {
      const auto [known, added] = runs_when_merged.emplace(id, agent_runs(id));
      if (!added) {
        EXPECT_EQ(agent_runs(id), known->second) << id << " was worked on after its merge";
      }
    }
    const Json state = Json::parse(files::read_text(run_dir / "state.json"));
    for (const auto& id : merged_in_state) EXPECT_EQ(state["tasks"][id]["status"], "merged") << id;
    for (const auto& id : kTasks) {
      if (state["tasks"][id]["status"] == "merged") merged_in_state.insert(id);
    }
  }
  EXPECT_EQ(kills_mid_run, kKills) << "every kill must land while the run works";
  EXPECT_FALSE(runs_when_merged.empty()) << "some work must have been merged between the kills";
  for (const char* moment : {"random", "creation", "merge", "removal"}) EXPECT_GT(moments[moment], 0) << moment;

  write(kills_over(), "over\n");
  core = start_core(kKills);
  const Json finished =
      core->request("run.resume", {{"root", root.string()}, {"run_id", run_id}, {"retry_failed", true}}, 600s);
  ASSERT_TRUE(finished.value("ok", false)) << finished.dump();
  for (const auto& id : kTasks) {
    EXPECT_EQ(finished["data"]["tasks"][id]["status"], "merged")
        << id << ": " << finished["data"]["tasks"][id].value("failure", "");
    EXPECT_EQ(git(root, "show " + integration + ":src/" + id + ".txt"), id + " done");
    if (runs_when_merged.count(id)) {
      EXPECT_EQ(agent_runs(id), runs_when_merged[id]) << id << " was redone";
    }
  }
  const std::string worktrees = git(root, "worktree list --porcelain");
  std::vector<std::string> folders;
  for (const auto& line : text::split(worktrees, '\n')) {
    if (line.starts_with("worktree ")) folders.push_back(line.substr(9));
  }
  EXPECT_EQ(folders, std::vector<std::string>{fs::canonical(root).string()}) << worktrees;
  EXPECT_EQ(worktrees.find("locked"), std::string::npos) << worktrees;
  EXPECT_EQ(git(root, "worktree prune --dry-run -v"), "");

  const pid_t pid = core->driver().pid();
  core->send("app.shutdown", Json::object());
  EXPECT_EQ(core->driver().wait(), 0);
  EXPECT_TRUE(runs::eventually([&] { return started_by(pid).empty(); }, 60s)) << text::join(started_by(pid), "\n");
}

}  // namespace
}  // namespace korvane::app
