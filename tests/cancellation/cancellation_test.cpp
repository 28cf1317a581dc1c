// A cancellation at each wait of the setup command runner, the downloads,
// both calibrations and a task's attempt, with real processes, real git and
// the fakes: the cancelled call raises the cancellation (which the bridge
// answers "cancelled"), never a failure or a result, and once it has
// returned nothing it started still runs and nothing it wrote for itself is
// left but what is kept on purpose.
//
// Each point is reached on a condition, never on a clock: a callback of the
// operation itself (a log or output line, progress, the memory probe)
// cancels it just before its next wait, or a watcher cancels it once a fake
// has received the request or a child has started.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/calibration/runner.hpp"
#include "core/config/config.hpp"
#include "core/downloads/huggingface.hpp"
#include "core/downloads/ollama_pull.hpp"
#include "core/fleet/calibration.hpp"
#include "core/fleet/discovery.hpp"
#include "core/lmstudio/client.hpp"
#include "core/setup/runner.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/runtime/state.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/guardian.hpp"
#include "tests/calibration/calibration_fixture.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/runs/run_fixture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Json;
using calibration::fixture::CalibrationSite;

// What runs below this process. It adopts orphans (see the test), so a
// grandchild whose parent was killed still counts.
std::set<std::pair<pid_t, unsigned long long>> running_descendants() {
  std::set<std::pair<pid_t, unsigned long long>> out;
  for (const auto& process : runs::descendants_of(::getpid())) {
    if (!runs::ended(process)) out.insert({process.pid, process.start_ticks});
  }
  return out;
}

std::string command_of(pid_t pid) {
  for (const auto& process : runs::descendants_of(::getpid())) {
    if (process.pid == pid) return process.command;
  }
  return "(gone)";
}

bool some_descendant_runs(const std::string& command_part) {
  for (const auto& process : runs::descendants_of(::getpid())) {
    if (!runs::ended(process) && process.command.find(command_part) != std::string::npos) return true;
  }
  return false;
}

// One cancellation: the loop the operation runs on, the fakes it talks to
// and the folders it works in.
struct Scene {
  asio::io_context loop;
  asio::cancellation_signal signal;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> over{false};
  std::thread watcher;
  files::TemporaryDirectory scratch;

  std::unique_ptr<CalibrationSite> site;
  std::unique_ptr<fakes::FakeServer> server;
  std::unique_ptr<fakes::FakeHub> hub;
  std::unique_ptr<runs::Project> project;
  std::string run_id;

