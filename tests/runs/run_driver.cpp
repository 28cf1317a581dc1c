// run-driver: a small core for whole-program run tests and the admission
// benchmark. It creates, starts or resumes one run of a project with the
// project's own configuration and reports as the bridge would, one JSON line
// per callback on standard output. Lines on standard input work the live
// controls: "abort", "pause", "resume", "approve <request id> once|always|deny".
//
//   run-driver create <root> <plan.json> [--scheduler M] [--concurrency N] [--max-agents N]
//   run-driver start <root> <run id>
//   run-driver resume <root> <run id> [--retry-failed]
// Common options change the loaded configuration in memory, as a caller of
// the core may: --timeout S (worker.timeout_seconds), --poll S (telemetry
// poll interval), --cooldown S (controller cooldown).

#include <sys/resource.h>

#include <asio/post.hpp>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.hpp"
#include "core/environment/environment.hpp"
#include "core/records/plan.hpp"
#include "core/runtime/orchestrator.hpp"
#include "core/runtime/state.hpp"
#include "core/security/approvals.hpp"
#include "core/support/async.hpp"
#include "core/support/errors.hpp"
#include "core/support/files.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

std::mutex output_lock;

void say(const Json& line) {
  std::lock_guard guard(output_lock);
  std::cout << json::compact(line) << "\n";
  std::cout.flush();
}

std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

config::Config load(const fs::path& root, const std::vector<std::string>& args) {
  config::Config config = config::load_config(root);
  // As the core's services do: only the machine-wide file says so.
  config.worker.unconfined = environment::machine_unconfined();
  if (auto value = option(args, "--timeout")) config.worker.timeout_seconds = std::stoi(*value);
  if (auto value = option(args, "--poll")) config.lmstudio.telemetry_poll_seconds = std::stod(*value);
  if (auto value = option(args, "--cooldown")) config.controller.cooldown_seconds = std::stod(*value);
  return config;
}

Task<void> create(fs::path root, std::vector<std::string> args) {
  const config::Config config = load(root, args);
  const records::Plan plan = records::Plan::from_json(json::parse(files::read_text(args.at(2))));
  std::optional<int> concurrency, max_agents;
  if (auto value = option(args, "--concurrency")) concurrency = std::stoi(*value);
  if (auto value = option(args, "--max-agents")) max_agents = std::stoi(*value);
  const std::string mode = option(args, "--scheduler").value_or(config.worker.default_scheduler);
  const records::RunState state = co_await runtime::create_run(root, config, plan, mode, max_agents, concurrency);
  say(Json{{"event", "created"}, {"run_id", state.run_id}, {"target", state.target_concurrency}});
}

// Standard input, read on a thread of its own and handed to the loop.
void read_commands(asio::any_io_executor executor, runtime::Orchestrator* orchestrator) {
  std::thread([executor, orchestrator] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(executor, [orchestrator, line] {
        const auto words = text::split_whitespace(line);
        if (words.empty()) return;
        try {
          if (words[0] == "abort") orchestrator->abort();
          if (words[0] == "pause") orchestrator->stop_admitting();
          if (words[0] == "resume") orchestrator->resume_admitting();
          if (words[0] == "approve" && words.size() == 3) {
            const auto decision = security::parse_approval_decision(words[2]);
            if (decision) say(Json{{"event", "approval"},
                                   {"outcome", orchestrator->resolve_command_approval(words[1], *decision).to_json()}});
          }
        } catch (const std::exception& error) {
          say(Json{{"event", "control_failed"}, {"error", error.what()}});
        }
      });
    }
  }).detach();
}

Task<void> drive(fs::path root, std::vector<std::string> args, bool resume) {
  const config::Config config = load(root, args);
  const std::string run_id = args.at(2);
  const fs::path run_dir = root / ".korvane" / "runs" / run_id;
  runtime::StateStore store(run_dir);
  records::RunState state = store.load();
  if (resume) {
    runtime::prepare_resume(state, run_dir, flag(args, "--retry-failed"));
    store.save(state);
  }
  runtime::Orchestrator orchestrator(
      root, config, state,
      [](const records::RunState& s, const std::optional<records::TelemetrySample>& sample, int running) {
        Json statuses = Json::object();
        for (const auto& [id, task] : s.tasks) statuses[id] = records::to_string(task.status);
        say(Json{{"event", "status"},
                 {"running", running},
                 {"target", s.target_concurrency},
                 {"statuses", statuses},
                 {"sample", sample ? sample->to_json() : Json(nullptr)}});
      },
      [](const std::string& task_id, const Json& entry) {
        say(Json{{"event", "activity"}, {"task_id", task_id}, {"entry", entry}});
      },
      [](const security::ApprovalRequest& request) {
        say(Json{{"event", "approval_requested"}, {"request", request.as_dict()}});
      });
  read_commands(co_await asio::this_coro::executor, &orchestrator);
  const records::RunState final_state = co_await orchestrator.run();
  Json statuses = Json::object();
  for (const auto& [id, task] : final_state.tasks) statuses[id] = records::to_string(task.status);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  say(Json{{"event", "finished"}, {"statuses", statuses}, {"cpu_seconds", cpu}});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    std::cerr << "usage: run-driver create|start|resume <root> <plan.json|run id> [options]\n";
    return 2;
  }
  const fs::path root = args[1];
  try {
    if (args[0] == "create") {
      async::run_blocking(create(root, args));
    } else if (args[0] == "start" || args[0] == "resume") {
      async::run_blocking(drive(root, args, args[0] == "resume"));
    } else {
      std::cerr << "run-driver: unknown command " << args[0] << "\n";
      return 2;
    }
  } catch (const std::exception& error) {
    say(Json{{"event", "failed"}, {"error", error.what()}});
    return 1;
  }
  // The stdin reader may still wait on its line.
  std::_Exit(0);
}
