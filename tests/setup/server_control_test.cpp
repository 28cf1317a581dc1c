// Server control against the fake tools: LM Studio through the fake `lms`,
// Ollama through the fake `ollama serve`, and a server the core did not
// start, beside decoys that must survive its stop.
#include <gtest/gtest.h>
#include <pwd.h>

#include "core/setup/manager.hpp"
#include "core/support/process.hpp"
#include "tests/fakes/harness.hpp"
#include "tests/setup/setup_fixture.hpp"

namespace korvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run(Task<T> task) {
  return async::run_blocking(std::move(task));
}

std::vector<std::string> lms_commands(const fakes::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests()) {
    if (request.value("method", "") == "LMS") out.push_back(request.value("path", ""));
  }
  return out;
}

const fakes::Json MODELS = {{"models", {{{"key", "coder"}}}}};

TEST(ServerControl, LmStudioStartsThroughDaemonUpWhenTheDaemonIsDown) {
  fakes::FakeServer server("lmstudio", MODELS);
  ScopedVariable url("KORVANE_FAKE_INFERENCE_URL", server.url());
  files::TemporaryDirectory root;
  config::Config config;
  config.lmstudio.base_url = server.url();
  config.lmstudio.lms_executable = fakes::fake_lms_path().string();
  RecordingLogger log;
  SetupOptions options;
  options.logger = log.shared();
  SetupManager manager(root.path(), config, options);

  EXPECT_TRUE(run(manager.server_status()).reachable);
  EXPECT_TRUE(run(manager.stop_server()));
  const ServerStatus stopped = run(manager.server_status());
  EXPECT_FALSE(stopped.reachable);
  EXPECT_EQ(stopped.backend, "lmstudio");
  EXPECT_EQ(stopped.base_url, server.url());
  ASSERT_TRUE(stopped.error);
  EXPECT_NE(stopped.error->find("LM Studio GET /api/v1/models failed"), std::string::npos) << *stopped.error;

  const std::size_t before = lms_commands(server).size();
  EXPECT_TRUE(run(manager.start_backend_server()));
  EXPECT_TRUE(run(manager.server_status()).reachable);
  const std::vector<std::string> commands = lms_commands(server);
  const std::string start = "lms server start --port " + std::to_string(server.port()) + " --bind 127.0.0.1";
  std::vector<std::string> control;
  for (std::size_t i = before; i < commands.size(); ++i) {
    if (commands[i].starts_with("lms server") || commands[i].starts_with("lms daemon")) control.push_back(commands[i]);
  }
  // The first start fails while the daemon is down.
  EXPECT_EQ(control, (std::vector<std::string>{start, "lms daemon up", start}));
  EXPECT_TRUE(log.contains("INFO", "running: " + config.lmstudio.lms_executable + " server start"));

  // A restart stops and starts again and reports the start.
  EXPECT_TRUE(run(manager.restart_server()));
  EXPECT_TRUE(server.state()["server_running"].get<bool>());
  EXPECT_TRUE(run(manager.server_status()).reachable);
}

TEST(ServerControl, OllamaServeStartedByTheCoreIsTheOneItStops) {
  files::TemporaryDirectory root, scratch;
  const int port = free_port();
  const fs::path record = scratch.path() / "record.jsonl";
  files::write_text(scratch.path() / "ollama.json", MODELS.dump());
  ScopedVariable host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
  ScopedVariable script("KORVANE_FAKE_OLLAMA_SCRIPT", (scratch.path() / "ollama.json").string());
  ScopedVariable recording("KORVANE_FAKE_RECORD", record.string());
  config::Config config;
  config.inference.backend = config::Backend::ollama;
  config.ollama.base_url = "http://127.0.0.1:" + std::to_string(port);
  config.ollama.executable = (fakes::fake_tools_folder() / "ollama").string();
  SetupManager manager(root.path(), config);

  EXPECT_FALSE(run(manager.server_status()).reachable);
  ASSERT_TRUE(run(manager.start_backend_server()));
  const ServerStatus started = run(manager.server_status());
  EXPECT_TRUE(started.reachable);
  EXPECT_EQ(started.error, std::nullopt);
  auto serving = [&] {
    std::vector<pid_t> pids;
    for (const auto& call : recorded_runs(record, "ollama")) {
      if (call["argv"] == Json::array({"serve"})) pids.push_back(call["pid"].get<pid_t>());
    }
    return pids;
  };
  ASSERT_EQ(serving().size(), 1u);
  const pid_t first = serving().front();

  // The restart reports its start: a new server, the old one gone.
  EXPECT_TRUE(run(manager.restart_server()));
  ASSERT_EQ(serving().size(), 2u);
  EXPECT_TRUE(gone_within(first));
  EXPECT_TRUE(run(manager.server_status()).reachable);

  EXPECT_TRUE(run(manager.stop_server()));
  EXPECT_TRUE(gone_within(serving().back()));
  EXPECT_FALSE(run(manager.server_status()).reachable);
}