  ~Scene() {
    over = true;
    if (watcher.joinable()) watcher.join();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Cancels the operation as "command.cancel" does, once the loop is free:
  // from a callback of the operation, at the wait it comes to next.
  void cancel() {
    if (!cancelled.exchange(true)) asio::post(loop, [this] { signal.emit(asio::cancellation_type::terminal); });
  }
  // Cancels once `reached` holds, watched from a thread of its own.
  void cancel_when(std::function<bool()> reached) {
    watcher = std::thread([this, reached = std::move(reached)] {
      runs::eventually([&] { return over || reached(); }, 300s);
      if (!over) cancel();
    });
  }
  // For the children the operation starts; restored afterwards.
  void set_environment(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

struct Point {
  std::string where;
  std::function<void(Scene&)> prepare;    // the fakes and files, before the process table is read
  std::function<Task<void>(Scene&)> run;  // the operation
  std::function<void(Scene&)> after = {};  // what else holds once it has returned
};

void cancel_at(const Point& point) {
  SCOPED_TRACE(point.where);
  Scene scene;
  if (point.prepare) point.prepare(scene);
  const auto before = running_descendants();
  std::exception_ptr outcome;
  bool ended = false;
  asio::co_spawn(scene.loop, point.run(scene),
                 asio::bind_cancellation_slot(scene.signal.slot(), [&](std::exception_ptr error) {
                   outcome = error;
                   ended = true;
                 }));
  scene.loop.run();
  scene.over = true;
  if (scene.watcher.joinable()) scene.watcher.join();

  ASSERT_TRUE(ended);
  EXPECT_TRUE(scene.cancelled) << "the point was never reached";
  EXPECT_TRUE(is_cancellation(outcome)) << (outcome ? "it failed: " + error_text(outcome) : "it ended without one");
  // Once the call has returned: every child reaped, every grandchild gone.
  for (const auto& [pid, ticks] : running_descendants()) {
    EXPECT_TRUE(before.count({pid, ticks})) << "left running: " << pid << " " << command_of(pid);
  }
  if (point.after) point.after(scene);
}

// ------------------------------------------------------------------ setup runner

class CallbackLogger : public setup::Logger {
 public:
  explicit CallbackLogger(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void write(setup::LogLevel, std::string_view message) override { on_line_(message); }

 private:
  std::function<void(std::string_view)> on_line_;
};

std::vector<std::string> shell(const std::string& script) { return {"sh", "-c", script}; }

// The runner says it starts the command just before its launch, which the
// cancellation then lands in.
Task<void> runner_starting(Scene& scene) {
  auto log = std::make_shared<CallbackLogger>([&](std::string_view line) {
    if (line.starts_with("running: ")) scene.cancel();
  });
  setup::SetupCommandRunner runner(log);
  co_await runner.run(shell("sleep 300"));
}

// Cancelled on the command's own line; its grandchild outlives its parent
// unless the runner stops the whole tree.
Task<void> runner_running(Scene& scene) {
  setup::SetupCommandRunner runner(
      setup::shared_setup_logger(), [&](const std::string& line) { if (line == "started") scene.cancel(); }, true);
  co_await runner.run(shell("sleep 300 & echo started; wait"));
}

// Past its limit the command is interrupted; it says so and goes on, and
// the cancellation lands in the wait for it to end.
Task<void> runner_stopping(Scene& scene) {
  setup::SetupCommandRunner runner(
      setup::shared_setup_logger(), [&](const std::string& line) { if (line == "interrupted") scene.cancel(); },
      true);
  co_await runner.run(shell("trap 'echo interrupted' INT; trap 'exit 0' TERM; while :; do sleep 0.05; done"), {}, 1.0);
}

// ------------------------------------------------------------------ downloads

constexpr const char* kRepo = "org/Model-GGUF";
constexpr const char* kFile = "model-Q4_K_M.gguf";
constexpr std::int64_t kSize = 3 * 1024 * 1024;

void prepare_hub(Scene& scene) {
  scene.hub = std::make_unique<fakes::FakeHub>();
  scene.hub->add_repository(kRepo, {{"README.md", 100, 1, false}, {kFile, kSize, 2, true}});
  fakes::HubBehaviour slow;
  slow.chunk_bytes = 64 * 1024;
  slow.trickle_after = 512 * 1024;
  scene.hub->set_behaviour(kRepo, kFile, slow);
}

// Cancelled on its progress once bytes of the model are on disk.
Task<void> hub_transfer(Scene& scene) {
  const auto on_progress = [&](const downloads::DownloadProgress& progress) {
    if (progress.completed > 1024) scene.cancel();
  };
  co_await downloads::download_repository(kRepo, scene.scratch.path() / "models", "Q4_K_M", on_progress, nullptr,
                                          scene.hub->url());
}

// The .part stays for the next attempt; nothing else of the file is written.
void part_kept(Scene& scene) {
  const fs::path folder = scene.scratch.path() / "models" / "org" / "Model-GGUF";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kFile) + ".part"}));
  EXPECT_GT(fs::file_size(folder / (std::string(kFile) + ".part")), 0u);
  EXPECT_TRUE(scene.hub->wait_for([](const auto& requests) { return requests.back().client_closed; }));
}

void prepare_ollama(Scene& scene) {
  scene.server = std::make_unique<fakes::FakeServer>(
      "ollama", Json{{"pulls", {{"coder:7b", {{"layers", Json::array({1000, 3000})}, {"seconds", 600}}}}}});
}

Task<void> ollama_pull(Scene& scene) {
  const auto on_progress = [&](const downloads::DownloadProgress& progress) {
    if (progress.completed > 0 || progress.total) scene.cancel();
  };
  co_await downloads::pull_ollama_model("coder:7b", scene.server->url(), on_progress);
}

void pull_abandoned(Scene& scene) {
  const Json state = scene.server->state();
  ASSERT_TRUE(state.contains("models")) << state.dump();
  for (const Json& model : state["models"]) EXPECT_NE(model.value("key", ""), "coder:7b");
}

// ------------------------------------------------------------------ calibrations

Task<void> topology(Scene& scene, config::Config config, fleet::LifecycleOptions lifecycle) {
  const fleet::FleetInventory inventory = co_await fleet::discover_fleet(scene.site->root(), config);
  lmstudio::LMStudioClient client(config.lmstudio.base_url, config.lmstudio.api_token, 60.0);
  fleet::FleetCalibrationRunner runner(scene.site->root(), config, inventory, client, {}, {}, {}, std::move(lifecycle));
  co_await runner.run(1);
}

Task<void> topology_of_two_models(Scene& scene) {
  co_await topology(scene, scene.site->fleet_config(3), CalibrationSite::lifecycle());
}

bool holds_an_instance_of_its_own(const fakes::FakeServer& server) {
  const Json state = server.state();
  for (const Json& instance : state["instances"]) {
    if (instance.value("identifier", "").starts_with("korvane-cal-")) return true;
  }
  return false;
}

// A chat request holding `marker` that the fake has not answered yet.
bool a_chat_is_waiting(const fakes::FakeServer& server, const std::string& marker) {
  for (const Json& request : server.requests()) {
    if (request.value("path", "").find("chat") == std::string::npos || request.contains("status")) continue;
    if (request.contains("body") && request["body"].dump().find(marker) != std::string::npos) return true;
  }
  return false;
}

// Every chat request holding `marker` waits that long for its answer.
Json stalled_chats(const std::string& marker) {
  return Json::array({{{"match", marker}, {"replies", Json::array({{{"stall_seconds", 600}}})}}});
}

// Nothing loaded, the previous profile (none) kept.
void nothing_calibrated(Scene& scene) {
  EXPECT_EQ(scene.site->server().state()["instances"], Json::array());
  EXPECT_FALSE(fs::exists(scene.site->root() / ".korvane" / "fleet.json"));
}

// One model that serves one request at a time: a candidate of one
// instance, and one of two.
config::Config one_model_fleet(const CalibrationSite& site) {
  config::Config config = site.fleet_config(2);
  config.fleet.models.pop_back();
  config.fleet.models.front().parallel_limit = 1;
  config.fleet.max_loaded_instances = 2;
  return config;
}

// The memory probe refuses the candidate's second instance and cancels:
// the cancellation lands in making room for the refused load, then in
// releasing the first instance.
Task<void> topology_refused_load(Scene& scene) {
  fleet::LifecycleOptions lifecycle = CalibrationSite::lifecycle();
  lifecycle.physical_memory = [&]() -> std::optional<std::int64_t> {
    if (!holds_an_instance_of_its_own(scene.site->server())) return std::int64_t{32} << 30;
    scene.cancel();
    return 1;
  };
  co_await topology(scene, one_model_fleet(*scene.site), std::move(lifecycle));
}

Task<void> capacity(Scene& scene) {
  const config::Config config = scene.site->config();
  lmstudio::LMStudioClient client(config.lmstudio.base_url, config.lmstudio.api_token, 60.0);
  calibration::CalibrationRunner runner(scene.site->root(), config, client);
  calibration::CalibrationOptions options;
  options.quick = true;
  co_await runner.run(options);
}