// The process name as the kernel records it, and the real user id.
std::string comm_of(pid_t pid) {
  return text::trim(files::read_text_if_exists("/proc/" + std::to_string(pid) + "/comm").value_or(""));
}

bool becomes(pid_t pid, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (comm_of(pid) != name) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A server nobody told the core about: only the user's own processes of
// exactly its name are stopped. The name is this test's own, so no other
// program on the machine can be one of them.
TEST(ServerControl, AServerTheCoreDidNotStartIsStoppedByItsExactNameAndUserOnly) {
  if (::getuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root to run a decoy as nobody";
  files::TemporaryDirectory root, tools;
  fs::permissions(tools.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const std::string name = "kvsrv-" + text::random_hex(8);  // under the 15 bytes the kernel keeps
  const fs::path server_program = tools.path() / name;
  fs::create_symlink(fakes::fake_inference_path(), server_program);
  const fs::path decoy_program = tools.path() / "decoy" / name;
  fs::create_directories(decoy_program.parent_path());
  fs::permissions(decoy_program.parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file("/bin/sleep", decoy_program);
  files::write_text(tools.path() / (name + "-notes.txt"), "notes\n");

  const int port = free_port();
  config::Config config;
  config.inference.backend = config::Backend::llamacpp;
  config.llamacpp.base_url = "http://127.0.0.1:" + std::to_string(port);
  config.llamacpp.executable = server_program.string();
  RecordingLogger log;
  SetupOptions options;
  options.logger = log.shared();
  SetupManager manager(root.path(), config, options);

  async::run_blocking([&]() -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto start = [&](std::vector<std::string> argv) {
      process::Options o;
      o.argv = std::move(argv);
      o.stdout_mode = o.stderr_mode = process::Stream::null;
      return process::Process::start(executor, std::move(o));
    };
    auto server = start({server_program.string(), "--flavor", "llamacpp", "--port", std::to_string(port)});
    auto other_user = start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", decoy_program.string(),
                             "600"});
    auto mentions = start({"tail", "-f", (tools.path() / (name + "-notes.txt")).string()});
    // Each decoy is in place under the name it is tested with.
    EXPECT_TRUE(becomes(other_user.pid(), name));
    EXPECT_TRUE(becomes(mentions.pid(), "tail"));
    EXPECT_TRUE(co_await manager.wait_until_reachable(20));

    EXPECT_TRUE(co_await manager.stop_server());
    EXPECT_TRUE(gone_within(server.pid()));
    EXPECT_TRUE(process_alive(other_user.pid())) << "another user's process of the same name was stopped";
    EXPECT_TRUE(process_alive(mentions.pid())) << "a process that only mentions the name was stopped";
    EXPECT_TRUE(log.contains("INFO", "asked 1 process(es) named " + name + " to stop"));

    // A restart answers with its start even when its stop failed: this
    // server runs under another name, so the stop cannot reach it.
    auto elsewhere = start({fakes::fake_inference_path().string(), "--flavor", "llamacpp", "--port", std::to_string(port)});
    EXPECT_TRUE(co_await manager.wait_until_reachable(20));
    EXPECT_FALSE(co_await manager.stop_server());
    EXPECT_TRUE(co_await manager.restart_server());
    EXPECT_TRUE(process_alive(elsewhere.pid()));
  }());
}

}  // namespace
}  // namespace korvane::setup