// ------------------------------------------------------------------ attempt

constexpr const char* kTask = "alpha";

fs::path pids_of(const Scene& scene) { return scene.project->work() / "pids"; }

bool pids_written(const Scene& scene, std::size_t count) { return runs::read_pids(pids_of(scene)).size() >= count; }

// A project of one task on the scripted agent, whose first attempt plays
// `step`; `chats` answer before the approving reviewer.
void prepare_run(Scene& scene, const std::function<Json(const Scene&)>& step, const Json& chats = Json::array(),
                 const std::function<std::vector<std::string>(const Scene&)>& test_command = {}) {
  scene.project = std::make_unique<runs::Project>("korvane-cancel-test-");
  scene.server = std::make_unique<fakes::FakeServer>("lmstudio", runs::fake_server_script(Json::array(), chats));
  const fs::path script = scene.project->work() / "agent.json";
  const Json tasks = Json::array({{{"match", "Task: Edit alpha"}, {"attempts", Json::array({step(scene)})}}});
  std::ofstream(script) << Json{{"tasks", tasks}, {"default", Json::object()}}.dump();
  runs::Environment environment = scene.server->lms_environment();
  environment.emplace_back("SCRIPTED_AGENT_SCRIPT", script.string());
  for (const auto& [name, value] : environment) scene.set_environment(name, *value);
  runs::ProjectOptions options;
  options.agent = runs::scripted_agent_path().string();
  if (test_command) options.test_command = test_command(scene);
  scene.project->configure(*scene.server, options);
  const Json plan = {{"goal", "Cancel midway"}, {"tasks", Json::array({runs::task(kTask, "Edit alpha")})}};
  scene.run_id = scene.project->create_run(plan, {"--scheduler", "fixed", "--concurrency", "1"}, environment);
}

Task<void> attempt(Scene& scene) {
  const fs::path root = scene.project->root();
  const records::RunState state = runtime::StateStore(scene.project->run_dir(scene.run_id)).load();
  config::Config config = config::load_config(root);
  // The scripted agent reads its script and leaves its traces beside the
  // project, where a confined agent sees nothing.
  config.worker.unconfined = true;
  runtime::Orchestrator orchestrator(root, config, state);
  co_await orchestrator.run();
}

// The task keeps the status it had: the next start resumes it; no failure
// of it was recorded or judged.
std::function<void(Scene&)> task_kept_as(const std::string& status) {
  return [status](Scene& scene) {
    const Json task = scene.project->state(scene.run_id)["tasks"][kTask];
    EXPECT_EQ(task["status"], status) << task.dump();
    EXPECT_TRUE(task["failure"].is_null()) << task.dump();
    EXPECT_TRUE(scene.project->events(scene.run_id, "task_failure_classified").empty());
    EXPECT_TRUE(scene.project->journal(scene.run_id, "failure-decisions.jsonl").empty());
  };
}

Json writes_alpha(const Scene&) { return Json{{"write", {{"src/alpha.txt", "alpha done"}}}}; }

// ------------------------------------------------------------------ the points

TEST(Cancellation, EndsAsACancellationAtEveryWaitAndLeavesNothingRunning) {
  // Orphans come to this process, so that the check above sees them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Started once per process, by the first child otherwise.
  process::guardian::ensure_started();

  const std::vector<Point> points = {
      {"setup runner: starting the command", {}, runner_starting},
      {"setup runner: while the command runs", {}, runner_running},
      {"setup runner: while a command past its limit is stopped", {}, runner_stopping},

      {"downloads: a model file from the hub midway", prepare_hub, hub_transfer, part_kept},
      {"downloads: an Ollama pull midway", prepare_ollama, ollama_pull, pull_abandoned},

      {"topology calibration: while `lms` loads an instance",
       [](Scene& scene) {
         scene.site = std::make_unique<CalibrationSite>(calibration::fixture::two_model_script());
         scene.set_environment("KORVANE_FAKE_LMS_FAULT", "hang");
         scene.set_environment("KORVANE_FAKE_LMS_FAULT_COMMANDS", "load");
         scene.cancel_when([] { return some_descendant_runs(fakes::fake_lms_path().string() + " load "); });
       },
       topology_of_two_models, nothing_calibrated},
      {"topology calibration: while a candidate's requests are answered",
       [](Scene& scene) {
         Json script = calibration::fixture::two_model_script();
         script["chats"] = stalled_chats("Korvane fleet calibration");
         scene.site = std::make_unique<CalibrationSite>(script);
         scene.cancel_when([&scene] { return a_chat_is_waiting(scene.site->server(), "Korvane fleet calibration"); });
       },
       topology_of_two_models, nothing_calibrated},
      {"topology calibration: making room for a refused load and releasing the candidate",
       [](Scene& scene) { scene.site = std::make_unique<CalibrationSite>(calibration::fixture::two_model_script()); },
       topology_refused_load, nothing_calibrated},
      {"capacity calibration: while its requests are answered",
       [](Scene& scene) {
         Json script = calibration::fixture::knee_script(4, 48);
         script["chats"] = stalled_chats("UNIQUE-");
         scene.site = std::make_unique<CalibrationSite>(script);
         files::atomic_write(scene.site->root() / ".korvane" / "capacity.json", "{\"previous\": true}\n");
         scene.cancel_when([&scene] { return a_chat_is_waiting(scene.site->server(), "UNIQUE-"); });
       },
       capacity,
       [](Scene& scene) {
         EXPECT_EQ(files::read_text(scene.site->root() / ".korvane" / "capacity.json"), "{\"previous\": true}\n");
       }},

      {"attempt: while the agent works",
       [](Scene& scene) {
         prepare_run(scene, [](const Scene& scene) {
           return Json{{"pid_file", pids_of(scene).string()},
                       {"group_child", true},
                       {"session_child", true},
                       {"wait_for", (scene.project->work() / "never").string()}};
         });
         scene.cancel_when([&scene] { return pids_written(scene, 3); });
       },
       attempt, task_kept_as("running")},
      {"attempt: while the project's tests run",
       [](Scene& scene) {
         prepare_run(scene, writes_alpha, Json::array(), [](const Scene& scene) {
           const std::string pids = pids_of(scene).string();
           return std::vector<std::string>{"sh", "-c", "echo $$ >> '" + pids + "'; sleep 300 & echo $! >> '" + pids + "'; wait"};
         });
         scene.cancel_when([&scene] { return pids_written(scene, 2); });
       },
       attempt, task_kept_as("validating")},
      {"attempt: while the reviewer answers",
       [](Scene& scene) {
         prepare_run(scene, writes_alpha, stalled_chats("read-only code reviewer"));
         scene.cancel_when([&scene] { return a_chat_is_waiting(*scene.server, "read-only code reviewer"); });
       },
       attempt, task_kept_as("reviewing")},
      {"attempt: while its merge runs",
       [](Scene& scene) {
         prepare_run(scene, writes_alpha);
         const fs::path git = scene.project->work() / "bin" / "git";
         fs::create_directories(git.parent_path());
         std::ofstream(git) << fakes::git_stopping_at("*' merge --no-ff '*", pids_of(scene));
         fs::permissions(git, fs::perms::owner_all);
         scene.set_environment("PATH", git.parent_path().string() + ":" + std::getenv("PATH"));
         scene.cancel_when([&scene] { return pids_written(scene, 1); });
       },
       // A merge shows the task as reviewing still.
       attempt, task_kept_as("reviewing")},
  };
  for (const Point& point : points) cancel_at(point);
}

}  // namespace
}  // namespace korvane
